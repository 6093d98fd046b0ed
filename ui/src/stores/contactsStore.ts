import { create } from 'zustand';

import { contactsApi, getErrorMessage } from '../api';
import type { Contact } from '../api/types';
import { createLogger } from '../lib/logger';

const log = createLogger('ContactsStore');

interface ContactsStore {
  contacts: Contact[];
  loaded: boolean;
  // The text of the last failed load, null after a load that worked.
  error: string | null;
  refreshContacts(): Promise<void>;
}

// The active contacts. A failed load keeps what is shown.
export const useContactsStore = create<ContactsStore>()((set) => ({
  contacts: [],
  loaded: false,
  error: null,
  refreshContacts: async () => {
    try {
      const contacts = await contactsApi.getActiveContacts<Contact[]>();
      set({ contacts: contacts ?? [], loaded: true, error: null });
    } catch (err) {
      log.warn('Failed to load contacts', err);
      set({ error: getErrorMessage(err) });
    }
  },
}));
