// The identity backup file as the page names, reads and writes it.

export const BACKUP_TYPE = 'ostrel-identity-backup';

// "ostrel-backup-" + the name with white space runs as "-", lower-cased +
// "-" + the UTC date + ".json".
export function backupFileName(displayName: string, now: Date): string {
  const slug = displayName.replace(/\s+/g, '-').toLowerCase();
  return `ostrel-backup-${slug}-${now.toISOString().slice(0, 10)}.json`;
}

export type BackupRead = { backup: Record<string, unknown> } | { problem: string };

// Parses a picked file's text; the problem is the text shown for it.
export function readBackupText(text: string): BackupRead {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { problem: 'Failed to parse backup file' };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return { problem: 'Invalid backup file format' };
  const backup = value as Record<string, unknown>;
  if (backup.type !== BACKUP_TYPE) return { problem: 'Invalid backup file format' };
  return { backup };
}
