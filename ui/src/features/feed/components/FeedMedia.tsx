import { useEffect, useState } from 'react';

import { postsApi } from '../../../api';
import type { PostMedia } from '../../../api/posts';
import { isMediaHash } from '../../../lib/posts';
import { kindPending, rowKind } from '../../../lib/mediaKinds';
import { MessageMedia } from '../../../components/MessageMedia';

const shown = (m: PostMedia) => isMediaHash(m.mediaHash) && (rowKind(m.mediaType) !== null || kindPending(m));

// The images, videos and audio files of a feed post, each drawn by its kind;
// a file whose row waits for its type is drawn as what its bytes are.
export function FeedMedia({ postId }: { postId: string }) {
  const [media, setMedia] = useState<PostMedia[]>([]);
  useEffect(() => {
    let live = true;
    postsApi
      .getPostMedia(postId)
      .then((list) => live && setMedia(Array.isArray(list) ? list.filter(shown) : []))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [postId]);
  if (media.length === 0) return null;
  return (
    <div className="space-y-2">
      {media.map((m) => (
        <MessageMedia key={`${m.sortOrder}-${m.mediaHash}`} hash={m.mediaHash} kind={rowKind(m.mediaType)} type={m.mimeType} />
      ))}
    </div>
  );
}
