import { getAvatarGradient, getInitials } from '../lib/names';

// A person's round avatar: the photo when one is given, else the initials on
// the gradient of their peer id, so one person has one colour everywhere.
export function Avatar({
  peerId,
  name,
  imageUrl,
  className = 'h-10 w-10 text-sm',
  initials,
}: {
  peerId: string;
  name: string;
  imageUrl?: string | null;
  className?: string;
  initials?: string;
}) {
  if (imageUrl) {
    return <img src={imageUrl} alt="" data-testid="avatar" className={`shrink-0 rounded-full object-cover ${className}`} />;
  }
  return (
    <div
      aria-hidden="true"
      data-testid="avatar"
      className={`flex shrink-0 items-center justify-center rounded-full font-semibold text-white ${className}`}
      style={{ background: getAvatarGradient(peerId) }}
    >
      {initials ?? getInitials(name)}
    </div>
  );
}
