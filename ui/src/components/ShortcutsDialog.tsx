import { useEffect, useState } from 'react';

import { keyLabel, shortcutGroups } from '../lib/shortcuts';
import { Dialog, DialogHeader } from './Dialog';

const cap = 'rounded border border-subtle bg-surface-1 px-1.5 py-0.5 font-mono text-xs text-fg-secondary';

// The list of keyboard shortcuts; opens on "ostrel:show-shortcuts".
export function ShortcutsDialog() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const show = () => setOpen(true);
    window.addEventListener('ostrel:show-shortcuts', show);
    return () => window.removeEventListener('ostrel:show-shortcuts', show);
  }, []);
  if (!open) return null;
  return (
    <Dialog title="Keyboard Shortcuts" onClose={() => setOpen(false)}>
      <DialogHeader title="Keyboard Shortcuts" onClose={() => setOpen(false)} />
      <div className="max-h-[70vh] overflow-y-auto px-5 py-4" tabIndex={0} aria-label="Shortcut list">
        {shortcutGroups.map((group) => (
          <section key={group.title} className="mb-4 last:mb-0">
            <h3 className="mb-2 text-xs font-semibold uppercase tracking-wide text-fg-secondary">{group.title}</h3>
            <ul>
              {group.entries.map((e) => (
                <li key={e.description} className="flex items-center justify-between py-1.5 text-sm">
                  <span className="text-fg">{e.description}</span>
                  <kbd className={cap}>{keyLabel(e)}</kbd>
                </li>
              ))}
            </ul>
          </section>
        ))}
      </div>
      <div className="border-t border-subtle px-5 py-3 text-center text-xs text-fg-secondary">
        Press <kbd className={cap}>Esc</kbd> to close
      </div>
    </Dialog>
  );
}
