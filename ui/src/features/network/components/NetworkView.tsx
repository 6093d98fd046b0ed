import { useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import toast from 'react-hot-toast';
import { useNavigate } from 'react-router';

import { contactsApi, errorDetail, networkApi, systemApi } from '../../../api';
import { useConnectionState } from '../../../app/ConnectionBanner';
import { Spinner } from '../../../components/Button';
import { CopyButton } from '../../../components/CopyButton';
import { PeerAvatar } from '../../../components/PeerAvatar';
import {
  ChevronDownIcon,
  ChevronRightIcon,
  CloseIcon,
  GlobeIcon,
  SearchIcon,
  ShareIcon,
  TrashIcon,
  UserIcon,
  UsersIcon,
  type IconProps,
} from '../../../components/icons';
import { ToggleSwitch } from '../../../components/ToggleSwitch';
import { formatBytes, formatUptime } from '../../../lib/format';
import { shortId } from '../../../lib/names';
import { peerPseudonym } from '../../../lib/pseudonym';
import { useContactsStore } from '../../../stores/contactsStore';
import { useIdentityStore } from '../../../stores/identityStore';
import { peopleConnected, relayPeerIds, useNetworkStore } from '../../../stores/networkStore';
import { useSettingsStore } from '../../../stores/settingsStore';
import { classifyContactInput, fallbackAddress, filterContacts, filterPeers, inviteLink, relayAddressProblem, relayDialFailure } from '../lib/networkLogic';
import { ServerTemplatesPanel } from './ServerTemplatesPanel';
import { PeerRow } from './PeerRow';

const POLL_MS = 5000;
const NAT_HINT_MS = 30000;
const RELAY_TIMEOUT_MS = 30000;

// Failures in the view's own words where the backend's are about internals.
export function viewError(err: unknown): string {
  if (typeof err === 'object' && err !== null && (err as { code?: unknown }).code === 'NETWORK_NOT_INITIALIZED') {
    return 'The network is not running. Start the network first.';
  }
  // A refused link says why ("Cannot add self as contact", a bad link).
  return errorDetail(err);
}

type Tab = 'discovered' | 'connected' | 'contacts';

const card = 'rounded-2xl border border-subtle bg-elevated p-5';
const field =
  'w-full rounded-lg border border-border bg-bg-primary px-3 py-2 font-mono text-sm text-fg placeholder:text-fg-secondary focus:border-primary focus:outline-none disabled:opacity-50';

function Empty({ Icon, title, text }: { Icon: ComponentType<IconProps>; title: string; text: string }) {
  return (
    <div className="flex flex-col items-center gap-2 py-10 text-center">
      <Icon size={32} className="text-fg-secondary" />
      <p className="text-sm font-medium text-fg">{title}</p>
      <p className="text-xs text-fg-secondary">{text}</p>
    </div>
  );
}

// What an empty list of each tab says, with and without a search.
const EMPTY_LISTS = {
  discovered: { Icon: SearchIcon, unmatched: 'No peers found', title: 'No discovered peers', text: 'Peers will appear here as they are discovered via mDNS or DHT' },
  connected: { Icon: UsersIcon, unmatched: 'No peers found', title: 'No connected peers', text: 'Connected peers will appear here' },
  contacts: { Icon: UserIcon, unmatched: 'No contacts found', title: 'No contacts yet', text: 'Add contacts by connecting to peers or using their Peer ID' },
};

function EmptyList({ list, searching }: { list: keyof typeof EMPTY_LISTS; searching: boolean }) {
  const { Icon, unmatched, title, text } = EMPTY_LISTS[list];
  return searching ? <Empty Icon={Icon} title={unmatched} text="Try a different search term" /> : <Empty Icon={Icon} title={title} text={text} />;
}

// An address of ours with its copy button: success tint for one that
// works, warning tint for a stand-in.
function AddressBox({ tone, title, text, copyLabel, copyName, testId }: { tone: 'success' | 'warning'; title?: string; text: string; copyLabel: string; copyName: string; testId?: string }) {
  const [box, dot] = tone === 'success' ? ['border-success/20 bg-success/10', 'animate-pulse bg-success'] : ['border-warning/20 bg-warning/10', 'bg-warning'];
  return (
    <div className={`flex items-start gap-3 rounded-xl border p-3 ${box}`}>
      <span className={`mt-1.5 h-2 w-2 shrink-0 rounded-full ${dot}`} />
      <div className="min-w-0 flex-1">
        {title && <p className="text-sm font-medium text-success-text">{title}</p>}
        <p className="break-all font-mono text-xs text-fg" data-testid={testId}>{text}</p>
      </div>
      <CopyButton text={text} label={copyLabel} name={copyName} />
    </div>
  );
}

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className={card} aria-labelledby={`${id}-heading`}>
      <h2 id={`${id}-heading`} className="mb-3 font-semibold text-fg">
        {title}
      </h2>
      {children}
    </section>
  );
}

function Tile({ label, children, tone }: { label: string; children: ReactNode; tone?: string }) {
  return (
    <div className={`rounded-xl border border-subtle p-3 ${tone ?? 'bg-surface-1'}`}>
      <p className="text-xs text-fg-secondary">{label}</p>
      <div className="mt-1 text-lg font-semibold text-fg">{children}</div>
    </div>
  );
}

export function NetworkView() {
  const net = useNetworkStore();
  const { isRunning, isLoading, stats, relayStatus, shareableAddresses, connectedPeers, error } = net;
  const unlocked = useIdentityStore((s) => s.state.status === 'unlocked');
  const contacts = useContactsStore((s) => s.contacts);
  const contactsLoaded = useContactsStore((s) => s.loaded);
  const contactsError = useContactsStore((s) => s.error);
  const { autoStartNetwork, setAutoStartNetwork, localDiscovery, setLocalDiscovery } = useSettingsStore();
  // Without the program nothing it would do can be asked of it.
  const linked = useConnectionState() === 'connected';
  // Whether the switch shows the program's own setting yet.
  const [discoveryRead, setDiscoveryRead] = useState(false);

  const [search, setSearch] = useState('');
  const [tab, setTab] = useState<Tab>('connected');
  const [relayField, setRelayField] = useState('');
  const [relayBusy, setRelayBusy] = useState(false);
  // What is wrong with the relay field's address: shown under it until the
  // text changes or the view closes.
  const [relayMessage, setRelayMessage] = useState<string | null>(null);
  const [contactField, setContactField] = useState('');
  const [adding, setAdding] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [natExpired, setNatExpired] = useState(false);
  const [contactLink, setContactLink] = useState<string | null>(null);
  const [inviteBase, setInviteBase] = useState<string | null>(null);
  const mounted = useRef(true);
  const navigate = useNavigate();

  useEffect(() => {
    mounted.current = true;
    void useContactsStore.getState().refreshContacts();
    systemApi.getInviteBase().then(
      (base) => mounted.current && setInviteBase(typeof base === 'string' ? base : null),
      () => undefined,
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  // Local discovery as the program keeps it, read at mount and whenever the
  // program answers again.
  useEffect(() => {
    setDiscoveryRead(false);
    if (!linked) return;
    let current = true;
    networkApi.getLocalDiscovery().then(
      (on) => {
        if (!current || typeof on !== 'boolean') return;
        useSettingsStore.getState().setLocalDiscovery(on);
        setDiscoveryRead(true);
      },
      (err) => console.warn('Could not read the local discovery setting:', err),
    );
    return () => {
      current = false;
    };
  }, [linked]);

  const onDiscovery = async (on: boolean) => {
    try {
      await networkApi.setLocalDiscovery(on);
      setLocalDiscovery(on);
    } catch (err) {
      toast.error(`Failed to change local network discovery: ${viewError(err)}`);
    }
  };

  // Status, then a refresh every 5 s while the network runs.
  useEffect(() => {
    const s = useNetworkStore.getState();
    void s.checkStatus();
    const timer = setInterval(() => {
      const now = useNetworkStore.getState();
      if (!now.isRunning) return;
      void now.refreshPeers();
      void now.refreshStats();
      void now.refreshAddresses();
      void now.refreshShareableAddresses();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [isRunning]);

  // "Detecting..." turns "Unable to detect" after 30 s of running unknown.
  useEffect(() => {
    setNatExpired(false);
    if (!isRunning || stats.natStatus !== 'unknown') return;
    const timer = setTimeout(() => setNatExpired(true), NAT_HINT_MS);
    return () => clearTimeout(timer);
  }, [isRunning, stats.natStatus]);

  // The contact link once the relay is connected.
  useEffect(() => {
    if (!(relayStatus === 'connected' && isRunning)) {
      setContactLink(null);
      return;
    }
    let current = true;
    networkApi
      .getShareableContactString()
      .then((link) => current && setContactLink(typeof link === 'string' ? link : null))
      .catch((err) => {
        console.warn('Could not get shareable contact string:', err);
        if (current) setContactLink(null);
      });
    return () => {
      current = false;
    };
  }, [relayStatus, isRunning]);

  // A relay dial that never answers ends after 30 s.
  useEffect(() => {
    if (relayStatus !== 'connecting') return;
    const timer = setTimeout(() => {
      if (useNetworkStore.getState().relayStatus !== 'connecting') return;
      useNetworkStore.getState().setRelayStatus('disconnected');
      toast.error('Relay connection timed out. The relay may be unreachable.');
    }, RELAY_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [relayStatus]);

  const onRelayConnect = async () => {
    const text = relayField.trim();
    const problem = relayAddressProblem(text);
    setRelayMessage(problem);
    if (problem) return;
    setRelayBusy(true);
    try {
      await net.connectToRelay(text);
      toast.success('Connecting to relay...');
      setRelayField('');
    } catch (err) {
      if (mounted.current) setRelayMessage(relayDialFailure(err));
    } finally {
      if (mounted.current) setRelayBusy(false);
    }
  };

  const onPublicRelays = async () => {
    setRelayBusy(true);
    try {
      await net.connectToPublicRelays();
      toast.success('Connecting to Ostrel relay...');
    } catch (err) {
      toast.error(`Failed to connect to public relays: ${viewError(err)}`);
    } finally {
      if (mounted.current) setRelayBusy(false);
    }
  };

  const onAddContact = async () => {
    const input = classifyContactInput(contactField);
    if (input.kind === 'empty') return void toast.error('Please enter an address');
    if (input.kind === 'invalid') return void toast.error('Invalid address format. Use a ostrel:// link or multiaddress with /p2p/');
    setAdding(true);
    try {
      if (input.kind === 'link') {
        await networkApi.addContactFromString(input.text);
        toast.success('Contact added successfully!');
        void useContactsStore.getState().refreshContacts();
      } else {
        await net.connectToPeer(input.text);
        toast.success('Connection initiated!');
      }
      setContactField('');
    } catch (err) {
      toast.error(`Failed: ${viewError(err)}`);
    } finally {
      if (mounted.current) setAdding(false);
    }
  };

  const onDial = async (addresses: string[]) => {
    if (!addresses?.length) return void toast.error('No address available for this peer');
    try {
      await net.connectToPeer(addresses[0]);
      toast.success('Connecting...');
    } catch (err) {
      toast.error(`Failed: ${viewError(err)}`);
    }
  };

  const onRequestIdentity = async (peerId: string, name: string) => {
    try {
      await contactsApi.requestPeerIdentity(peerId);
      toast.success(`Requesting identity from ${name}...`);
    } catch (err) {
      toast.error(`Failed to add contact: ${viewError(err)}`);
    }
  };

  const onRemove = async (peerId: string, displayName: string) => {
    try {
      await contactsApi.removeContact(peerId);
      await useContactsStore.getState().refreshContacts();
      toast.success(`Removed ${displayName} from contacts`);
    } catch (err) {
      toast.error(`Failed to remove contact: ${viewError(err)}`);
    }
  };

  const relays = relayPeerIds(stats.relayAddresses);
  const invite = inviteLink(inviteBase, contactLink);
  const { discovered, connected } = filterPeers(connectedPeers, contacts, search);
  const shownContacts = filterContacts(contacts, search);
  const contactNames = new Map(contacts.map((c) => [c.peerId, c.displayName]));
  const fallback = fallbackAddress(shareableAddresses, stats.relayAddresses);
  const relayConnected = relayStatus === 'connected' && stats.relayAddresses.length > 0;
  const nat = {
    unknown: { word: natExpired ? 'Unable to detect' : 'Detecting...', tone: 'bg-surface-1', dot: 'bg-fg-tertiary' },
    public: { word: 'Public', tone: 'bg-success/10 text-success-text', dot: 'bg-success' },
    private: { word: 'Relayed', tone: 'bg-warning/10 text-warning-text', dot: 'bg-warning' },
  }[stats.natStatus as 'unknown' | 'public' | 'private'] ?? { word: 'Behind NAT', tone: 'bg-surface-1', dot: 'bg-fg-tertiary' };

  const tabs: { id: Tab; label: string; Icon: ComponentType<IconProps>; count: number }[] = [
    { id: 'discovered', label: 'Discovered', Icon: SearchIcon, count: discovered.length },
    { id: 'connected', label: 'Connected', Icon: UsersIcon, count: connected.length },
    { id: 'contacts', label: 'Contacts', Icon: UserIcon, count: contacts.length },
  ];

  return (
    <div className="mx-auto max-w-4xl space-y-5 p-6">
      <header className="flex items-center justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold text-fg">Network</h1>
          <p className="text-sm text-fg-secondary">Manage connections, relays, and peers</p>
        </div>
        <button
          type="button"
          disabled={isLoading || !unlocked || !linked}
          onClick={() => void (isRunning ? net.stopNetwork() : net.startNetwork())}
          className={`flex items-center gap-2 rounded-xl px-4 py-2 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50 ${
            isRunning && !isLoading ? 'bg-error/15 text-error-text hover:bg-error/25' : 'brand-gradient text-white'
          }`}
        >
          {isLoading ? (
            <>
              <Spinner /> ...
            </>
          ) : isRunning ? (
            <>
              <CloseIcon size={18} /> Stop Network
            </>
          ) : (
            <>
              <GlobeIcon size={18} /> Start Network
            </>
          )}
        </button>
      </header>

      {error && (
        <div role="alert" className="flex items-center gap-2 rounded-xl border border-error/20 bg-error/10 px-4 py-3 text-sm text-error-text">
          <CloseIcon size={18} />
          {error}
        </div>
      )}

      {isRunning && (
        <section aria-label="Statistics" className="grid grid-cols-2 gap-3 sm:grid-cols-5">
          <Tile label="Peers">
            <span data-testid="peers-count">{peopleConnected(connectedPeers, stats.relayAddresses).length}</span>
          </Tile>
          <Tile label="Uptime">{formatUptime(stats.uptimeSeconds)}</Tile>
          <Tile label="Received">{formatBytes(stats.totalBytesIn)}</Tile>
          <Tile label="Sent">{formatBytes(stats.totalBytesOut)}</Tile>
          <Tile label="NAT Status" tone={nat.tone}>
            <span className="flex items-center gap-2 text-base" data-testid="nat-status">
              <span className={`h-2 w-2 rounded-full ${nat.dot}`} />
              {nat.word}
            </span>
          </Tile>
        </section>
      )}

      <Section id="relay" title="Ostrel Relay">
        {relayConnected ? (
          <>
            <AddressBox
              tone="success"
              title="Connected to Ostrel Relay"
              text={stats.relayAddresses[0]}
              copyLabel="Relay address copied!"
              copyName="Copy relay address"
            />
            <p className="mt-2 text-xs text-fg-secondary">Peers anywhere on the internet can reach you through this relay.</p>
          </>
        ) : (
          <div className="space-y-3">
            {relayStatus === 'connecting' && (
              <div className="flex items-center gap-2 rounded-xl border border-warning/20 bg-warning/10 p-3 text-sm text-warning-text" role="status">
                <Spinner /> Connecting to relay...
              </div>
            )}
            <button
              type="button"
              disabled={!isRunning || relayBusy}
              onClick={onPublicRelays}
              className="brand-gradient flex w-full items-center justify-center gap-2 rounded-xl px-4 py-2.5 text-sm font-medium text-white disabled:cursor-not-allowed disabled:opacity-50"
            >
              <GlobeIcon size={18} /> Connect to Ostrel Relay
            </button>
            {!isRunning && (
              <p className="text-xs text-warning-text">{linked ? 'Start the network first to connect to a relay.' : 'Ostrel cannot be reached right now.'}</p>
            )}
          </div>
        )}
        <div className="mt-3 flex gap-2">
          <input
            aria-label="Relay address"
            className={field}
            placeholder="/ip4/YOUR_IP/tcp/4001/p2p/PEER_ID"
            value={relayField}
            disabled={!isRunning || relayBusy}
            aria-invalid={relayMessage ? true : undefined}
            aria-describedby={relayMessage ? 'relay-error' : undefined}
            onChange={(e) => {
              setRelayField(e.target.value);
              setRelayMessage(null);
            }}
            onKeyDown={(e) => e.key === 'Enter' && relayField.trim() && void onRelayConnect()}
          />
          <button
            type="button"
            disabled={!isRunning || relayBusy || !relayField.trim()}
            onClick={onRelayConnect}
            className="rounded-lg bg-primary px-4 text-sm font-medium text-white disabled:cursor-not-allowed disabled:opacity-50"
          >
            Connect
          </button>
        </div>
        {relayMessage && (
          <p id="relay-error" role="alert" className="mt-2 break-words text-sm text-error-text">
            {relayMessage}
          </p>
        )}
        <div className="mt-4 space-y-3 border-t border-subtle pt-4">
          <div className="flex items-center justify-between gap-4">
            <div>
              <p className="text-sm font-medium text-fg">Auto-connect on startup</p>
              <p className="text-xs text-fg-secondary">Automatically connect to the network when app starts</p>
            </div>
            <ToggleSwitch on={autoStartNetwork} onChange={setAutoStartNetwork} label="Auto-connect on startup" />
          </div>
          <div className="flex items-center justify-between gap-4">
            <div>
              <p className="text-sm font-medium text-fg">Local network discovery</p>
              <p className="text-xs text-fg-secondary">Find other Ostrel users on your local network</p>
            </div>
            <ToggleSwitch on={localDiscovery} onChange={(on) => void onDiscovery(on)} label="Local network discovery" disabled={!discoveryRead || !linked} />
          </div>
        </div>
      </Section>

      {isRunning && (
        <Section id="address" title="Your Address">
          {contactLink ? (
            <>
              <AddressBox
                tone="success"
                text={contactLink}
                copyLabel="Contact link copied! Share this with your contact."
                copyName="Copy contact link"
                testId="contact-link"
              />
              {invite && (
                <button
                  type="button"
                  onClick={() =>
                    void navigator.clipboard.writeText(invite).then(
                      () => toast.success('Link copied! Share it with your friends.'),
                      () => toast.error('Could not copy to the clipboard'),
                    )
                  }
                  className="mt-2 flex items-center gap-2 rounded-lg bg-primary/10 px-3 py-1.5 text-sm font-medium text-primary-text hover:bg-primary/20"
                >
                  <ShareIcon size={16} /> Share My Contact Link
                </button>
              )}
              <p className="mt-2 text-xs text-fg-secondary">
                Copy this link and send it to the person you want to connect with. They can paste it below to instantly add you.
              </p>
            </>
          ) : fallback ? (
            <>
              <AddressBox tone="warning" text={fallback} copyLabel="Address copied (legacy format)" copyName="Copy address" />
              <p className="mt-2 text-xs text-fg-secondary">Generating shareable contact link...</p>
            </>
          ) : (
            <p className="rounded-xl bg-surface-1 p-3 text-sm text-fg-secondary">
              {relayStatus === 'connecting'
                ? 'Waiting for relay connection to generate your address...'
                : 'Connect to the Ostrel relay to get your shareable address.'}
            </p>
          )}
        </Section>
      )}

      {isRunning && (
        <Section id="add" title="Add a Contact">
          <div className="flex gap-2">
            <input
              aria-label="Contact link or address"
              className={field}
              placeholder="Paste a ostrel:// link here"
              value={contactField}
              disabled={adding}
              onChange={(e) => setContactField(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && contactField.trim() && void onAddContact()}
            />
            <button
              type="button"
              disabled={adding || !contactField.trim()}
              onClick={onAddContact}
              className="shrink-0 rounded-lg bg-primary px-4 text-sm font-medium text-white disabled:cursor-not-allowed disabled:opacity-50"
            >
              {adding ? 'Adding...' : 'Add Contact'}
            </button>
          </div>
          <div className="mt-3 rounded-xl bg-surface-1 p-3 text-xs text-fg-secondary">
            <p className="mb-1 font-medium text-fg">How to connect with someone:</p>
            <ol className="list-decimal space-y-0.5 pl-4">
              <li>Both users start their network (auto-connects to relay)</li>
              <li>
                Copy your <code className="rounded bg-surface-2 px-1">ostrel://</code> link from above and send it to your contact
              </li>
              <li>Ask your contact to send you their link</li>
              <li>Paste their link here and click Add - they&apos;ll be instantly added as a contact!</li>
            </ol>
          </div>
        </Section>
      )}

      <section className={card} aria-label="Peers">
        <div className="mb-3 flex flex-wrap items-center gap-2">
          <div role="tablist" aria-label="Peer lists" className="flex gap-1">
            {tabs.map(({ id, label, Icon, count }) => (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={tab === id}
                onClick={() => setTab(id)}
                className={`flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm ${tab === id ? 'brand-tint text-primary-text' : 'text-fg-secondary hover:bg-surface-1'}`}
              >
                <Icon size={16} />
                {label}
                {count > 0 && <span className="rounded-full bg-primary/15 px-1.5 text-xs text-primary-text">{count}</span>}
              </button>
            ))}
          </div>
          <label className="relative ml-auto min-w-48 flex-1 sm:max-w-64">
            <span className="sr-only">Search peers and contacts</span>
            <SearchIcon size={16} className="absolute left-2.5 top-1/2 -translate-y-1/2 text-fg-secondary" />
            <input
              className="w-full rounded-lg border border-border bg-bg-primary py-1.5 pl-8 pr-3 text-sm text-fg placeholder:text-fg-secondary focus:border-primary focus:outline-none"
              placeholder="Search..."
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
        </div>
        <div role="tabpanel">
          {!isRunning ? (
            <Empty Icon={GlobeIcon} title="Network is offline" text="Start the network to discover peers" />
          ) : tab === 'discovered' ? (
            discovered.length === 0 ? (
              <EmptyList list="discovered" searching={search !== ''} />
            ) : (
              <ul>
                {discovered.map((p) => (
                  <PeerRow
                    key={p.peerId}
                    peerId={p.peerId}
                    displayName={contactNames.get(p.peerId)}
                    connected={false}
                    action="connect"
                    onAction={() => void onDial(p.addresses)}
                  />
                ))}
              </ul>
            )
          ) : tab === 'connected' ? (
            connected.length === 0 ? (
              <EmptyList list="connected" searching={search !== ''} />
            ) : (
              <ul>
                {connected.map((p) => {
                  const name = contactNames.get(p.peerId);
                  if (relays.has(p.peerId) && !name) return <PeerRow key={p.peerId} peerId={p.peerId} connected relay />;
                  return (
                    <PeerRow
                      key={p.peerId}
                      peerId={p.peerId}
                      displayName={name}
                      connected
                      action={name ? 'message' : 'add'}
                      onAction={() =>
                        name
                          ? navigate(`/chat?peer=${encodeURIComponent(p.peerId)}`)
                          : void onRequestIdentity(p.peerId, peerPseudonym(p.peerId))
                      }
                    />
                  );
                })}
              </ul>
            )
          ) : !contactsLoaded && contactsError ? (
            <div className="flex flex-col items-center gap-2 py-10 text-center" role="alert">
              <p className="text-sm text-error-text">{contactsError}</p>
              <button
                type="button"
                onClick={() => void useContactsStore.getState().refreshContacts()}
                className="rounded-lg bg-surface-2 px-3 py-1.5 text-sm font-medium text-fg"
              >
                Retry
              </button>
            </div>
          ) : shownContacts.length === 0 ? (
            <EmptyList list="contacts" searching={search !== ''} />
          ) : (
            <ul>
              {shownContacts.map((c) => (
                <li key={c.peerId} className="flex items-center gap-3 rounded-xl p-3 hover:bg-surface-1">
                  <PeerAvatar peerId={c.peerId} name={c.displayName} avatarHash={c.avatarHash ?? null} className="h-10 w-10 text-sm" />
                  <div className="min-w-0 flex-1">
                    <p className="truncate text-sm font-medium text-fg" title={c.displayName}>
                      {c.displayName}
                    </p>
                    <p className="font-mono text-xs text-fg-secondary" title={c.peerId}>
                      {shortId(c.peerId, 12, 6)}
                    </p>
                    {c.bio && (
                      <p className="truncate text-xs text-fg-secondary" title={c.bio}>
                        {c.bio}
                      </p>
                    )}
                  </div>
                  <button
                    type="button"
                    title="Remove contact"
                    aria-label={`Remove ${c.displayName}`}
                    onClick={() => void onRemove(c.peerId, c.displayName)}
                    className="rounded-lg p-2 text-error-text hover:bg-error/10"
                  >
                    <TrashIcon size={18} />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </section>

      <section className={card}>
        <button type="button" aria-expanded={advanced} onClick={() => setAdvanced((a) => !a)} className="flex w-full items-center gap-2 font-semibold text-fg">
          {advanced ? <ChevronDownIcon size={18} /> : <ChevronRightIcon size={18} />}
          Advanced
        </button>
        {advanced && (
          <div className="mt-4">
            <ServerTemplatesPanel />
          </div>
        )}
      </section>
    </div>
  );
}
