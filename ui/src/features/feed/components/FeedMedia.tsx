import { useEffect, useState } from 'react';

import { postsApi } from '../../../api';
import type { PostMedia } from '../../../api/posts';
import { isMediaHash } from '../../../lib/posts';
import { kindPending, rowKind } from '../../../lib/mediaKinds';
import { onMediaArrived } from '../../../lib/mediaUrls';
import { MediaPlaceholder } from '../../../components/MediaElement';
import { MessageMedia } from '../../../components/MessageMedia';

const shown = (m: PostMedia) => isMediaHash(m.mediaHash) && (rowKind(m.mediaType) !== null || kindPending(m));

// The images, videos and audio files of a feed post, each drawn by its kind;
// a file whose kind comes with its bytes waits as a placeholder, and the
// rows are read again when it arrives.
export function FeedMedia({ postId }: { postId: string }) {
  const [media, setMedia] = useState<PostMedia[]>([]);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    let live = true;
    postsApi
      .getPostMedia(postId)
      .then((list) => live && setMedia(Array.isArray(list) ? list.filter(shown) : []))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [postId, reads]);
  useEffect(() => {
    const waiting = new Set(media.filter(kindPending).map((m) => m.mediaHash));
    if (waiting.size === 0) return;
    return onMediaArrived((h) => waiting.has(h) && setReads((n) => n + 1));
  }, [media]);
  if (media.length === 0) return null;
  return (
    <div className="space-y-2">
      {media.map((m) => {
        const kind = rowKind(m.mediaType);
        const key = `${m.sortOrder}-${m.mediaHash}`;
        return kind ? <MessageMedia key={key} hash={m.mediaHash} kind={kind} /> : <MediaPlaceholder key={key} text="Media not available yet" />;
      })}
    </div>
  );
}
