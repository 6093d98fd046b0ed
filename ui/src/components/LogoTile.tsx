import { AnchorIcon } from './icons';

// The emblem on a rounded square with the primary-to-accent gradient.
export function LogoTile({ size = 'md' }: { size?: 'sm' | 'md' | 'lg' }) {
  const box = { sm: 'h-8 w-8 rounded-lg', md: 'h-11 w-11 rounded-xl', lg: 'h-20 w-20 rounded-2xl' }[size];
  const icon = { sm: 16, md: 22, lg: 40 }[size];
  return (
    <div
      className={`brand-gradient flex shrink-0 items-center justify-center text-white ${box}`}
      style={{ boxShadow: '0 8px 24px hsl(var(--ostrel-primary) / 0.4)' }}
    >
      <AnchorIcon size={icon} />
    </div>
  );
}
