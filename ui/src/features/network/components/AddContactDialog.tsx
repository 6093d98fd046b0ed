import { useMemo, useRef, useEffect, useState } from 'react';
import toast from 'react-hot-toast';

import { getErrorMessage, networkApi } from '../../../api';
import { Button } from '../../../components/Button';
import { Dialog, DialogHeader } from '../../../components/Dialog';
import { parseContactString } from '../../../lib/contactString';
import { useContactsStore } from '../../../stores/contactsStore';

// Asks before adding the person a contact link names. Nothing is stored
// until "Add Contact".
export function AddContactDialog({ contactString, onClose }: { contactString: string; onClose(): void }) {
  const preview = useMemo(() => parseContactString(contactString), [contactString]);
  const [adding, setAdding] = useState(false);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const close = () => {
    if (!adding) onClose();
  };

  const onAdd = async () => {
    setAdding(true);
    try {
      await networkApi.addContactFromString(contactString);
      void useContactsStore.getState().refreshContacts();
      onClose();
    } catch (err) {
      toast.error(`Failed to add contact: ${getErrorMessage(err)}`);
    } finally {
      if (mounted.current) setAdding(false);
    }
  };

  return (
    <Dialog
      title="Add Contact"
      onClose={close}
      footer={
        <div className="flex justify-end gap-2 border-t border-subtle px-5 py-3">
          <Button variant="secondary" size="sm" onClick={close} disabled={adding}>
            Cancel
          </Button>
          <Button variant="primary" size="sm" loading={adding} onClick={() => void onAdd()}>
            Add Contact
          </Button>
        </div>
      }
    >
      <DialogHeader title="Add Contact" onClose={close} />
      <div className="space-y-3 px-5 py-4 text-sm">
        <p className="text-fg">Do you want to add this person to your contacts?</p>
        <div className="rounded-xl border border-subtle bg-surface-1 p-3" data-testid="contact-preview">
          <p className="font-semibold text-fg">{preview?.displayName || 'Unknown contact'}</p>
          {preview?.bio && <p className="mt-1 text-fg-secondary">{preview.bio}</p>}
          <p className="mt-2 font-mono text-xs break-all text-fg-secondary">{preview?.peerId || '—'}</p>
        </div>
        <p className="text-fg-secondary">Once added, this person can send you messages and read your wall.</p>
      </div>
    </Dialog>
  );
}
