import { Avatar } from '../../../components/Avatar';
import { CheckIcon, PlusIcon } from '../../../components/icons';
import { getAvatarGradient, getInitials, shortId } from '../../../lib/names';
import { peerPseudonym } from '../../../lib/pseudonym';

export function PeerRow({
  peerId,
  displayName,
  connected,
  actionLabel,
  actionStyle,
  onAction,
}: {
  peerId: string;
  displayName?: string;
  connected: boolean;
  actionLabel: string;
  actionStyle: 'success' | 'primary';
  onAction(): void;
}) {
  const name = displayName || peerPseudonym(peerId);
  return (
    <li className="flex items-center gap-3 rounded-xl p-3 hover:bg-surface-1">
      <Avatar name={name} initials={getInitials(name)} gradient={getAvatarGradient(peerId)} className="h-10 w-10 text-sm" />
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-medium text-fg" title={name}>
          {name}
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
      <button
        type="button"
        title={actionLabel}
        onClick={onAction}
        className={`flex shrink-0 items-center gap-1.5 rounded-lg px-3 py-1.5 text-xs font-medium ${
          actionStyle === 'success' ? 'bg-success/15 text-success-text hover:bg-success/25' : 'brand-gradient text-white'
        }`}
      >
        {actionStyle === 'success' ? <PlusIcon size={14} /> : <CheckIcon size={14} />}
        {actionLabel}
      </button>
    </li>
  );
}
