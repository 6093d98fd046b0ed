import { getAvatarGradient, getInitials } from '../lib/names';
import { Avatar } from './Avatar';
import { useAvatarUrl } from './useAvatarUrl';

// A peer's avatar: its profile photo once the file is here, else its
// initials on its own gradient.
export function PeerAvatar({ peerId, name, avatarHash, className }: { peerId: string; name: string; avatarHash: string | null; className?: string }) {
  const url = useAvatarUrl(avatarHash);
  return <Avatar name={name} imageUrl={url} gradient={getAvatarGradient(peerId)} initials={getInitials(name)} className={className} />;
}
