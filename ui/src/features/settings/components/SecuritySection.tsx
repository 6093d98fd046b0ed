import { useState } from 'react';
import toast from 'react-hot-toast';

import { errorDetail, getErrorMessage, identityApi, systemApi } from '../../../api';
import { ConfirmDialog, type ConfirmState } from '../../../components/ConfirmDialog';
import { Dialog, DialogActions, DialogHeader } from '../../../components/Dialog';
import { newAccountQuestion } from '../../accounts/lib/newAccount';
import { DownloadIcon, UploadIcon } from '../../../components/icons';
import { PasswordField } from '../../../components/PasswordField';
import { backupFileName } from '../../../lib/backup';
import { useAccountsStore } from '../../../stores/accountsStore';
import { useIdentityStore, useUnlockedIdentity } from '../../../stores/identityStore';
import { hintProblem, MAX_HINT } from '../../../lib/passphraseHint';
import { RecoverAccount } from '../../../components/RecoveryDialog';
import { deletionProblem, passphraseChangeFailure, passphraseChangeProblem } from '../lib/security';

const card = 'rounded-2xl border border-subtle bg-elevated p-5';

function ChangePassphraseCard() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [message, setMessage] = useState('');
  const [changing, setChanging] = useState(false);

  const onUpdate = async () => {
    setMessage('');
    const problem = passphraseChangeProblem(current, next, confirmation);
    if (problem) return setMessage(problem);
    setChanging(true);
    try {
      await identityApi.changePassphrase(current, next);
      setCurrent('');
      setNext('');
      setConfirmation('');
      toast.success('Passphrase changed successfully!');
    } catch (err) {
      setMessage(passphraseChangeFailure(err));
    } finally {
      setChanging(false);
    }
  };

  return (
    <div className={card}>
      <p className="font-medium text-fg">Change Passphrase</p>
      <p className="mb-4 text-sm text-fg-secondary">Update your passphrase to keep your identity secure</p>
      <div className="space-y-3">
        <PasswordField placeholder="Current passphrase" value={current} onChange={setCurrent} autoComplete="current-password" />
        <PasswordField placeholder="New passphrase" value={next} onChange={setNext} autoComplete="new-password" />
        <PasswordField placeholder="Confirm new passphrase" value={confirmation} onChange={setConfirmation} autoComplete="new-password" />
        {message && (
          <p role="alert" className="text-sm text-error-text">
            {message}
          </p>
        )}
        <button
          type="button"
          disabled={changing}
          onClick={() => void onUpdate()}
          className="brand-gradient rounded-lg px-4 py-2 text-sm font-medium text-white disabled:opacity-60"
        >
          {changing ? 'Updating...' : 'Update Passphrase'}
        </button>
      </div>
    </div>
  );
}

function PassphraseHintCard() {
  const identity = useUnlockedIdentity();
  const stored = identity?.passphraseHint ?? '';
  const [hint, setHint] = useState(stored);
  const [passphrase, setPassphrase] = useState('');
  const [message, setMessage] = useState('');
  const [saving, setSaving] = useState(false);

  const save = async (next: string) => {
    setMessage('');
    const text = next.trim();
    if (text) {
      if (!passphrase) return setMessage('Enter your passphrase to change the hint');
      const problem = hintProblem({ hint: text, passphrase });
      if (problem) return setMessage(problem);
    }
    setSaving(true);
    try {
      await useIdentityStore.getState().updatePassphraseHint(text || null, text ? passphrase : undefined);
      setPassphrase('');
      setHint(text);
      toast.success(text ? 'Passphrase hint saved' : 'Passphrase hint removed');
    } catch (err) {
      setMessage(errorDetail(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className={card}>
      <p className="font-medium text-fg">Passphrase Hint</p>
      <p className="mb-4 text-sm text-fg-secondary">
        {stored ? 'The unlock screen offers this hint.' : 'No hint is set.'} Do not include your actual passphrase in the hint.
      </p>
      <div className="space-y-3">
        <input
          aria-label="Passphrase hint"
          placeholder="A hint to help remember your passphrase"
          value={hint}
          onChange={(e) => {
            if (e.target.value.length <= MAX_HINT) setHint(e.target.value);
            setMessage('');
          }}
          aria-invalid={message ? true : undefined}
          aria-describedby={message ? 'hint-error' : undefined}
          className="w-full rounded-lg border border-subtle bg-surface-1 px-3 py-2.5 text-sm text-fg placeholder:text-fg-secondary focus:border-primary focus:outline-none"
        />
        {message && (
          <p id="hint-error" role="alert" className="text-sm text-error-text">
            {message}
          </p>
        )}
        <PasswordField placeholder="Passphrase for the hint" value={passphrase} onChange={setPassphrase} autoComplete="current-password" />
        <div className="flex gap-2">
          <button
            type="button"
            disabled={saving || !hint.trim() || hint.trim() === stored}
            onClick={() => void save(hint)}
            className="brand-gradient rounded-lg px-4 py-2 text-sm font-medium text-white disabled:opacity-60"
          >
            {saving ? 'Saving...' : 'Save Hint'}
          </button>
          {stored && (
            <button
              type="button"
              disabled={saving}
              onClick={() => void save('')}
              className="rounded-lg bg-surface-1 px-4 py-2 text-sm font-medium text-fg hover:bg-surface-2 disabled:opacity-60"
            >
              Remove Hint
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

// A second account lives in a profile of its own: the program restarts on
// a new, empty profile where it is created, once the person said so.
function AnotherAccountCard() {
  const identity = useUnlockedIdentity();
  const [opening, setOpening] = useState(false);
  const [question, setQuestion] = useState<ConfirmState | null>(null);
  const onCreate = async () => {
    setQuestion(null);
    setOpening(true);
    try {
      await useAccountsStore.getState().openNewProfile();
    } catch (err) {
      toast.error(`Could not open a new account: ${errorDetail(err)}`);
    } finally {
      setOpening(false);
    }
  };
  return (
    <div className={card}>
      <p className="font-medium text-fg">Another Account</p>
      <p className="mb-4 text-sm text-fg-secondary">
        Create a second identity with its own contacts and messages. Ostrel restarts to open it; lock this account to switch between them.
      </p>
      <button
        type="button"
        disabled={opening}
        onClick={() => setQuestion(newAccountQuestion(identity?.displayName || 'This account', () => void onCreate()))}
        className="rounded-lg bg-surface-1 px-4 py-2 text-sm font-medium text-fg hover:bg-surface-2 disabled:opacity-60"
      >
        Create New Account
      </button>
      <ConfirmDialog state={question} onCancel={() => setQuestion(null)} />
    </div>
  );
}

function BackupCard() {
  const identity = useUnlockedIdentity();

  const onExport = async () => {
    if (!identity) return;
    try {
      const backup = await identityApi.exportBackup<Record<string, unknown>>();
      // Written by the program: the desktop window has no browser downloads.
      const path = await systemApi
        .saveToDownloads(backupFileName(identity.displayName, new Date()), JSON.stringify(backup, null, 2))
        .catch((err) => Promise.reject(getErrorMessage(err)));
      toast.success(`Backup exported to ${path}. Keep it safe.`);
    } catch (err) {
      toast.error(`Failed to export backup: ${errorDetail(err)}`);
    }
  };

  return (
    <div className={card}>
      <p className="font-medium text-fg">Backup &amp; Recovery</p>
      <p className="mb-4 text-sm text-fg-secondary">Export your identity to create a backup, or import an existing backup to recover your account</p>
      <div className="grid grid-cols-2 gap-3">
        <button
          type="button"
          onClick={() => void onExport()}
          className="brand-gradient flex items-center justify-center gap-2 rounded-lg px-4 py-2.5 text-sm font-medium text-white"
        >
          <UploadIcon size={18} />
          Export Backup
        </button>
        <RecoverAccount
          trigger={(pick) => (
            <button
              type="button"
              onClick={pick}
              className="flex items-center justify-center gap-2 rounded-lg bg-surface-1 px-4 py-2.5 text-sm font-medium text-fg hover:bg-surface-2"
            >
              <DownloadIcon size={18} />
              Recover Account
            </button>
          )}
        />
      </div>
      <p className="mt-3 text-xs text-fg-secondary">Your backup file is encrypted with your passphrase. Keep it safe and never share it.</p>
    </div>
  );
}

function DeleteDialog({ onClose }: { onClose(): void }) {
  const [confirmation, setConfirmation] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [message, setMessage] = useState('');
  const [deleting, setDeleting] = useState(false);

  const onDelete = async () => {
    setMessage('');
    const problem = deletionProblem(confirmation, passphrase);
    if (problem) return setMessage(problem);
    setDeleting(true);
    try {
      await identityApi.deleteIdentity(passphrase);
      toast.success('Account deleted. Goodbye!');
      onClose();
      // The profile now holds no identity: the gate shows onboarding.
      void useAccountsStore.getState().loadAccounts();
    } catch (err) {
      setMessage(`Failed to delete account: ${errorDetail(err)}`);
    } finally {
      setDeleting(false);
    }
  };

  return (
    <Dialog
      title="Delete Account"
      onClose={onClose}
      footer={
        <DialogActions onCancel={onClose}>
          <button
            type="button"
            disabled={confirmation !== 'DELETE' || deleting}
            onClick={() => void onDelete()}
            className="flex-1 rounded-lg bg-red-600 px-4 py-2 text-sm font-medium text-white disabled:cursor-not-allowed disabled:opacity-50"
          >
            {deleting ? 'Deleting...' : 'Delete Account Forever'}
          </button>
        </DialogActions>
      }
    >
      <div className="bg-error/5 text-error-text [&_h2]:text-error-text">
        <DialogHeader title="Delete Account" onClose={onClose} />
      </div>
      <div className="space-y-4 overflow-y-auto px-5 py-4">
        <div className="rounded-lg border border-error/20 bg-error/10 p-3 text-sm">
          <p className="font-semibold text-error-text">Warning: This action is irreversible</p>
          <p className="mt-1 text-fg">Deleting your account will permanently remove:</p>
          <ul className="mt-1 list-disc pl-5 text-fg-secondary">
            <li>Your identity and cryptographic keys</li>
            <li>All messages and conversations</li>
            <li>All posts and media</li>
            <li>Your contacts and permissions</li>
          </ul>
        </div>
        <div>
          <label htmlFor="delete-confirmation" className="mb-1.5 block text-sm font-medium text-fg">
            Type <span className="text-error-text">DELETE</span> to confirm
          </label>
          <input
            id="delete-confirmation"
            value={confirmation}
            placeholder="Type DELETE"
            autoComplete="off"
            onChange={(e) => setConfirmation(e.target.value)}
            className="w-full rounded-lg border border-subtle bg-surface-1 px-3 py-2.5 text-sm text-fg placeholder:text-fg-secondary focus:border-primary focus:outline-none"
          />
        </div>
        <div>
          <p className="mb-1.5 text-sm font-medium text-fg">Enter your passphrase</p>
          <PasswordField placeholder="Your passphrase" value={passphrase} onChange={setPassphrase} autoComplete="current-password" />
        </div>
        {message && (
          <p role="alert" className="text-sm text-error-text">
            {message}
          </p>
        )}
      </div>
    </Dialog>
  );
}

export function SecurityCards() {
  const [deleting, setDeleting] = useState(false);
  return (
    <div className="space-y-4">
      <ChangePassphraseCard />
      <PassphraseHintCard />
      <BackupCard />
      <AnotherAccountCard />
      <div className="rounded-2xl border border-error/20 bg-error/5 p-5">
        <p className="font-medium text-error-text">Delete Account</p>
        <p className="mb-4 text-sm text-fg-secondary">
          Permanently delete your identity, messages, posts, and all associated data. This action cannot be undone.
        </p>
        <button
          type="button"
          onClick={() => setDeleting(true)}
          className="rounded-lg border border-error/30 bg-error/15 px-4 py-2 text-sm font-medium text-error-text"
        >
          Delete Account
        </button>
      </div>
      {deleting && <DeleteDialog onClose={() => setDeleting(false)} />}
    </div>
  );
}
