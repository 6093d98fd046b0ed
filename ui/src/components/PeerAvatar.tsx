import { useUnlockedIdentity } from '../stores/identityStore';
import { Avatar } from './Avatar';
import { useAvatarUrl, useOwnPhoto } from './useAvatarUrl';

// A peer's avatar: its profile photo once the file is here, else its
// initials on its own gradient.
export function PeerAvatar({ peerId, name, avatarHash, className }: { peerId: string; name: string; avatarHash: string | null; className?: string }) {
  const url = useAvatarUrl(avatarHash);
  return <Avatar peerId={peerId} name={name} imageUrl={url} className={className} />;
}

// The user's own avatar, as the sidebar shows it: the account's photo, else
// the initials on the gradient of their own peer id.
export function OwnAvatar({ className }: { className?: string }) {
  const identity = useUnlockedIdentity();
  const photo = useOwnPhoto(identity);
  return <Avatar peerId={identity?.peerId ?? ''} name={identity?.displayName ?? ''} imageUrl={photo} className={className} />;
}
