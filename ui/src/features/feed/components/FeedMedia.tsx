import { useEffect, useState } from 'react';

import { postsApi } from '../../../api';
import type { PostMedia } from '../../../api/posts';
import { isMediaHash } from '../../../lib/posts';
import { MessageMedia } from '../../../components/MessageMedia';

const showable = (m: PostMedia) => isMediaHash(m.mediaHash) && /^(image|video)\//.test(String(m.mimeType));

// The images and videos of a feed post; each shows a placeholder until its
// file is here.
export function FeedMedia({ postId }: { postId: string }) {
  const [media, setMedia] = useState<PostMedia[]>([]);
  useEffect(() => {
    let live = true;
    postsApi
      .getPostMedia(postId)
      .then((list) => live && setMedia(Array.isArray(list) ? list.filter(showable) : []))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [postId]);
  if (media.length === 0) return null;
  return (
    <div className="space-y-2">
      {media.map((m) => (
        <MessageMedia key={`${m.sortOrder}-${m.mediaHash}`} hash={m.mediaHash} mime={m.mediaType === 'video' ? 'video/' : m.mimeType} />
      ))}
    </div>
  );
}
