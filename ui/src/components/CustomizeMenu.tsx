import { useEffect, useRef, type ComponentType } from 'react';

import { accentOrder, accentPalettes, type FontSize, type Theme } from '../lib/theme';
import { useSettingsStore } from '../stores/settingsStore';
import { CheckBoldIcon, MonitorIcon, MoonIcon, SunIcon, type IconProps } from './icons';

const themeOptions: { value: Theme; label: string; Icon: ComponentType<IconProps> }[] = [
  { value: 'dark', label: 'Dark', Icon: MoonIcon },
  { value: 'light', label: 'Light', Icon: SunIcon },
  { value: 'system', label: 'System', Icon: MonitorIcon },
];

const fontSizeOptions: { value: FontSize; label: string; preview: number }[] = [
  { value: 'small', label: 'Small', preview: 13 },
  { value: 'medium', label: 'Medium', preview: 15 },
  { value: 'large', label: 'Large', preview: 17 },
];

const choice = (on: boolean) =>
  `flex flex-1 flex-col items-center gap-1 rounded-xl border-[1.5px] px-2 py-2.5 text-xs font-medium transition-colors ${
    on ? 'brand-tint border-primary/50 text-primary-text' : 'border-transparent bg-surface-1 text-fg-secondary hover:bg-surface-2'
  }`;

// The pop-over under the brand button: theme, accent colour, font size.
export function CustomizeMenu({ open, onClose, anchor }: { open: boolean; onClose(): void; anchor: React.RefObject<HTMLElement | null> }) {
  const ref = useRef<HTMLDivElement>(null);
  const { theme, accentColor, fontSize, setTheme, setAccentColor, setFontSize } = useSettingsStore();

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
            className={choice(theme === value)}
            onClick={() => setTheme(value)}
          >
            <Icon size={18} />
            {label}
          </button>
        ))}
      </div>
      <p className="mb-1.5 text-xs font-semibold text-fg-secondary">Accent Color</p>
      <div className="mb-4 grid grid-cols-4 gap-2">
        {accentOrder.map((key) => {
          const p = accentPalettes[key];
          const on = accentColor === key;
          return (
            <button
              key={key}
              type="button"
              title={`Use ${p.label} accent`}
              aria-pressed={on}
              className="flex flex-col items-center gap-1 rounded-xl p-1.5"
              style={on ? { background: `${p.swatch}15` } : undefined}
              onClick={() => setAccentColor(key)}
            >
              <span
                className="flex h-7 w-7 items-center justify-center rounded-full text-white"
                style={{
                  background: p.swatch,
                  boxShadow: on ? `0 0 0 2px hsl(var(--ostrel-bg-elevated)), 0 0 0 4px ${p.swatch}` : undefined,
                }}
              >
                {on && <CheckBoldIcon size={14} />}
              </span>
              <span className="text-[10px] text-fg-secondary">{p.label}</span>
            </button>
          );
        })}
      </div>
      <p className="mb-1.5 text-xs font-semibold text-fg-secondary">Font Size</p>
      <div className="mb-3 flex gap-2">
        {fontSizeOptions.map(({ value, label, preview }) => (
          <button
            key={value}
            type="button"
            title={`${label} font size`}
            aria-pressed={fontSize === value}
            className={choice(fontSize === value)}
            onClick={() => setFontSize(value)}
          >
            <span style={{ fontSize: `${preview}px` }} className="font-semibold">
              Aa
            </span>
            {label}
          </button>
        ))}
      </div>
      <p className="text-center text-[11px] text-fg-secondary">Changes are saved automatically</p>
    </div>
  );
}
