import { AnchorIcon } from './icons';

// The start-up screen; with `line` it tells what is being opened instead.
export function LoadingScreen({ line = 'Initializing secure connection...' }: { line?: string }) {
  return (
    <div className="gate-backdrop flex min-h-screen flex-col items-center justify-center text-white" role="status" aria-live="polite">
      <div className="relative mb-6">
        <div className="absolute inset-0 animate-pulse rounded-3xl blur-2xl" style={{ background: 'hsl(var(--ostrel-primary) / 0.5)' }} />
        <div className="brand-gradient relative flex h-20 w-20 items-center justify-center rounded-3xl">
          <AnchorIcon size={40} className="text-white" />
        </div>
      </div>
      <h1 className="text-3xl font-bold">Ostrel</h1>
      <p className="mt-2 text-sm text-white/70">{line}</p>
      <div className="relative mt-6 h-1 w-48 overflow-hidden rounded-full bg-white/10">
        <div className="brand-gradient absolute top-0 h-full animate-loading-bar rounded-full" />
      </div>
    </div>
  );
}
