import { useEffect } from 'react';
import { useNavigate } from 'react-router';

import { decideShortcut } from '../lib/shortcuts';

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

// The route in the address now: a key pressed right after a navigation must
// not see the route of the render before.
function currentPath(): string {
  return window.location.hash.replace(/^#/, '').split('?')[0] || '/';
}

// The main layout's global keys; the listener lives as long as the caller.
export function useGlobalShortcuts(): void {
  const navigate = useNavigate();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { action, prevent } = decideShortcut(
        { key: e.key, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, typing: isTyping(e.target) },
        currentPath(),
      );
      if (prevent) e.preventDefault();
      if (action.kind === 'navigate') navigate(action.to);
      else if (action.kind === 'event') window.dispatchEvent(new CustomEvent(action.name));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navigate]);
}
