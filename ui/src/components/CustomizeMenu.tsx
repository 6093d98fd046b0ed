import { useEffect, useRef } from 'react';

import { useSettingsStore } from '../stores/settingsStore';
import { AccentChoices, choiceClass, FontSizeChoices, themeOptions } from './AppearanceChoices';

// The pop-over under the brand button: theme, accent colour, font size.
export function CustomizeMenu({ open, onClose, anchor }: { open: boolean; onClose(): void; anchor: React.RefObject<HTMLElement | null> }) {
  const ref = useRef<HTMLDivElement>(null);
  const { theme, setTheme } = useSettingsStore();

  useEffect(() => {
    if (!open) return;
    // Attached after the opening click has passed, so it does not close it.
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target) || anchor.current?.contains(target)) return;
      onClose();
    };
    const onEscape = () => onClose();
    const timer = setTimeout(() => document.addEventListener('mousedown', onPress), 0);
    window.addEventListener('ostrel:escape', onEscape);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onPress);
      window.removeEventListener('ostrel:escape', onEscape);
    };
  }, [open, onClose, anchor]);

  if (!open) return null;
  return (
    <div
      ref={ref}
      id="customize-menu"
      role="dialog"
      aria-label="Customize Ostrel"
      className="absolute left-3 right-3 top-full mt-2 animate-fade-in-scale rounded-2xl border border-subtle bg-elevated p-4 shadow-2xl"
      style={{ zIndex: 'var(--z-popover)' }}
    >
      <div className="mb-3">
        <p className="text-sm font-semibold text-fg">Customize Ostrel</p>
        <p className="text-xs text-fg-secondary">Personalize your experience</p>
      </div>
      <p className="mb-1.5 text-xs font-semibold text-fg-secondary">Theme</p>
      <div className="mb-4 flex gap-2">
        {themeOptions.map(({ value, label, Icon }) => (
          <button
            key={value}
            type="button"
            title={`Switch to ${label} theme`}
            aria-pressed={theme === value}
            className={choiceClass(theme === value)}
            onClick={() => setTheme(value)}
          >
            <Icon size={18} />
            {label}
          </button>
        ))}
      </div>
      <p className="mb-1.5 text-xs font-semibold text-fg-secondary">Accent Color</p>
      <div className="mb-4">
        <AccentChoices />
      </div>
      <p className="mb-1.5 text-xs font-semibold text-fg-secondary">Font Size</p>
      <div className="mb-3">
        <FontSizeChoices />
      </div>
      <p className="text-center text-[11px] text-fg-secondary">Changes are saved automatically</p>
    </div>
  );
}
