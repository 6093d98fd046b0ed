// Records as the backend's commands return them (camelCase keys).

export interface IdentityInfo {
  peerId: string;
  publicKey: string;
  x25519Public: string;
  displayName: string;
  avatarHash: string | null;
  bio: string | null;
  passphraseHint: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface AccountInfo {
  id: string;
  displayName: string;
  avatarHash: string | null;
  bio: string | null;
  peerId: string;
  createdAt: number;
  lastAccessedAt: number | null;
  dataPath: string;
}

export type NatStatus = 'unknown' | 'public' | 'private' | 'behind_nat';

export interface NetworkStats {
  connectedPeers: number;
  totalBytesIn: number;
  totalBytesOut: number;
  uptimeSeconds: number;
  natStatus: NatStatus;
  relayAddresses: string[];
  externalAddresses: string[];
}

export interface PeerInfo {
  peerId: string;
  addresses: string[];
  protocolVersion: string | null;
  agentVersion: string | null;
  isConnected: boolean;
  lastSeen: number | null;
}

export interface Contact {
  peerId: string;
  displayName: string;
  bio?: string | null;
  avatarHash?: string | null;
  id?: number;
  isBlocked?: boolean;
  trustLevel?: string;
  lastSeenAt?: number | null;
  addedAt?: number;
}

// The answer of open_account and open_new_profile.
export interface OpenAccountResult {
  restarting: boolean;
  account?: AccountInfo;
  profile?: string;
}

// The answer of restore_identity_backup.
export interface RestoreResult {
  identity: IdentityInfo;
  restarting: boolean;
}
