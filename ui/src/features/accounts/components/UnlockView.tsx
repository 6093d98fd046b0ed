import { useEffect, useRef, useState, type FormEvent } from 'react';

import { Button } from '../../../components/Button';
import { ErrorBox } from '../../../components/GateCard';
import { Avatar } from '../../../components/Avatar';
import { useOwnPhoto } from '../../../components/useAvatarUrl';
import { EyeIcon, EyeSlashIcon, InfoIcon, LockIcon, LockOpenIcon, QuestionIcon, UsersIcon, WarningIcon } from '../../../components/icons';
import { Input } from '../../../components/Input';
import { LogoTile } from '../../../components/LogoTile';
import { shortId } from '../../../lib/names';
import { useIdentityStore } from '../../../stores/identityStore';

export function UnlockView({ onSwitch }: { onSwitch?: () => void }) {
  const identity = useIdentityStore((s) => (s.state.status === 'locked' ? s.state.identity : null));
  const error = useIdentityStore((s) => s.error);
  const { unlock, clearError } = useIdentityStore();
  const photo = useOwnPhoto(identity);
  const [passphrase, setPassphrase] = useState('');
  const [unlocking, setUnlocking] = useState(false);
  const [shown, setShown] = useState(false);
  const [hintShown, setHintShown] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => field.current?.focus(), []);

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    clearError();
    if (!passphrase) return;
    setUnlocking(true);
    try {
      await unlock(passphrase);
    } catch {
      field.current?.focus();
    } finally {
      setUnlocking(false);
    }
  };

  return (
    <main className="gate-backdrop flex min-h-screen flex-col items-center justify-center p-6">
      <div className="relative w-full max-w-md overflow-hidden rounded-3xl border border-subtle bg-elevated p-8 shadow-2xl">
        <div aria-hidden="true" className="brand-gradient absolute -right-16 -top-16 h-40 w-40 rounded-full opacity-20 blur-3xl" />
        <div className="relative flex flex-col items-center text-center">
          <div className="mb-6 flex items-center gap-3">
            <LogoTile size="sm" />
            <span className="text-lg font-bold text-fg">Ostrel</span>
          </div>
          <div className="mb-4 flex h-20 w-20 items-center justify-center rounded-full border-2 border-subtle bg-surface-1 text-primary-text">
            <LockIcon size={36} />
          </div>
          <h1 className="text-2xl font-bold text-fg">Welcome Back</h1>
          <p className="mb-6 text-sm text-fg-secondary">Enter your passphrase to unlock your identity</p>
        </div>

        {identity && (
          <div className="relative mb-5 flex items-center gap-3 rounded-xl bg-surface-1 p-3">
            <Avatar peerId={identity.peerId} name={identity.displayName} imageUrl={photo} className="h-10 w-10 text-sm" />
            <div className="min-w-0">
              <p className="truncate text-sm font-semibold text-fg" title={identity.displayName}>
                {identity.displayName}
              </p>
              <p className="font-mono text-xs text-fg-secondary">{shortId(identity.peerId, 12, 8)}</p>
            </div>
          </div>
        )}

        <form onSubmit={onSubmit} className="relative space-y-4">
          <div className="relative">
            <Input
              ref={field}
              label="Passphrase"
              type={shown ? 'text' : 'password'}
              placeholder="Enter your passphrase"
              value={passphrase}
              onChange={(e) => setPassphrase(e.target.value)}
              autoComplete="current-password"
              className="pr-11"
            />
            <button
              type="button"
              aria-label={shown ? 'Hide passphrase' : 'Show passphrase'}
              aria-pressed={shown}
              onClick={() => setShown((s) => !s)}
              className={`absolute bottom-1.5 right-1.5 rounded-md p-1.5 text-fg-secondary ${shown ? 'bg-surface-2' : 'bg-transparent'}`}
            >
              {shown ? <EyeIcon size={18} /> : <EyeSlashIcon size={18} />}
            </button>
          </div>

          {identity?.passphraseHint &&
            (hintShown ? (
              <div className="flex gap-2 rounded-lg border border-primary/20 bg-primary/10 p-3 text-sm text-primary-text" role="note">
                <InfoIcon size={18} className="shrink-0" />
                <p className="break-words">
                  <strong>Hint:</strong> {identity.passphraseHint}
                </p>
              </div>
            ) : (
              <button
                type="button"
                onClick={() => {
                  // The button goes away with the click: typing goes on in the field.
                  setHintShown(true);
                  field.current?.focus();
                }}
                className="flex items-center gap-1.5 text-sm text-primary-text hover:underline"
              >
                <QuestionIcon size={16} />
                Show passphrase hint
              </button>
            ))}

          {error && (
            <ErrorBox>
              <span className="flex items-center gap-2">
                <WarningIcon size={18} className="shrink-0" />
                {error}
              </span>
            </ErrorBox>
          )}

          <Button type="submit" size="lg" className="w-full" loading={unlocking}>
            {!unlocking && <LockOpenIcon size={18} />}
            Unlock
          </Button>
        </form>

        <div className="relative mt-5 rounded-lg bg-surface-1 p-3 text-center text-xs">
          <span className="text-fg-secondary">Your identity is encrypted and stored locally.</span>
          <br />
          <span className="text-fg-secondary">Only you can access it with your passphrase.</span>
        </div>

        {onSwitch && (
          <button
            type="button"
            onClick={onSwitch}
            className="relative mt-3 flex w-full items-center justify-center gap-2 rounded-xl bg-surface-1 p-3 text-sm font-medium text-fg hover:bg-surface-2"
          >
            <UsersIcon size={18} />
            Switch Account
          </button>
        )}
      </div>
    </main>
  );
}
