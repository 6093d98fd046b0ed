import { useEffect, useState } from 'react';

import { mediaUrl } from '../lib/mediaUrls';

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
