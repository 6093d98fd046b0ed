import { useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import toast from 'react-hot-toast';

import { accountsApi, getErrorMessage, invoke, mediaApi } from '../../../api';
import { AccentChoices, FontSizeChoices, themeOptions } from '../../../components/AppearanceChoices';
import { Avatar } from '../../../components/Avatar';
import { useOwnPhoto } from '../../../components/useAvatarUrl';
import {
  ChevronRightIcon,
  LockIcon,
  PaintBrushIcon,
  RefreshIcon,
  ShieldCheckIcon,
  UserIcon,
  type IconProps,
} from '../../../components/icons';
import { ToggleSwitch } from '../../../components/ToggleSwitch';
import { createLogger } from '../../../lib/logger';
import { useAccountsStore } from '../../../stores/accountsStore';
import { useIdentityStore, useUnlockedIdentity } from '../../../stores/identityStore';
import { useSettingsStore } from '../../../stores/settingsStore';
import { dataUrlBytes, encodePhoto, photoProblem } from '../lib/photo';
import { profileChanges } from '../lib/profile';
import { SecurityCards } from './SecuritySection';
import { UpdatesCards } from './UpdatesSection';

const log = createLogger('Settings');

type SectionId = 'profile' | 'appearance' | 'security' | 'privacy' | 'updates';

const sections: { id: SectionId; label: string; Icon: ComponentType<IconProps>; description: string }[] = [
  { id: 'profile', label: 'Profile', Icon: UserIcon, description: 'Your identity and bio' },
  { id: 'appearance', label: 'Appearance', Icon: PaintBrushIcon, description: 'Theme and display' },
  { id: 'security', label: 'Security', Icon: LockIcon, description: 'Passphrase and keys' },
  { id: 'privacy', label: 'Privacy', Icon: ShieldCheckIcon, description: 'Visibility controls' },
  { id: 'updates', label: 'Updates', Icon: RefreshIcon, description: 'Check for new versions' },
];

const card = 'rounded-2xl border border-subtle bg-elevated p-5';

function Heading({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div className="mb-5">
      <h2 className="text-xl font-bold text-fg">{title}</h2>
      <p className="text-sm text-fg-secondary">{subtitle}</p>
    </div>
  );
}

function Row({ title, text, children }: { title: string; text: string; children: ReactNode }) {
  return (
    <div className={`${card} flex items-center justify-between gap-4`}>
      <div>
        <p className="text-sm font-medium text-fg">{title}</p>
        <p className="text-xs text-fg-secondary">{text}</p>
      </div>
      {children}
    </div>
  );
}

function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>('plugin:app|version').then(setVersion, () => setVersion(null));
  }, []);
  return version;
}

function ProfileSection() {
  const identity = useUnlockedIdentity();
  const { updateDisplayName, updateBio, setAvatarHash } = useIdentityStore();
  const setAvatarUrl = useSettingsStore((s) => s.setAvatarUrl);
  const avatarUrl = useOwnPhoto(identity);
  const [name, setName] = useState('');
  const [bio, setBio] = useState('');
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const picker = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setName(identity?.displayName ?? '');
    setBio(identity?.bio ?? '');
  }, [identity?.displayName, identity?.bio]);

  // The running account's copy of name, bio and photo; the registry is a
  // convenience for the chooser, so a failure there is only logged.
  const updateAccount = async (fields: { displayName?: string; bio?: string; avatarHash?: string }) => {
    const id = useAccountsStore.getState().activeAccount?.id ?? identity?.peerId;
    if (!id) return;
    try {
      await accountsApi.updateAccountMetadata(id, fields.displayName, fields.bio, fields.avatarHash);
    } catch (err) {
      log.warn('Could not update the account registry', err);
    }
  };

  const onPick = async (file: File | undefined) => {
    if (picker.current) picker.current.value = '';
    if (!file) return;
    const problem = photoProblem(file);
    if (problem) return void toast.error(problem);
    let url: string;
    try {
      url = await encodePhoto(file);
    } catch (err) {
      return void toast.error(getErrorMessage(err));
    }
    if (!identity) return;
    setAvatarUrl(identity.peerId, url);
    toast.success('Profile photo updated!');
    try {
      const hash = await mediaApi.storeMediaBytes(dataUrlBytes(url), 'image/jpeg');
      await updateAccount({ avatarHash: hash });
      setAvatarHash(hash);
    } catch (err) {
      log.warn('The photo is kept on this page only', err);
    }
  };

  const onSave = async () => {
    if (!identity) return;
    const change = profileChanges(identity, name, bio);
    setSaving(true);
    try {
      if (change.displayName !== undefined) await updateDisplayName(change.displayName);
      if (change.bio !== undefined) await updateBio(change.bio);
      setDirty(false);
      // The accounts list shows the same name and bio: saved only once it has them too.
      if (change.displayName !== undefined || change.bio !== undefined) {
        await updateAccount({ displayName: change.name, bio: change.bioToSave ?? '' });
      }
      toast.success('Profile saved!');
    } catch (err) {
      toast.error(`Failed to save profile: ${getErrorMessage(err)}`);
    } finally {
      setSaving(false);
    }
  };

  const onCopy = async () => {
    if (!identity) return;
    try {
      await navigator.clipboard.writeText(identity.peerId);
      toast.success('Peer ID copied to clipboard!');
    } catch {
      toast.error('Could not copy to the clipboard');
    }
  };

  return (
    <>
      <Heading title="Profile" subtitle="Manage your identity and how others see you" />
      <div className="space-y-4">
        <div className={`${card} flex items-center gap-5`}>
          <Avatar peerId={identity?.peerId ?? ''} name={identity?.displayName ?? ''} imageUrl={avatarUrl} className="h-24 w-24 text-2xl" />
          <div>
            <p className="font-medium text-fg">Profile Photo</p>
            <p className="mb-3 text-sm text-fg-secondary">Upload a photo to personalize your profile</p>
            <div className="flex gap-2">
              <button type="button" onClick={() => picker.current?.click()} className="rounded-lg bg-primary px-3 py-1.5 text-sm font-medium text-white">
                Upload Photo
              </button>
              {avatarUrl && (
                <button
                  type="button"
                  onClick={() => {
                    if (!identity) return;
                    setAvatarUrl(identity.peerId, null);
                    setAvatarHash(null);
                    toast.success('Photo removed');
                    // An empty hash removes the photo from the account and the identity.
                    void updateAccount({ avatarHash: '' });
                  }}
                  className="rounded-lg px-3 py-1.5 text-sm font-medium text-error-text hover:bg-error/10"
                >
                  Remove
                </button>
              )}
            </div>
            <input
              ref={picker}
              type="file"
              accept="image/*"
              className="hidden"
              aria-label="Profile photo file"
              onChange={(e) => void onPick(e.target.files?.[0])}
            />
          </div>
        </div>
        <div className={card}>
          <label htmlFor="settings-name" className="mb-1.5 block text-sm font-medium text-fg">
            Display Name
          </label>
          <input
            id="settings-name"
            className="w-full rounded-lg border border-border bg-bg-primary px-3 py-2 text-sm text-fg focus:border-primary focus:outline-none"
            value={name}
            onChange={(e) => {
              setName(e.target.value);
              setDirty(true);
            }}
          />
          <label htmlFor="settings-bio" className="mb-1.5 mt-4 block text-sm font-medium text-fg">
            Bio
          </label>
          <textarea
            id="settings-bio"
            rows={5}
            className="w-full resize-none rounded-lg border border-border bg-bg-primary px-3 py-2 text-sm text-fg placeholder:text-fg-secondary focus:border-primary focus:outline-none"
            placeholder="Tell others about yourself, your interests, what you're working on..."
            value={bio}
            onChange={(e) => {
              setBio(e.target.value);
              setDirty(true);
            }}
          />
          <p className="mt-1 text-xs text-fg-secondary">This will be visible to your contacts</p>
        </div>
        <div className={card}>
          <p className="mb-1.5 text-sm font-medium text-fg">Your Unique ID</p>
          <div className="flex items-center gap-2">
            <code className="min-w-0 flex-1 break-all rounded-lg bg-surface-1 px-3 py-2 font-mono text-xs text-fg" data-testid="peer-id">
              {identity?.peerId ?? 'No identity'}
            </code>
            <button type="button" onClick={onCopy} className="rounded-lg bg-surface-2 px-3 py-2 text-sm font-medium text-fg">
              Copy
            </button>
          </div>
          <p className="mt-1 text-xs text-fg-secondary">Share this ID with others so they can add you as a contact</p>
        </div>
        <div className="flex justify-end">
          <button
            type="button"
            disabled={!dirty || saving}
            onClick={onSave}
            className={`rounded-xl px-5 py-2.5 text-sm font-medium ${
              dirty ? 'brand-gradient text-white shadow-lg shadow-primary/30' : 'bg-surface-2 text-fg-secondary'
            } disabled:cursor-not-allowed`}
          >
            Save Changes
          </button>
        </div>
      </div>
    </>
  );
}

function AppearanceSection() {
  const { theme, setTheme } = useSettingsStore();
  return (
    <>
      <Heading title="Appearance" subtitle="Customize how Ostrel looks" />
      <div className={card}>
        <p className="font-medium text-fg">Theme</p>
        <p className="mb-4 text-sm text-fg-secondary">Choose your preferred color scheme</p>
        <div className="grid grid-cols-3 gap-3">
          {themeOptions.map(({ value, label, Icon }) => (
            <button
              key={value}
              type="button"
              aria-pressed={theme === value}
              onClick={() => {
                setTheme(value);
                toast.success(`Theme set to ${label.toLowerCase()}`);
              }}
              className={`flex flex-col items-center gap-2 rounded-xl border-2 p-4 text-sm font-medium ${
                theme === value ? 'brand-tint border-primary text-primary-text' : 'border-transparent bg-surface-1 text-fg-secondary'
              }`}
            >
              <Icon size={24} />
              {label}
            </button>
          ))}
        </div>
        <p className="mt-3 text-xs text-fg-secondary">System follows your operating system&apos;s theme preference</p>
      </div>
      <div className={`${card} mt-4`}>
        <p className="font-medium text-fg">Accent Color</p>
        <p className="mb-4 text-sm text-fg-secondary">The colour of buttons, links and highlights</p>
        <div className="max-w-sm">
          <AccentChoices />
        </div>
      </div>
      <div className={`${card} mt-4`}>
        <p className="font-medium text-fg">Font Size</p>
        <p className="mb-4 text-sm text-fg-secondary">The size of text across Ostrel</p>
        <div className="max-w-sm">
          <FontSizeChoices />
        </div>
      </div>
    </>
  );
}

function PrivacySection() {
  const { defaultVisibility, setDefaultVisibility, showOnlineStatus, setShowOnlineStatus } = useSettingsStore();
  return (
    <>
      <Heading title="Privacy" subtitle="Control who can see your content" />
      <div className="space-y-3">
        <Row title="Default post visibility" text="Who can see your new posts by default">
          <select
            aria-label="Default post visibility"
            value={defaultVisibility}
            onChange={(e) => setDefaultVisibility(e.target.value === 'public' ? 'public' : 'contacts')}
            className="rounded-lg border border-border bg-bg-primary px-3 py-2 text-sm text-fg"
          >
            <option value="contacts">Contacts only</option>
            <option value="public">Anyone with the link</option>
          </select>
        </Row>
        <Row title="Message read notifications" text="Let others know when you've read their messages · Coming soon">
          <ToggleSwitch on={false} onChange={() => undefined} label="Message read notifications (coming soon)" disabled />
        </Row>
        <Row title="Show online status" text="Shows or hides your own status dot in the sidebar; nothing is sent to contacts">
          <ToggleSwitch
            on={showOnlineStatus}
            label="Show online status"
            onChange={(v) => {
              setShowOnlineStatus(v);
              toast.success(v ? 'Your status dot is shown' : 'Your status dot is hidden');
            }}
          />
        </Row>
      </div>
    </>
  );
}

function UpdatesSection({ version }: { version: string | null }) {
  return (
    <>
      <Heading title="Updates" subtitle="Keep Ostrel up to date with the latest features and fixes" />
      <UpdatesCards version={version} />
    </>
  );
}

function SecuritySection() {
  return (
    <>
      <Heading title="Security" subtitle="Manage your passphrase and encryption keys" />
      <SecurityCards />
    </>
  );
}

export function SettingsView() {
  const [active, setActive] = useState<SectionId>('profile');
  const version = useAppVersion();
  return (
    <div className="flex h-full flex-col md:flex-row">
      <nav aria-label="Settings sections" className="shrink-0 border-subtle bg-elevated md:flex md:w-1/3 md:max-w-80 md:flex-col md:border-r">
        <div className="hidden p-6 pb-3 md:block">
          <h1 className="text-2xl font-bold text-fg">Settings</h1>
          <p className="text-sm text-fg-secondary">Customize your experience</p>
        </div>
        <ul className="flex gap-1 overflow-x-auto p-3 md:flex-1 md:flex-col md:overflow-visible">
          {sections.map(({ id, label, Icon, description }) => {
            const on = active === id;
            return (
              <li key={id}>
                <button
                  type="button"
                  aria-current={on ? 'page' : undefined}
                  onClick={() => setActive(id)}
                  className={`flex w-full items-center gap-3 rounded-xl border p-2.5 text-left ${on ? 'brand-tint border-primary/20' : 'border-transparent hover:bg-surface-1'}`}
                >
                  <span className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg ${on ? 'brand-gradient text-white' : 'bg-surface-2 text-fg-secondary'}`}>
                    <Icon size={18} />
                  </span>
                  <span className="min-w-0 flex-1">
                    <span className={`block text-sm font-medium ${on ? 'text-primary-text' : 'text-fg'}`}>{label}</span>
                    <span className="hidden truncate text-xs text-fg-secondary md:block">{description}</span>
                  </span>
                  <ChevronRightIcon size={16} className={`hidden md:block ${on ? 'text-primary-text' : 'text-fg-secondary'}`} />
                </button>
              </li>
            );
          })}
        </ul>
        <p className="hidden p-4 text-center text-xs text-fg-secondary md:block">{version ? `Ostrel v${version}` : ''}</p>
      </nav>
      <div className="min-w-0 flex-1 overflow-y-auto bg-bg-primary p-6">
        <div className="mx-auto max-w-2xl">
          {active === 'profile' && <ProfileSection />}
          {active === 'appearance' && <AppearanceSection />}
          {active === 'security' && <SecuritySection />}
          {active === 'privacy' && <PrivacySection />}
          {active === 'updates' && <UpdatesSection version={version} />}
        </div>
      </div>
    </div>
  );
}
