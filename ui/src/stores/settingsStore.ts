import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

import {
  applyAccentColor,
  applyFontSize,
  applyTheme,
  fontSizes,
  isAccentColor,
  themes,
  type AccentColor,
  type FontSize,
  type Theme,
} from '../lib/theme';

export type Visibility = 'contacts' | 'public';

export interface SettingsFields {
  soundEnabled: boolean;
  autoStartNetwork: boolean;
  localDiscovery: boolean;
  bootstrapNodes: string[];
  showReadReceipts: boolean;
  showOnlineStatus: boolean;
  defaultVisibility: Visibility;
  // The photo each account chose on this page, by peer id.
  avatarUrls: Record<string, string>;
  theme: Theme;
  accentColor: AccentColor;
  fontSize: FontSize;
}

export interface SettingsState extends SettingsFields {
  setSoundEnabled(v: boolean): void;
  setAutoStartNetwork(v: boolean): void;
  setLocalDiscovery(v: boolean): void;
  setShowReadReceipts(v: boolean): void;
  setShowOnlineStatus(v: boolean): void;
  setDefaultVisibility(v: Visibility): void;
  // The photo of the account `peerId`; null forgets it.
  setAvatarUrl(peerId: string, url: string | null): void;
  addBootstrapNode(address: string): void;
  removeBootstrapNode(address: string): void;
  setTheme(theme: Theme): void;
  setAccentColor(key: AccentColor): void;
  setFontSize(size: FontSize): void;
}

export const SETTINGS_KEY = 'ostrel-settings';

export const defaultSettings: SettingsFields = {
  soundEnabled: true,
  autoStartNetwork: true,
  localDiscovery: true,
  bootstrapNodes: [],
  showReadReceipts: true,
  showOnlineStatus: true,
  defaultVisibility: 'contacts',
  avatarUrls: {},
  theme: 'system',
  accentColor: 'blue',
  fontSize: 'medium',
};

// Only an image the page itself encoded is kept as the photo.
function isStoredPhoto(v: unknown): v is string {
  return typeof v === 'string' && /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/=]+$/.test(v);
}

function isPhotoMap(v: unknown): v is Record<string, string> {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
  return Object.entries(v).every(([peerId, url]) => /^[1-9A-HJ-NP-Za-km-z]{1,128}$/.test(peerId) && isStoredPhoto(url));
}

const checks: { [K in keyof SettingsFields]: (v: unknown) => boolean } = {
  soundEnabled: (v) => typeof v === 'boolean',
  autoStartNetwork: (v) => typeof v === 'boolean',
  localDiscovery: (v) => typeof v === 'boolean',
  bootstrapNodes: (v) => Array.isArray(v) && v.every((a) => typeof a === 'string'),
  showReadReceipts: (v) => typeof v === 'boolean',
  showOnlineStatus: (v) => typeof v === 'boolean',
  defaultVisibility: (v) => v === 'contacts' || v === 'public',
  avatarUrls: isPhotoMap,
  theme: (v) => themes.includes(v as Theme),
  accentColor: isAccentColor,
  fontSize: (v) => fontSizes.includes(v as FontSize),
};

// Stored fields replace the defaults one by one; a value this page would
// never have stored (an accent "neon", a theme "sepia", a wrong type) keeps
// the default instead.
export function mergeStoredSettings(stored: unknown): Partial<SettingsFields> {
  if (typeof stored !== 'object' || stored === null) return {};
  const record = stored as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(checks) as (keyof SettingsFields)[]) {
    if (key in record && checks[key](record[key])) out[key] = record[key];
  }
  if (Array.isArray(out.bootstrapNodes)) out.bootstrapNodes = [...new Set(out.bootstrapNodes as string[])];
  return out as Partial<SettingsFields>;
}

// Local storage that may be unusable (disabled, full): the store then works in
// memory only.
export function safeLocalStorage(): Storage | undefined {
  try {
    const probe = '__ostrel_probe__';
    localStorage.setItem(probe, probe);
    localStorage.removeItem(probe);
    return localStorage;
  } catch {
    return undefined;
  }
}

export const useSettingsStore = create<SettingsState>()(
  persist(
    (set) => ({
      ...defaultSettings,
      setSoundEnabled: (v) => set({ soundEnabled: v }),
      setAutoStartNetwork: (v) => set({ autoStartNetwork: v }),
      setLocalDiscovery: (v) => set({ localDiscovery: v }),
      setShowReadReceipts: (v) => set({ showReadReceipts: v }),
      setShowOnlineStatus: (v) => set({ showOnlineStatus: v }),
      setDefaultVisibility: (v) => set({ defaultVisibility: v }),
      setAvatarUrl: (peerId, url) =>
        set((s) => {
          const avatarUrls = { ...s.avatarUrls };
          if (url === null) delete avatarUrls[peerId];
          else avatarUrls[peerId] = url;
          return { avatarUrls };
        }),
      addBootstrapNode: (address) =>
        set((s) => (s.bootstrapNodes.includes(address) ? s : { bootstrapNodes: [...s.bootstrapNodes, address] })),
      removeBootstrapNode: (address) => set((s) => ({ bootstrapNodes: s.bootstrapNodes.filter((a) => a !== address) })),
      setTheme: (theme) => {
        applyTheme(theme);
        set({ theme });
      },
      setAccentColor: (key) => {
        applyAccentColor(key);
        set({ accentColor: key });
      },
      setFontSize: (size) => {
        applyFontSize(size);
        set({ fontSize: size });
      },
    }),
    {
      name: SETTINGS_KEY,
      version: 0,
      storage: createJSONStorage(() => safeLocalStorage() ?? memoryStorage()),
      partialize: (s) => {
        const out = {} as SettingsFields;
        for (const key of Object.keys(defaultSettings) as (keyof SettingsFields)[]) {
          (out as unknown as Record<string, unknown>)[key] = s[key];
        }
        return out;
      },
      // An entry of another version is not used: the defaults stay.
      migrate: () => ({}) as SettingsState,
      merge: (persisted, current) => ({ ...current, ...mergeStoredSettings(persisted) }),
    },
  ),
);

export function memoryStorage(): Storage {
  const map = new Map<string, string>();
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, v),
  };
}

// Styles the page from the settings read back at start, before anything is
// drawn.
export function applyStoredAppearance(): void {
  const { theme, accentColor, fontSize } = useSettingsStore.getState();
  applyTheme(theme);
  applyAccentColor(accentColor);
  applyFontSize(fontSize);
}
