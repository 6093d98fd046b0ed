import { create } from 'zustand';

import { contactsApi } from '../api';
import type { Contact } from '../api/types';
import { createLogger } from '../lib/logger';

const log = createLogger('ContactsStore');

interface ContactsStore {
  contacts: Contact[];
  loaded: boolean;
  refreshContacts(): Promise<void>;
}

// The active contacts. A failed load keeps what is shown.
export const useContactsStore = create<ContactsStore>()((set) => ({
  contacts: [],
  loaded: false,
  refreshContacts: async () => {
    try {
      const contacts = await contactsApi.getActiveContacts<Contact[]>();
      set({ contacts: contacts ?? [], loaded: true });
    } catch (err) {
      log.warn('Failed to load contacts', err);
    }
  },
}));
