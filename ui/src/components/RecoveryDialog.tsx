import { useRef, useState, type ReactNode } from 'react';
import toast from 'react-hot-toast';

import { errorDetail, identityApi } from '../api';
import type { RestoreResult } from '../api/types';
import { Dialog, DialogActions, DialogHeader } from './Dialog';
import { PasswordField } from './PasswordField';
import { readBackupText } from '../lib/backup';
import { useAccountsStore } from '../stores/accountsStore';

function RecoveryDialog({ file, onClose }: { file: File; onClose(): void }) {
  const [passphrase, setPassphrase] = useState('');
  const [message, setMessage] = useState('');
  const [recovering, setRecovering] = useState(false);

  const onRecover = async () => {
    if (!passphrase) return setMessage('Passphrase is required to decrypt the backup');
    const read = readBackupText(await file.text());
    if ('problem' in read) return setMessage(read.problem);
    setRecovering(true);
    try {
      const result = await identityApi.restoreBackup<RestoreResult>(read.backup, passphrase);
      toast.success(`Account recovered! Welcome back, ${String(read.backup.displayName ?? result.identity.displayName)}`);
      onClose();
      const accounts = useAccountsStore.getState();
      // Into this profile the identity is unlocked at once; otherwise the
      // program restarts on the new profile that holds it.
      if (result.restarting) accounts.noteRestart(result.identity.displayName);
      else void accounts.loadAccounts();
    } catch (err) {
      setMessage(`Failed to recover account: ${errorDetail(err)}`);
    } finally {
      setRecovering(false);
    }
  };

  return (
    <Dialog
      title="Recover Account"
      onClose={onClose}
      footer={
        <DialogActions onCancel={onClose}>
          <button
            type="button"
            disabled={recovering}
            onClick={() => void onRecover()}
            className="brand-gradient flex-1 rounded-lg px-4 py-2 text-sm font-medium text-white disabled:opacity-60"
          >
            {recovering ? 'Recovering...' : 'Recover Account'}
          </button>
        </DialogActions>
      }
    >
      <DialogHeader title="Recover Account" onClose={onClose} />
      <div className="space-y-4 overflow-y-auto px-5 py-4">
        <div className="rounded-lg bg-surface-1 p-3">
          <p className="text-sm font-medium text-fg">What is account recovery?</p>
          <p className="mt-1 text-xs text-fg-secondary">
            If you previously exported a backup of your Ostrel identity, you can use it to restore your account on this device. Your backup
            file contains your encrypted cryptographic keys.
          </p>
        </div>
        <div className="rounded-lg border border-primary/20 bg-primary/10 p-3">
          <p className="text-xs font-medium text-primary-text">Selected backup file</p>
          <p className="truncate text-sm text-fg" title={file.name}>
            {file.name}
          </p>
        </div>
        <div>
          <p className="text-sm font-medium text-fg">Enter backup passphrase</p>
          <p className="mb-2 text-xs text-fg-secondary">
            Enter the passphrase you used when you created this backup. This will decrypt your identity keys.
          </p>
          <PasswordField placeholder="Backup passphrase" value={passphrase} onChange={setPassphrase} />
        </div>
        {message && (
          <p role="alert" className="text-sm text-error-text">
            {message}
          </p>
        )}
        <p className="text-xs text-fg-secondary">
          Note: Recovering never replaces an identity. If this device already has one, the backup opens as a separate account and Ostrel
          restarts on it.
        </p>
      </div>
    </Dialog>
  );
}

// A hidden picker for backup files and the dialog that restores the picked
// one; `trigger` draws the control that opens the picker.
export function RecoverAccount({ trigger }: { trigger(pick: () => void): ReactNode }) {
  const picker = useRef<HTMLInputElement>(null);
  const [pick, setPick] = useState<{ file: File; n: number } | null>(null);
  const picks = useRef(0);
  return (
    <>
      {trigger(() => picker.current?.click())}
      <input
        ref={picker}
        type="file"
        accept=".json"
        className="hidden"
        aria-label="Backup file"
        onChange={(e) => {
          const picked = e.target.files?.[0];
          e.target.value = '';
          if (picked) setPick({ file: picked, n: ++picks.current });
        }}
      />
      {/* a fresh dialog per pick: its fields start empty */}
      {pick && <RecoveryDialog key={pick.n} file={pick.file} onClose={() => setPick(null)} />}
    </>
  );
}
