// Finding and fetching a newer release through the shell's updater, message
// and question dialogs. The facility is passed in, so the flow's texts and
// order can be checked without a backend.

export interface Update {
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export type UpdateCheckResult =
  | { available: true; currentVersion: string; version: string; date?: string | null; body?: string | null }
  | { available: false; currentVersion: 'unknown' };

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

// Where the verified package was left; nothing is installed on this platform.
export interface Downloaded {
  installed: boolean;
  path: string;
  version: string;
}

export interface UpdaterFacility {
  check(): Promise<Update | null>;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<Downloaded>;
  message(text: string, title: string): Promise<void>;
  ask(text: string, title: string, yesLabel: string, noLabel: string): Promise<boolean>;
}

export interface Progress {
  downloaded: number;
  total: number;
  percent: number;
}

export async function checkForUpdates(f: UpdaterFacility): Promise<UpdateCheckResult> {
  try {
    const update = await f.check();
    if (!update) return { available: false, currentVersion: 'unknown' };
    return { available: true, currentVersion: update.currentVersion, version: update.version, date: update.date, body: update.body };
  } catch (err) {
    console.error('Failed to check for updates:', err);
    throw err;
  }
}

export function updateQuestion(update: Update): string {
  return [
    'A new version of Ostrel is available!',
    '',
    `Current: ${update.currentVersion}`,
    `New: ${update.version}`,
    '',
    update.body ? update.body : 'No release notes available.',
    '',
    'Would you like to update now?',
  ].join('\n');
}

export function downloadedText(done: Downloaded): string {
  return [
    `Ostrel v${done.version} was downloaded and its signature verified.`,
    '',
    `Saved to: ${done.path}`,
    '',
    'Install it from there, then start Ostrel again.',
  ].join('\n');
}

// Counts a download's events; the percentage is 0 while the size is unknown.
export function progressCounter(log: (line: string) => void = (l) => console.log(l)) {
  let downloaded = 0;
  let total = 0;
  return (e: DownloadEvent): Progress => {
    if (e.event === 'Started') {
      total = e.data?.contentLength ?? 0;
      log(`[Updater] Download started, size: ${total} bytes`);
    } else if (e.event === 'Progress') {
      downloaded += e.data.chunkLength;
      log(`[Updater] Download progress: ${total > 0 ? Math.round((downloaded / total) * 100) : 0}%`);
    } else {
      log('[Updater] Download finished');
    }
    return { downloaded, total, percent: total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : 0 };
  };
}

// Checks again, asks, downloads and verifies, then says where the file is.
// Answers what was downloaded, or null when nothing was.
export async function checkAndInstallUpdate(f: UpdaterFacility, onProgress?: (p: Progress) => void): Promise<Downloaded | null> {
  const update = await f.check();
  if (!update) {
    await f.message('No update available', 'Ostrel Update');
    return null;
  }
  if (!(await f.ask(updateQuestion(update), 'Update Available', 'Update', 'Later'))) return null;
  const count = progressCounter();
  const done = await f.downloadAndInstall((e) => {
    const p = count(e);
    onProgress?.(p);
  });
  await f.message(downloadedText(done), 'Update Downloaded');
  return done;
}

// A failure's text for the page: the backend's own text when it already
// starts with `fixed`, else `fixed` and the cause.
export function failureText(fixed: string, cause: string): string {
  if (!cause || cause === fixed) return fixed;
  return cause.startsWith(fixed) ? cause : `${fixed}: ${cause}`;
}
