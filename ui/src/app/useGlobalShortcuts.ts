import { useEffect } from 'react';
import { useNavigate } from 'react-router';

import { decideShortcut, listTarget } from '../lib/shortcuts';

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

// The route in the address now: a key pressed right after a navigation must
// not see the route of the render before.
function currentPath(): string {
  return window.location.hash.replace(/^#/, '').split('?')[0] || '/';
}

// Views that answer Ctrl+N themselves; elsewhere it starts a new conversation.
const newActionViews = ['/chat', '/wall'];

// The view's search field for Ctrl+K, or null.
function searchField(): HTMLInputElement | null {
  return document.querySelector<HTMLInputElement>('main input[data-quick-search], main input[placeholder^="Search"]');
}

// Moves focus along the open view's list (elements marked data-list-item);
// with a dialog open, nothing moves.
function stepList(step: 1 | -1): boolean {
  if (document.querySelector('[aria-modal="true"]')) return false;
  const items = [...document.querySelectorAll<HTMLElement>('main [data-list-item]')];
  const next = listTarget(items.indexOf(document.activeElement as HTMLElement), items.length, step);
  if (next < 0) return false;
  items[next].focus();
  items[next].scrollIntoView({ block: 'nearest' });
  return true;
}

// The main layout's global keys; the listener lives as long as the caller.
export function useGlobalShortcuts(): void {
  const navigate = useNavigate();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const path = currentPath();
      const { action, prevent } = decideShortcut(
        { key: e.key, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, typing: isTyping(e.target) },
        path,
      );
      if (prevent) e.preventDefault();
      if (action.kind === 'navigate') navigate(action.to);
      else if (action.kind === 'list') {
        if (stepList(action.step)) e.preventDefault();
      } else if (action.kind === 'event' && action.name === 'ostrel:new-action' && !newActionViews.some((r) => path.startsWith(r))) {
        navigate('/chat?new=1');
      } else if (action.kind === 'event' && action.name === 'ostrel:quick-search') {
        const field = searchField();
        if (field) {
          field.focus();
          field.select();
        } else navigate('/chat?search=1');
      } else if (action.kind === 'event') window.dispatchEvent(new CustomEvent(action.name));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navigate]);
}
