import { useEffect, useState } from 'react';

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
