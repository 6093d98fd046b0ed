// Theme, accent colour and font size, applied to the document root.

export type Theme = 'dark' | 'light' | 'system';
export type FontSize = 'small' | 'medium' | 'large';

export interface AccentPalette {
  primary: string;
  accent: string;
  label: string;
  swatch: string;
}

export const accentPalettes = {
  blue: { primary: '220 91% 54%', accent: '262 83% 58%', label: 'Blue', swatch: '#3b82f6' },
  purple: { primary: '262 83% 58%', accent: '280 73% 53%', label: 'Purple', swatch: '#8b5cf6' },
  green: { primary: '152 69% 40%', accent: '170 60% 45%', label: 'Green', swatch: '#22c55e' },
  orange: { primary: '25 95% 53%', accent: '38 92% 50%', label: 'Orange', swatch: '#f97316' },
  pink: { primary: '330 81% 60%', accent: '350 80% 55%', label: 'Pink', swatch: '#ec4899' },
  red: { primary: '0 84% 60%', accent: '15 80% 55%', label: 'Red', swatch: '#ef4444' },
  teal: { primary: '175 70% 41%', accent: '190 65% 50%', label: 'Teal', swatch: '#14b8a6' },
  amber: { primary: '38 92% 50%', accent: '45 93% 47%', label: 'Amber', swatch: '#f59e0b' },
} as const satisfies Record<string, AccentPalette>;

export type AccentColor = keyof typeof accentPalettes;

export const accentOrder: readonly AccentColor[] = ['blue', 'purple', 'green', 'orange', 'pink', 'red', 'teal', 'amber'];

export const fontScales: Record<FontSize, number> = { small: 0.875, medium: 1, large: 1.125 };

export const themes: readonly Theme[] = ['dark', 'light', 'system'];
export const fontSizes: readonly FontSize[] = ['small', 'medium', 'large'];

export function isAccentColor(v: unknown): v is AccentColor {
  return typeof v === 'string' && Object.prototype.hasOwnProperty.call(accentPalettes, v);
}

// The light and dark variants of a primary triple: lightness +10 and -10,
// clamped; hue and saturation copied as written. Null when the triple is not
// three parts.
export function accentVariants(primary: string): { light: string; dark: string } | null {
  const parts = primary.split(' ');
  if (parts.length !== 3) return null;
  const l = parseFloat(parts[2].replace('%', ''));
  if (Number.isNaN(l)) return null;
  const [h, s] = parts;
  return { light: `${h} ${s} ${Math.min(l + 10, 100)}%`, dark: `${h} ${s} ${Math.max(l - 10, 0)}%` };
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

export function applyAccentColor(key: AccentColor, root: HTMLElement = document.documentElement): void {
  const palette = accentPalettes[key];
  root.style.setProperty('--ostrel-primary', palette.primary);
  root.style.setProperty('--ostrel-accent', palette.accent);
  const variants = accentVariants(palette.primary);
  if (variants) {
    root.style.setProperty('--ostrel-primary-light', variants.light);
    root.style.setProperty('--ostrel-primary-dark', variants.dark);
  }
}

export function applyFontSize(size: FontSize, root: HTMLElement = document.documentElement): void {
  const scale = fontScales[size];
  root.style.setProperty('--ostrel-font-scale', String(scale));
  root.style.fontSize = `${scale * 100}%`;
}
