import type { ReactNode } from 'react';

import { LogoTile } from './LogoTile';

// The gate screens' frame: the fixed dark backdrop with an optional left half
// on wide windows and one card.
export function GateFrame({ aside, children }: { aside?: ReactNode; children: ReactNode }) {
  return (
    <main className="gate-backdrop flex min-h-screen">
      {aside && <div className="hidden flex-1 items-center justify-center p-12 lg:flex">{aside}</div>}
      <div className="flex flex-1 items-center justify-center p-6">
        <div className="relative w-full max-w-md overflow-hidden rounded-3xl border border-subtle bg-elevated p-8 shadow-2xl">
          {children}
        </div>
      </div>
    </main>
  );
}

export function BrandRow({ narrowOnly }: { narrowOnly?: boolean }) {
  return (
    <div className={`mb-6 flex items-center gap-3 ${narrowOnly ? 'lg:hidden' : ''}`}>
      <LogoTile size="sm" />
      <span className="text-lg font-bold text-fg">Ostrel</span>
    </div>
  );
}

export function ErrorBox({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="rounded-lg border border-error/20 bg-error/10 px-3 py-2 text-sm text-error-text">
      {children}
    </div>
  );
}

// The wide screens' brand: logo tile, name and tagline on the dark backdrop.
export function BrandHeading({ className = 'mb-10' }: { className?: string }) {
  return (
    <div className={`flex items-center gap-4 ${className}`}>
      <LogoTile size="md" />
      <div>
        <p className="text-2xl font-bold">Ostrel</p>
        <p className="text-sm text-white/60">Decentralized Chat</p>
      </div>
    </div>
  );
}
