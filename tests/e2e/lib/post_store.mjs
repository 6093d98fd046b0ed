// Writes posts into a stopped program's store as received posts are kept
// (node:sqlite), for tests and benches that need a feed without a sync.
import { DatabaseSync } from 'node:sqlite';
import { join } from 'node:path';

// rows: { postId, author, text, createdAt (seconds), contentType?, visibility? }
export function storeReceivedPosts(instance, rows) {
  const db = new DatabaseSync(join(instance.dataDir, 'ostrel.db'));
  try {
    const insert = db.prepare(
      'INSERT INTO posts (post_id, author_peer_id, content_type, content_text, visibility, lamport_clock, created_at, ' +
        'updated_at, deleted_at, is_local, signature) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)');
    rows.forEach((r, i) =>
      insert.run(r.postId, r.author, r.contentType ?? 'text', r.text, r.visibility ?? 'contacts', i + 1, r.createdAt, r.createdAt, null, Buffer.alloc(64)));
  } finally {
    db.close();
  }
}
