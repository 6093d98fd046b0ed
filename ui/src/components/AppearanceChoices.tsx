import type { ComponentType } from 'react';

import { accentOrder, accentPalettes, type FontSize, type Theme } from '../lib/theme';
import { useSettingsStore } from '../stores/settingsStore';
import { CheckBoldIcon, MonitorIcon, MoonIcon, SunIcon, type IconProps } from './icons';

// The themes in the one order every place lists them.
export const themeOptions: { value: Theme; label: string; Icon: ComponentType<IconProps> }[] = [
  { value: 'dark', label: 'Dark', Icon: MoonIcon },
  { value: 'light', label: 'Light', Icon: SunIcon },
  { value: 'system', label: 'System', Icon: MonitorIcon },
];

export const fontSizeOptions: { value: FontSize; label: string; preview: number }[] = [
  { value: 'small', label: 'Small', preview: 13 },
  { value: 'medium', label: 'Medium', preview: 15 },
  { value: 'large', label: 'Large', preview: 17 },
];

export const choiceClass = (on: boolean) =>
  `flex flex-1 flex-col items-center gap-1 rounded-xl border-[1.5px] px-2 py-2.5 text-xs font-medium transition-colors ${
    on ? 'brand-tint border-primary/50 text-primary-text' : 'border-transparent bg-surface-1 text-fg-secondary hover:bg-surface-2'
  }`;

// The eight accent swatches, four to a row.
export function AccentChoices() {
  const { accentColor, setAccentColor } = useSettingsStore();
  return (
    <div className="grid grid-cols-4 gap-2">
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
  );
}

// Small, Medium and Large, each previewed as "Aa".
export function FontSizeChoices() {
  const { fontSize, setFontSize } = useSettingsStore();
  return (
    <div className="flex gap-2">
      {fontSizeOptions.map(({ value, label, preview }) => (
        <button
          key={value}
          type="button"
          title={`${label} font size`}
          aria-pressed={fontSize === value}
          className={choiceClass(fontSize === value)}
          onClick={() => setFontSize(value)}
        >
          <span style={{ fontSize: `${preview}px` }} className="font-semibold">
            Aa
          </span>
          {label}
        </button>
      ))}
    </div>
  );
}
