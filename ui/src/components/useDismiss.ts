import { useEffect, useRef, type RefObject } from 'react';

// Closes a pop-over on a mouse press outside it (attached after the press
// that opened it) or on Escape. Presses on elements marked `keep` are
// left to their own handlers.
export function useDismiss(panel: RefObject<HTMLElement | null>, onClose: () => void, keep?: string): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      const target = e.target as Element;
      if (panel.current?.contains(target) || (keep && target.closest?.(keep))) return;
      close.current();
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close.current();
    const timer = setTimeout(() => document.addEventListener('mousedown', onPress), 0);
    document.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [panel, keep]);
}
