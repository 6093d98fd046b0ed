import type { ComponentType, ReactNode } from 'react';

import { Button } from '../Button';
import { WarningIcon, type IconProps } from '../icons';

// Grey blocks in the shape of cards while the first page loads.
export function CardSkeleton({ label }: { label: string }) {
  return (
    <div role="status" aria-label={label} className="space-y-4">
      {[0, 1, 2].map((i) => (
        <div key={i} className="animate-pulse space-y-3 rounded-2xl border border-subtle bg-elevated p-5">
          <div className="flex items-center gap-3">
            <div className="h-10 w-10 rounded-full bg-surface-2" />
            <div className="h-3 w-32 rounded bg-surface-2" />
          </div>
          <div className="h-3 w-full rounded bg-surface-2" />
          <div className="h-3 w-2/3 rounded bg-surface-2" />
        </div>
      ))}
    </div>
  );
}

// A first load that failed: the backend's words and a way to try again.
export function LoadFailed({ what, message, onRetry }: { what: string; message: string; onRetry(): void }) {
  return (
    <div role="alert" className="flex flex-col items-center gap-3 rounded-2xl border border-subtle bg-elevated p-8 text-center">
      <WarningIcon size={28} className="text-error-text" />
      <p className="font-medium text-fg">Could not load {what}</p>
      <p className="break-words text-sm text-error-text">{message}</p>
      <Button variant="secondary" size="sm" onClick={onRetry}>
        Retry
      </Button>
    </div>
  );
}

export function EmptyState({ Icon, title, text, children }: { Icon: ComponentType<IconProps>; title: string; text: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-3 rounded-2xl border border-subtle bg-elevated px-6 py-12 text-center">
      <span className="flex h-14 w-14 items-center justify-center rounded-2xl bg-surface-1 text-fg-secondary">
        <Icon size={28} />
      </span>
      <h2 className="text-lg font-semibold text-fg">{title}</h2>
      <p className="max-w-md text-sm text-fg-secondary">{text}</p>
      {children}
    </div>
  );
}
