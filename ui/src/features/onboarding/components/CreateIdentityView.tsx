import { useEffect, useRef, useState, type FormEvent } from 'react';

import { accountsApi } from '../../../api';
import type { AccountInfo } from '../../../api/types';
import { Button } from '../../../components/Button';
import { BrandHeading, BrandRow, ErrorBox, GateFrame } from '../../../components/GateCard';
import { ChevronRightIcon, LockIcon, ShieldCheckIcon, UserIcon } from '../../../components/icons';
import { Input } from '../../../components/Input';
import { useAccountsStore } from '../../../stores/accountsStore';
import { useIdentityStore } from '../../../stores/identityStore';
import { RecoverAccount } from '../../../components/RecoveryDialog';
import { createRequest, HINT_HOLDS_PASSPHRASE, hintProblem, MAX_HINT, passphraseStrength, securityProblem, type CreateForm } from '../lib/passphrase';

const features = [
  {
    Icon: ShieldCheckIcon,
    token: '--ostrel-primary',
    title: 'End-to-End Encrypted',
    text: 'Your messages are encrypted before they leave your device. Only you and your contacts can read them.',
  },
  {
    Icon: LockIcon,
    token: '--ostrel-accent',
    title: 'Own Your Data',
    text: 'No central servers, no data harvesting. Your identity and content stay on your device.',
  },
  {
    Icon: UserIcon,
    token: '--ostrel-success',
    title: 'Peer-to-Peer',
    text: 'Connect directly with friends. No middlemen, no tracking, just secure communication.',
  },
];

function Aside() {
  return (
    <div className="max-w-md text-white">
      <BrandHeading />
      <ul className="space-y-6">
        {features.map(({ Icon, token, title, text }) => (
          <li key={title} className="flex gap-4">
            <span
              className="flex h-11 w-11 shrink-0 items-center justify-center rounded-xl"
              style={{ background: `hsl(var(${token}) / 0.15)`, color: `hsl(var(${token}))` }}
            >
              <Icon size={22} />
            </span>
            <div>
              <p className="font-semibold">{title}</p>
              <p className="text-sm text-white/60">{text}</p>
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Steps({ step }: { step: 1 | 2 }) {
  const on = 'brand-gradient text-white';
  const off = 'bg-surface-2 text-fg-secondary';
  return (
    <ol className="mb-6 flex items-center gap-3" aria-label="Steps">
      <li className="flex items-center gap-2" aria-current={step === 1 ? 'step' : undefined}>
        <span className={`flex h-7 w-7 items-center justify-center rounded-full text-sm font-semibold ${on}`}>1</span>
        <span className="text-sm font-medium text-fg">Profile</span>
      </li>
      <li aria-hidden="true" className={`h-0.5 flex-1 rounded ${step === 2 ? 'brand-gradient' : 'bg-surface-2'}`} />
      <li className="flex items-center gap-2" aria-current={step === 2 ? 'step' : undefined}>
        <span className={`flex h-7 w-7 items-center justify-center rounded-full text-sm font-semibold ${step === 2 ? on : off}`}>2</span>
        <span className={`text-sm font-medium ${step === 2 ? 'text-fg' : 'text-fg-secondary'}`}>Security</span>
      </li>
    </ol>
  );
}

export function CreateIdentityView({ onBack }: { onBack?: () => void }) {
  const [step, setStep] = useState<1 | 2>(1);
  const [form, setForm] = useState<CreateForm>({ displayName: '', bio: '', passphrase: '', confirmation: '', hint: '' });
  const [message, setMessage] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const storeError = useIdentityStore((s) => s.error);
  const { createIdentity, clearError } = useIdentityStore();
  const nameRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    (step === 1 ? nameRef : passRef).current?.focus();
  }, [step]);

  const [hintError, setHintError] = useState<string | null>(null);
  // An edit clears a message about what it changes.
  const edit = (key: keyof CreateForm) => (e: { target: { value: string } }) => {
    setForm((f) => ({ ...f, [key]: e.target.value }));
    setMessage(null);
    setHintError(null);
  };

  const onContinue = (e: FormEvent) => {
    e.preventDefault();
    setMessage(null);
    if (!form.displayName.trim()) {
      setMessage('Display name is required');
      return;
    }
    setStep(2);
  };

  const onCreate = async (e: FormEvent) => {
    e.preventDefault();
    clearError();
    setMessage(null);
    const problem = securityProblem(form);
    if (problem) {
      setMessage(problem);
      return;
    }
    const hint = hintProblem(form);
    if (hint) {
      setHintError(hint);
      return;
    }
    setCreating(true);
    try {
      const identity = await createIdentity(createRequest(form));
      try {
        const accounts = await accountsApi.listAccounts<AccountInfo[]>();
        if (accounts?.some((a) => a.peerId === identity.peerId)) void useAccountsStore.getState().loadAccounts();
      } catch {
        // the accounts list only refreshes the chooser
      }
    } catch {
      // the error box shows the store's text
    } finally {
      setCreating(false);
    }
  };

  // The program's refusal of the hint shows under the hint field.
  const storeHint = storeError?.includes(HINT_HOLDS_PASSPHRASE) ? HINT_HOLDS_PASSPHRASE : null;
  const shown = message ?? (storeHint ? null : storeError);
  const strength = passphraseStrength(form.passphrase);

  return (
    <GateFrame aside={<Aside />}>
      <BrandRow narrowOnly />
      {onBack && (
        <button type="button" onClick={onBack} className="mb-4 flex items-center gap-1 text-sm text-fg-secondary hover:text-fg">
          <ChevronRightIcon size={16} className="rotate-180" />
          Back to accounts
        </button>
      )}
      <Steps step={step} />
      {step === 1 ? (
        <>
          <h1 className="text-2xl font-bold text-fg">Create Your Identity</h1>
          <p className="mb-6 text-sm text-fg-secondary">Choose how others will see you on the network</p>
          <form onSubmit={onContinue} className="space-y-4" noValidate>
            <Input ref={nameRef} label="Display Name" placeholder="How others will see you" value={form.displayName} onChange={edit('displayName')} autoComplete="nickname" />
            <Input label="Bio (optional)" placeholder="Tell others about yourself" value={form.bio} onChange={edit('bio')} />
            {shown && <ErrorBox>{shown}</ErrorBox>}
            <Button type="submit" size="lg" className="w-full">
              Continue
            </Button>
          </form>
          <RecoverAccount
            trigger={(pick) => (
              <p className="mt-4 text-center text-sm text-fg-secondary">
                Have a backup?{' '}
                <button type="button" onClick={pick} className="font-medium text-primary-text hover:underline">
                  Recover Account
                </button>
              </p>
            )}
          />
        </>
      ) : (
        <>
          <h1 className="text-2xl font-bold text-fg">Secure Your Keys</h1>
          <p className="mb-6 text-sm text-fg-secondary">Your passphrase encrypts your private keys locally</p>
          <form onSubmit={onCreate} className="space-y-4" noValidate>
            <div>
              <Input
                ref={passRef}
                type="password"
                label="Passphrase"
                placeholder="At least 8 characters"
                value={form.passphrase}
                onChange={edit('passphrase')}
                autoComplete="new-password"
              />
              {strength.level > 0 && (
                <div className="mt-2" data-testid="strength">
                  <div className="flex gap-1" aria-hidden="true">
                    {[1, 2, 3, 4].map((n) => (
                      <span key={n} className="h-1 flex-1 rounded-full" style={{ background: n <= strength.level ? strength.colour : 'hsl(var(--ostrel-surface-2))' }} />
                    ))}
                  </div>
                  <p className="mt-1 text-xs font-medium" style={{ color: strength.text }} aria-live="polite">
                    {strength.label}
                  </p>
                </div>
              )}
            </div>
            <Input
              type="password"
              label="Confirm Passphrase"
              placeholder="Enter passphrase again"
              value={form.confirmation}
              onChange={edit('confirmation')}
              autoComplete="new-password"
            />
            <div>
              <Input
                label="Passphrase Hint (optional)"
                placeholder="A hint to help remember your passphrase"
                value={form.hint}
                error={step === 2 ? (hintError ?? storeHint ?? undefined) : undefined}
                onChange={(e) => {
                  if (e.target.value.length > MAX_HINT) return;
                  setForm((f) => ({ ...f, hint: e.target.value }));
                  setHintError(null);
                }}
              />
              <div className="mt-1 flex justify-between text-xs">
                <span className="text-warning-text">Do not include your actual passphrase in the hint.</span>
                <span className={form.hint.length >= 90 ? 'text-warning-text' : 'text-fg-secondary'} data-testid="hint-counter">
                  {form.hint.length}/{MAX_HINT}
                </span>
              </div>
            </div>
            {shown && <ErrorBox>{shown}</ErrorBox>}
            <div className="flex gap-3">
              <Button variant="secondary" size="lg" className="flex-1" onClick={() => setStep(1)}>
                Back
              </Button>
              <Button type="submit" size="lg" className="flex-1" loading={creating}>
                Create Identity
              </Button>
            </div>
          </form>
          <div className="mt-4 flex gap-3 rounded-lg border border-warning/20 bg-warning/10 p-3">
            <ShieldCheckIcon size={20} className="shrink-0 text-warning-text" />
            <p className="text-xs text-fg-secondary">
              <span className="font-semibold text-warning-text">Important</span>{' '}
              Your passphrase encrypts your private keys. If you lose it, you cannot recover your identity. Store it safely!
            </p>
          </div>
        </>
      )}
    </GateFrame>
  );
}
