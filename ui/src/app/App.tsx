import { useEffect, useState } from 'react';

import { onReconnected, pageHasNoToken, programAnswers } from '../api/bridge';
import { LoadingScreen } from '../components/LoadingScreen';
import { NewAddressScreen } from '../components/NewAddressScreen';
import { useAccountsStore } from '../stores/accountsStore';
import { useContactsStore } from '../stores/contactsStore';
import { useFeedStore } from '../features/feed/store/feedStore';
import { useIdentityStore } from '../stores/identityStore';
import { useMessagingStore } from '../features/chat/store/messagingStore';
import { useNetworkStore } from '../stores/networkStore';
import { useSettingsStore } from '../stores/settingsStore';
import { useWallStore } from '../stores/wallStore';
import { AccountChooserView } from '../features/accounts/components/AccountChooserView';
import { CreateIdentityView } from '../features/onboarding/components/CreateIdentityView';
import { UnlockView } from '../features/accounts/components/UnlockView';
import { AddContactDialog } from '../features/network/components/AddContactDialog';
import { autoStartNetwork } from './autoStart';
import { ConnectionBanner, useConnectionState } from './ConnectionBanner';
import { mountEventBridge } from './eventBridge';
import { chooseGate } from './gate';
import { MainLayout } from './MainLayout';

// Store reloads after the link to the backend came back.
export const reloadOnReconnect = new Set<() => void>([
  () => void useNetworkStore.getState().checkStatus(),
  () => void useAccountsStore.getState().loadAccounts(),
  () => void useContactsStore.getState().refreshContacts(),
  () => {
    const s = useMessagingStore.getState();
    void s.loadConversations();
    if (s.activeConversation) void s.loadMessages(s.activeConversation);
  },
  () => useWallStore.getState().loaded && void useWallStore.getState().loadPosts(),
  () => useFeedStore.getState().loaded && void useFeedStore.getState().loadFeed(),
]);

const UNREACHABLE_LINE = 'Cannot reach Ostrel. Trying again...';

export function App() {
  const accountsLoading = useAccountsStore((s) => s.loading);
  const accountCount = useAccountsStore((s) => s.accounts.length);
  const identity = useIdentityStore((s) => s.state.status);
  const autoStart = useSettingsStore((s) => s.autoStartNetwork);
  const [creating, setCreating] = useState(false);
  const [selected, setSelected] = useState(false);
  const [chooserAsked, setChooserAsked] = useState(false);
  const restarting = useAccountsStore((s) => s.restarting);
  const runningPeer = useIdentityStore((s) => ('identity' in s.state ? s.state.identity.peerId : null));
  const activePeer = useAccountsStore((s) => s.activeAccount?.peerId ?? null);
  const activeIsRunning = runningPeer !== null && runningPeer === activePeer;
  const connection = useConnectionState();
  const pendingLink = useNetworkStore((s) => s.pendingDeepLinkContact);

  useEffect(() => {
    const unmount = mountEventBridge();
    // After a restart the program is back at the same address: the page
    // starts afresh on the profile it now serves.
    const offReconnect = onReconnected(() => {
      if (useAccountsStore.getState().restarting !== null) window.location.reload();
      else reloadOnReconnect.forEach((f) => f());
    });
    void useAccountsStore.getState().loadAccounts();
    return () => {
      unmount();
      offReconnect();
    };
  }, []);

  useEffect(() => {
    if (!accountsLoading) void useIdentityStore.getState().initialize();
  }, [accountsLoading]);

  // A restart that outlasts the reconnect attempts: the page asks for its
  // own address until the program answers again, then reloads.
  useEffect(() => {
    if (restarting === null || connection !== 'lost') return;
    const timer = setInterval(() => {
      void programAnswers().then((up) => up && window.location.reload());
    }, 1000);
    return () => clearInterval(timer);
  }, [restarting, connection]);

  useEffect(() => {
    if (identity !== 'unlocked') return;
    setCreating(false);
    void autoStartNetwork();
  }, [identity, autoStart]);

  const gate = chooseGate({
    accountsLoading,
    accountCount,
    identity,
    creating,
    accountSelected: selected,
    chooserAsked,
    activeIsRunning,
    restarting,
  });
  let screen;
  switch (gate.screen) {
    case 'loading':
      screen = connection === 'connected' ? <LoadingScreen /> : <LoadingScreen line={UNREACHABLE_LINE} />;
      break;
    case 'unreachable':
      screen = <LoadingScreen line={UNREACHABLE_LINE} />;
      break;
    case 'restarting':
      screen = <LoadingScreen line={`Restarting Ostrel to open ${gate.what}...`} />;
      break;
    case 'create':
      screen = (
        <CreateIdentityView
          onBack={
            gate.canGoBack
              ? () => {
                  setCreating(false);
                  setChooserAsked(true);
                }
              : undefined
          }
        />
      );
      break;
    case 'chooser':
      screen = (
        <AccountChooserView
          onSelect={async (account) => {
            // Another account's profile restarts the program; the running one unlocks here.
            if (await useAccountsStore.getState().openAccount(account)) return;
            setSelected(true);
            setChooserAsked(false);
            void useIdentityStore.getState().initialize();
          }}
          onCreate={async () => {
            if (identity === 'no_identity') {
              setChooserAsked(false);
              setCreating(true);
              return;
            }
            await useAccountsStore.getState().openNewProfile();
          }}
        />
      );
      break;
    case 'unlock':
      screen = (
        <UnlockView
          onSwitch={
            gate.canSwitch
              ? () => {
                  setSelected(false);
                  setChooserAsked(true);
                }
              : undefined
          }
        />
      );
      break;
    default:
      screen = (
        <>
          <MainLayout />
          {pendingLink !== null && (
            <AddContactDialog contactString={pendingLink} onClose={() => useNetworkStore.getState().setPendingDeepLinkContact(null)} />
          )}
        </>
      );
  }
  // A refused page shows nothing the stores may still hold.
  if (connection === 'refused') return <NewAddressScreen noToken={pageHasNoToken()} />;
  return (
    <div className="flex h-screen flex-col">
      {restarting === null && <ConnectionBanner key={connection} state={connection} />}
      {/* Nothing here can work without the program: it looks disabled too. */}
      <div
        inert={connection === 'lost'}
        data-testid="app-screen"
        className={`min-h-0 flex-1 transition-[opacity,filter] ${connection === 'lost' ? 'opacity-50 grayscale' : ''}`}
      >
        {screen}
      </div>
    </div>
  );
}
