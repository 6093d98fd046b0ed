import { describe, expect, it, vi } from 'vitest';

// A local storage that already holds an entry of another version.
const store = new Map<string, string>([['ostrel-settings', JSON.stringify({ state: { theme: 'dark' }, version: 1 })]]);
vi.stubGlobal('localStorage', {
  getItem: (k: string) => store.get(k) ?? null,
  setItem: (k: string, v: string) => void store.set(k, v),
  removeItem: (k: string) => void store.delete(k),
});
// The appliers write to the document root; a bare element stands in.
const root = { style: new Map<string, string>(), attrs: new Map<string, string>() };
vi.stubGlobal('document', {
  documentElement: {
    style: { setProperty: (k: string, v: string) => root.style.set(k, v), fontSize: '' },
    setAttribute: (k: string, v: string) => root.attrs.set(k, v),
    removeAttribute: (k: string) => root.attrs.delete(k),
  },
});

const { useSettingsStore, defaultSettings } = await import('../src/stores/settingsStore');

describe('settings store', () => {
  it('ignores an entry of another version and writes the whole set at the next change', () => {
    expect(useSettingsStore.getState().theme).toBe('system');
    useSettingsStore.getState().setAccentColor('green');
    const written = JSON.parse(store.get('ostrel-settings')!);
    expect(written).toEqual({ state: { ...defaultSettings, accentColor: 'green' }, version: 0 });
    expect(root.style.get('--ostrel-primary')).toBe('152 69% 40%');
    expect(root.style.get('--ostrel-primary-dark')).toBe('152 69% 30%');
  });

  it('applies the theme to the root and keeps a bootstrap address once', () => {
    const s = useSettingsStore.getState();
    s.setTheme('light');
    expect(root.attrs.get('data-theme')).toBe('light');
    s.setTheme('system');
    expect(root.attrs.has('data-theme')).toBe(false);
    s.addBootstrapNode('/ip4/1.2.3.4/tcp/1/p2p/x');
    s.addBootstrapNode('/ip4/1.2.3.4/tcp/1/p2p/x');
    expect(useSettingsStore.getState().bootstrapNodes).toEqual(['/ip4/1.2.3.4/tcp/1/p2p/x']);
  });
});
