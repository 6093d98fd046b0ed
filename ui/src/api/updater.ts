import { invoke, listen } from './bridge';
import type { DownloadEvent, Downloaded, Update, UpdaterFacility } from '../lib/updateFlow';

// The shell's updater, dialogs and process control.
export const updaterFacility: UpdaterFacility = {
  check: () => invoke<Update | null>('plugin:updater|check'),
  downloadAndInstall: async (onEvent) => {
    const off = await listen<DownloadEvent>('ostrel:updater', (e) => onEvent(e.payload));
    try {
      return await invoke<Downloaded>('plugin:updater|download_and_install');
    } finally {
      off();
    }
  },
  message: async (message, title) => {
    await invoke('plugin:dialog|message', { message, title, kind: 'info' });
  },
  ask: (message, title, yesLabel, noLabel) => invoke<boolean>('plugin:dialog|ask', { message, title, kind: 'info', yesLabel, noLabel }),
};
