import type { ReactNode } from 'react';

import { Avatar } from '../Avatar';
import { UploadIcon } from '../icons';
import { colourKeyForName } from '../../lib/names';
import type { SharedPostInfo } from '../../lib/posts';
import { useContactsStore } from '../../stores/contactsStore';
import { useUnlockedIdentity } from '../../stores/identityStore';

// The shared post's author: by peer id when the share still knows it, else
// by the one contact (or the user) of that name, so the colour is theirs.
function SharedAuthorAvatar({ shared }: { shared: SharedPostInfo }) {
  const contacts = useContactsStore((s) => s.contacts);
  const me = useUnlockedIdentity();
  const key = shared.authorPeerId || colourKeyForName(shared.authorName, me ? [...contacts, me] : contacts);
  return <Avatar peerId={key} name={shared.authorName} className="h-8 w-8 text-xs" />;
}

// The band that opens a share's card.
export function SharedBand({ shared }: { shared: SharedPostInfo }) {
  return (
    <p className="flex items-center gap-2 text-xs text-fg-secondary">
      <UploadIcon size={14} /> Shared from <span className="truncate font-medium" title={shared.authorName}>{shared.authorName}</span>
    </p>
  );
}

// The shared post in its frame: its author, its text and its media (the
// share's files are the original's).
export function SharedOriginal({ shared, children }: { shared: SharedPostInfo; children?: ReactNode }) {
  return (
    <div className="space-y-2 rounded-xl border border-subtle bg-surface-1 p-4" data-testid="shared-original">
      <div className="flex items-center gap-2">
        <SharedAuthorAvatar shared={shared} />
        <div className="min-w-0">
          <p className="truncate text-sm font-medium text-fg" title={shared.authorName}>{shared.authorName}</p>
          <p className="text-xs text-fg-secondary">Original post</p>
        </div>
      </div>
      {shared.originalContent && <p className="whitespace-pre-wrap break-words text-sm text-fg">{shared.originalContent}</p>}
      {children}
    </div>
  );
}
