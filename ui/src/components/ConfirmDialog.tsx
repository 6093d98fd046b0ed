import { useLayoutEffect, useRef } from 'react';
import { createPortal } from 'react-dom';

import { Button } from './Button';

export interface ConfirmState {
  title: string;
  message: string;
  confirmLabel: string;
  destructive: boolean;
  onConfirm(): void;
}

// A question that its buttons answer; Escape cancels it, the backdrop does not.
// It is drawn at the document's root, over the whole page, wherever it is
// asked from: a list row's transform would otherwise confine it to the row.
export function ConfirmDialog({ state, onCancel }: { state: ConfirmState | null; onCancel(): void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const onCancelRef = useRef(onCancel);
  onCancelRef.current = onCancel;
  useLayoutEffect(() => {
    if (!state) return;
    const before = document.activeElement as HTMLElement | null;
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      onCancelRef.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      before?.focus?.();
    };
  }, [state]);
  if (!state) return null;
  return createPortal(
    <div className="fixed inset-0 flex items-center justify-center bg-black/60 p-4" style={{ zIndex: 'var(--z-modal)' }}>
      <div role="alertdialog" aria-modal="true" aria-label={state.title} className="w-full max-w-sm rounded-2xl border border-subtle bg-elevated p-5 shadow-xl">
        <h2 className="text-lg font-semibold text-fg">{state.title}</h2>
        <p className="mt-2 text-sm text-fg-secondary">{state.message}</p>
        <div className="mt-5 flex justify-end gap-2">
          <Button ref={cancel} variant="secondary" size="sm" onClick={onCancel}>
            Cancel
          </Button>
          <Button variant={state.destructive ? 'danger' : 'primary'} size="sm" onClick={state.onConfirm}>
            {state.confirmLabel}
          </Button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
