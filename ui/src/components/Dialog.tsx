import { useLayoutEffect, useRef, type ReactNode } from 'react';

import { CloseIcon } from './icons';

// A modal panel over a dimmed backdrop. It takes focus when it opens (the
// element marked data-autofocus, else the first control), keeps
// Tab inside, closes on Escape (the "ostrel:escape" event or the key) and on
// a click on the backdrop, and gives focus back to where it was.
export function Dialog({
  title,
  onClose,
  children,
  footer,
  wide,
}: {
  title: string;
  onClose(): void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first =
      panel.current?.querySelector<HTMLElement>('[data-autofocus]') ??
      panel.current?.querySelector<HTMLElement>('input, button, textarea, select, [tabindex]');
    (first ?? panel.current)?.focus();
    const onEscape = () => close.current();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        close.current();
        return;
      }
      if (e.key !== 'Tab' || !panel.current) return;
      const items = [...panel.current.querySelectorAll<HTMLElement>('input, button, textarea, select, a[href], [tabindex]')].filter(
        (el) => !el.hasAttribute('disabled'),
      );
      if (items.length === 0) return;
      const [head, tail] = [items[0], items[items.length - 1]];
      if (e.shiftKey && document.activeElement === head) {
        e.preventDefault();
        tail.focus();
      } else if (!e.shiftKey && document.activeElement === tail) {
        e.preventDefault();
        head.focus();
      }
    };
    window.addEventListener('ostrel:escape', onEscape);
    const node = panel.current;
    node?.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('ostrel:escape', onEscape);
      node?.removeEventListener('keydown', onKey);
      before?.focus?.();
    };
  }, []);

  return (
    <div
      className="fixed inset-0 flex items-center justify-center bg-black/60 p-4 backdrop-blur-sm"
      style={{ zIndex: 'var(--z-modal)' }}
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        className={`flex max-h-[85vh] w-full flex-col rounded-2xl border border-subtle bg-elevated shadow-xl ${wide ? 'max-w-2xl' : 'max-w-lg'}`}
      >
        {children}
        {footer}
      </div>
    </div>
  );
}

// A dialog's title row with its close button.
export function DialogHeader({ title, onClose }: { title: string; onClose(): void }) {
  return (
    <div className="flex items-center justify-between border-b border-subtle px-5 py-4">
      <h2 className="text-lg font-semibold text-fg">{title}</h2>
      <button type="button" aria-label="Close" className="rounded-lg p-1 text-fg-secondary hover:bg-surface-2" onClick={onClose}>
        <CloseIcon />
      </button>
    </div>
  );
}

// A dialog's footer: "Cancel" and the confirming button side by side.
export function DialogActions({ onCancel, children }: { onCancel(): void; children: ReactNode }) {
  return (
    <div className="flex gap-3 border-t border-subtle px-5 py-4">
      <button type="button" onClick={onCancel} className="flex-1 rounded-lg bg-surface-1 px-4 py-2 text-sm font-medium text-fg hover:bg-surface-2">
        Cancel
      </button>
      {children}
    </div>
  );
}
