import { useEffect, useState } from 'react';

import { accountsApi } from '../api';
import { mediaUrl } from '../lib/mediaUrls';
import { useSettingsStore } from '../stores/settingsStore';

// The display address of an account's stored photo, or null (then the
// initials show). A hash the running profile does not hold stays null.
export function useAvatarUrl(hash: string | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    if (!hash) return;
    let live = true;
    void mediaUrl(hash).then((u) => live && setUrl(u));
    return () => {
      live = false;
    };
  }, [hash]);
  return url;
}

// The photo of one's own account: the one chosen on this page for that
// account, else the one the program holds for it. Another account's photo
// never shows.
export function useOwnPhoto(identity: { peerId: string; avatarHash: string | null } | null): string | null {
  const kept = useSettingsStore((s) => (identity ? (s.avatarUrls[identity.peerId] ?? null) : null));
  const stored = useAvatarUrl(identity?.avatarHash ?? null);
  return kept ?? stored;
}

// The photo of an account in the chooser: the one this page keeps for it,
// else the one in the account's own profile (read whichever profile runs).
export function useAccountPhoto(account: { id: string; peerId: string; avatarHash: string | null }): string | null {
  const kept = useSettingsStore((s) => s.avatarUrls[account.peerId] ?? null);
  const [stored, setStored] = useState<string | null>(null);
  useEffect(() => {
    setStored(null);
    if (kept || !account.avatarHash) return;
    let live = true;
    accountsApi.getAccountPhoto(account.id).then(
      (url) => live && setStored(typeof url === 'string' ? url : null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [kept, account.id, account.avatarHash]);
  return kept ?? stored;
}
