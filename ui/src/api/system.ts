import { call } from './client';

// Files the user asked for, written to the Downloads folder.
export const systemApi = {
  // Answers the path written; fails with a plain text.
  saveToDownloads: (filename: string, content: string) => call<string>('save_to_downloads', { filename, content }),
  // The invite web address base (OSTREL_INVITE_BASE), or null when unset.
  getInviteBase: () => call<string | null>('get_invite_base'),
};
