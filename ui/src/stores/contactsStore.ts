import { create } from 'zustand';

import { contactsApi, getErrorMessage } from '../api';
import type { Contact } from '../api/types';
import { createLogger } from '../lib/logger';

const log = createLogger('ContactsStore');

interface ContactsStore {
  contacts: Contact[];
  loaded: boolean;
  isLoading: boolean;
  // The text of the last failed load, null after a load that worked.
  error: string | null;
  loadContacts(): Promise<void>;
  refreshContacts(): Promise<void>;
}

const asList = (rows: Contact[] | null) => (Array.isArray(rows) ? rows : []);

// The active (not blocked) contacts. A failed load keeps what is shown.
export const useContactsStore = create<ContactsStore>()((set) => ({
  contacts: [],
  loaded: false,
  isLoading: false,
  error: null,
  loadContacts: async () => {
    set({ isLoading: true, error: null });
    try {
      const contacts = await contactsApi.getActiveContacts<Contact[]>();
      set({ contacts: asList(contacts), loaded: true, isLoading: false });
    } catch (err) {
      log.error('Failed to load contacts:', err);
      set({ error: getErrorMessage(err), isLoading: false });
    }
  },
  refreshContacts: async () => {
    try {
      const contacts = await contactsApi.getActiveContacts<Contact[]>();
      set({ contacts: asList(contacts), loaded: true, error: null });
    } catch (err) {
      log.warn('Failed to refresh contacts:', err);
      set({ error: getErrorMessage(err) });
    }
  },
}));
