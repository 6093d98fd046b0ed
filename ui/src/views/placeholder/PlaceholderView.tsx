import type { ComponentType } from 'react';

import type { IconProps } from '../../components/icons';

// A main-layout view that is not built yet.
export function PlaceholderView({ title, Icon }: { title: string; Icon: ComponentType<IconProps> }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 text-center">
      <span className="flex h-14 w-14 items-center justify-center rounded-2xl bg-surface-1 text-fg-secondary">
        <Icon size={28} />
      </span>
      <h1 className="text-xl font-semibold text-fg">{title}</h1>
      <p className="text-sm text-fg-secondary">{title} coming soon!</p>
    </div>
  );
}
