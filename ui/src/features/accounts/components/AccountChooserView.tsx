import { useState } from 'react';
import toast from 'react-hot-toast';

import { getErrorMessage } from '../../../api';
import type { AccountInfo } from '../../../api/types';
import { Avatar } from '../../../components/Avatar';
import { Button } from '../../../components/Button';
import { ConfirmDialog, type ConfirmState } from '../../../components/ConfirmDialog';
import { Dialog } from '../../../components/Dialog';
import { BrandHeading, BrandRow, GateFrame } from '../../../components/GateCard';
import { LockIcon, TrashIcon, UserPlusIcon } from '../../../components/icons';
import { accountInitials } from '../../../lib/names';
import { useAccountsStore } from '../../../stores/accountsStore';
import { useIdentityStore } from '../../../stores/identityStore';
import { useAccountPhoto } from '../../../components/useAvatarUrl';
import { newAccountQuestion } from '../lib/newAccount';

// "Mar 5, 2025" in the user's locale.
export function lastActiveDate(seconds: number): string {
  return new Date(seconds * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function Aside() {
  return (
    <div className="max-w-md text-white">
      <BrandHeading className="mb-8" />
      <p className="text-lg">Welcome back! Select an account to continue, or create a new one.</p>
      <p className="mt-2 text-sm text-white/60">Each account has its own identity, contacts, and messages.</p>
    </div>
  );
}

function AccountAvatar({ account }: { account: AccountInfo }) {
  const url = useAccountPhoto(account);
  return <Avatar peerId={account.peerId} name={account.displayName} imageUrl={url} initials={accountInitials(account.displayName)} className="h-11 w-11 text-sm" />;
}

function RemoveDialog({ account, onClose }: { account: AccountInfo; onClose(): void }) {
  const removeAccount = useAccountsStore((s) => s.removeAccount);
  const [deleteData, setDeleteData] = useState(false);
  const [removing, setRemoving] = useState(false);

  const onDelete = async () => {
    setRemoving(true);
    try {
      await removeAccount(account.id, deleteData);
      toast.success('Account removed');
      onClose();
    } catch (err) {
      toast.error(`Failed to remove account: ${getErrorMessage(err)}`);
    } finally {
      setRemoving(false);
    }
  };

  return (
    <Dialog title="Delete Account?" onClose={onClose}>
      <div className="p-6">
        <h2 className="text-lg font-semibold text-fg">Delete Account?</h2>
        <p className="mt-2 text-sm text-fg-secondary">
          This will remove the account from the list. You can optionally delete all account data permanently.
        </p>
        <label className="mt-4 flex cursor-pointer items-start gap-3 rounded-lg bg-surface-1 p-3">
          <input type="checkbox" className="mt-1 h-4 w-4" checked={deleteData} onChange={(e) => setDeleteData(e.target.checked)} />
          <span>
            <span className="block text-sm font-medium text-fg">Delete all account data</span>
            <span className="block text-xs text-error-text">This cannot be undone</span>
          </span>
        </label>
        <div className="mt-5 flex gap-3">
          <Button variant="secondary" className="flex-1" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="danger" className="flex-1" loading={removing} onClick={onDelete}>
            Delete
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// Several accounts on this machine: pick one, remove one, or create another.
export function AccountChooserView({ onSelect, onCreate }: { onSelect(a: AccountInfo): Promise<void>; onCreate(): Promise<void> }) {
  // The account of the profile this program runs on.
  const running = useIdentityStore((st) => ('identity' in st.state ? st.state.identity.peerId : null));
  const accounts = useAccountsStore((s) => s.accounts);
  const [selected, setSelected] = useState<string | null>(null);
  const [removing, setRemoving] = useState<AccountInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [question, setQuestion] = useState<ConfirmState | null>(null);

  const run = async (work: () => Promise<void>, failure: string) => {
    setBusy(true);
    try {
      await work();
    } catch (err) {
      toast.error(`${failure}: ${getErrorMessage(err)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <GateFrame aside={<Aside />}>
      <BrandRow narrowOnly />
      <h1 className="text-2xl font-bold text-fg">Choose Account</h1>
      <p className="mb-4 text-sm text-fg-secondary">
        {accounts.length} account{accounts.length === 1 ? '' : 's'} available
      </p>
      <ul className="mb-4 max-h-80 space-y-2 overflow-y-auto p-0.5">
        {accounts.map((a) => {
          const on = a.id === selected;
          return (
            <li key={a.id}>
              <div
                className={`flex items-center gap-3 rounded-xl border p-3 ${
                  on ? 'border-primary bg-primary/10 ring-2 ring-primary' : 'border-subtle bg-surface-1 hover:border-primary'
                }`}
              >
                <button
                  type="button"
                  aria-pressed={on}
                  onClick={() => setSelected(a.id)}
                  className="flex min-w-0 flex-1 items-center gap-3 text-left"
                >
                  <AccountAvatar account={a} />
                  <span className="min-w-0">
                    <span className="block truncate text-sm font-semibold text-fg" title={a.displayName}>
                      {a.displayName}
                    </span>
                    <span className="block font-mono text-xs text-fg-secondary">{a.peerId.slice(0, 12)}...</span>
                    {a.peerId === running && <span className="block text-xs font-medium text-primary-text">Open in this window</span>}
                    {a.lastAccessedAt !== null && (
                      <span className="block text-xs text-fg-secondary">Last active: {lastActiveDate(a.lastAccessedAt)}</span>
                    )}
                  </span>
                </button>
                {on && (
                  <div className="flex shrink-0 items-center gap-1">
                    <Button size="sm" loading={busy} onClick={() => void run(() => onSelect(a), 'Failed to open account')}>
                      {!busy && <LockIcon size={16} />}
                      Login
                    </Button>
                    <button
                      type="button"
                      title="Delete account"
                      aria-label={`Delete account ${a.displayName}`}
                      onClick={() => setRemoving(a)}
                      className="rounded-lg p-2 text-error-text hover:bg-error/10"
                    >
                      <TrashIcon size={18} />
                    </button>
                  </div>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      <Button
        variant="secondary"
        className="w-full"
        disabled={busy}
        onClick={() => {
          const create = () => void run(onCreate, 'Failed to create a new account');
          // With an identity open here, a new account restarts the program: asked first.
          const open = accounts.find((a) => a.peerId === running);
          if (!open) return create();
          setQuestion(
            newAccountQuestion(open.displayName, () => {
              setQuestion(null);
              create();
            }),
          );
        }}
      >
        <UserPlusIcon size={18} />
        Create New Account
      </Button>
      {removing && <RemoveDialog account={removing} onClose={() => setRemoving(null)} />}
      <ConfirmDialog state={question} onCancel={() => setQuestion(null)} />
    </GateFrame>
  );
}
