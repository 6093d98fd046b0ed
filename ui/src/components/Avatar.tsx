import { getInitials } from '../lib/names';

// A round avatar: the image when one is given, else the initials on a
// gradient (the brand gradient unless one is passed).
export function Avatar({
  name,
  imageUrl,
  gradient,
  className = 'h-10 w-10 text-sm',
  initials,
}: {
  name: string;
  imageUrl?: string | null;
  gradient?: string;
  className?: string;
  initials?: string;
}) {
  if (imageUrl) {
    return <img src={imageUrl} alt="" className={`shrink-0 rounded-full object-cover ${className}`} />;
  }
  return (
    <div
      aria-hidden="true"
      className={`flex shrink-0 items-center justify-center rounded-full font-semibold text-white ${gradient ? '' : 'brand-gradient'} ${className}`}
      style={gradient ? { background: gradient } : undefined}
    >
      {initials ?? getInitials(name)}
    </div>
  );
}
