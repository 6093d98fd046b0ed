// Reads what a running program keeps on disk: its store (read-only) and its
// daily log files.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DatabaseSync } from 'node:sqlite';

// The rows of a query on the instance's store; a read that meets a write is tried again.
export function queryStore(instance, sql, ...args) {
  for (let attempt = 0; ; attempt++) {
    const db = new DatabaseSync(join(instance.dataDir, 'ostrel.db'), { readOnly: true });
    try {
      return db.prepare(sql).all(...args);
    } catch (e) {
      if (!/locked|busy/.test(e.message) || attempt > 200) throw e;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
    } finally {
      db.close();
    }
  }
}

// The program's daily log files (beside the profiles' folders), joined.
export function logOf(instance) {
  const dir = join(instance.env.XDG_DATA_HOME, 'io.ostrel.desktop', 'logs');
  if (!existsSync(dir)) return '';
  return readdirSync(dir).filter((f) => f.startsWith('ostrel.log')).map((f) => readFileSync(join(dir, f), 'utf8')).join('');
}

// Where the program keeps a stored media file of `hash` (by its extension).
export function storedMediaFile(instance, hash, ext = 'png') {
  return join(instance.dataDir, 'media', hash.slice(0, 2), `${hash}.${ext}`);
}
