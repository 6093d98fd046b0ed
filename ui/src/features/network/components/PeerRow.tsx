import { Avatar } from '../../../components/Avatar';
import { ChatIcon, CheckIcon, PlusIcon } from '../../../components/icons';
import { getInitials, shortId } from '../../../lib/names';
import { peerPseudonym } from '../../../lib/pseudonym';

export type PeerAction = 'connect' | 'message' | 'add';

const actionLabels: Record<PeerAction, string> = { connect: 'Connect', message: 'Message', add: 'Add Contact' };
const actionIcons = { connect: CheckIcon, message: ChatIcon, add: PlusIcon };

// One peer: a relay reads "Relay" and has no action.
export function PeerRow({
  peerId,
  displayName,
  connected,
  relay = false,
  action,
  onAction,
}: {
  peerId: string;
  displayName?: string;
  connected: boolean;
  relay?: boolean;
  action?: PeerAction;
  onAction?(): void;
}) {
  const name = relay ? 'Relay' : displayName || peerPseudonym(peerId);
  const Icon = action ? actionIcons[action] : null;
  return (
    <li className="flex items-center gap-3 rounded-xl p-3 hover:bg-surface-1" data-testid="peer-row">
      <Avatar peerId={peerId} name={name} initials={relay ? 'R' : getInitials(name)} className="h-10 w-10 text-sm" />
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-medium text-fg" title={name}>
          {name}
          {relay && <span className="ml-2 rounded-full bg-surface-2 px-2 py-0.5 text-xs font-normal text-fg-secondary">Not a person</span>}
        </p>
        <p className="font-mono text-xs text-fg-secondary" title={peerId}>
          {shortId(peerId, 12, 6)}
        </p>
        {connected && (
          <p className="flex items-center gap-1.5 text-xs text-success-text">
            <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-success" />
            Connected
          </p>
        )}
      </div>
      {action && Icon && onAction && (
        <button
          type="button"
          title={actionLabels[action]}
          onClick={onAction}
          className={`flex shrink-0 items-center gap-1.5 rounded-lg px-3 py-1.5 text-xs font-medium ${
            action === 'connect' ? 'brand-gradient text-white' : 'bg-success/15 text-success-text hover:bg-success/25'
          }`}
        >
          <Icon size={14} />
          {actionLabels[action]}
        </button>
      )}
    </li>
  );
}
