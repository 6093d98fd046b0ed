import type { AccountInfo } from '../../api/types';
import { Avatar } from '../../components/Avatar';
import { Button } from '../../components/Button';
import { BrandRow, GateFrame } from '../../components/GateCard';
import { UserPlusIcon } from '../../components/icons';
import { useAccountsStore } from '../../stores/accountsStore';

// Several accounts on this machine: pick one or create another.
export function AccountChooserView({ onSelect, onCreate }: { onSelect(a: AccountInfo): void; onCreate(): void }) {
  const accounts = useAccountsStore((s) => s.accounts);
  return (
    <GateFrame>
      <BrandRow />
      <h1 className="text-2xl font-bold text-fg">Choose Account</h1>
      <p className="mb-4 text-sm text-fg-secondary">
        {accounts.length} account{accounts.length === 1 ? '' : 's'} available
      </p>
      <ul className="mb-4 max-h-80 space-y-2 overflow-y-auto">
        {accounts.map((a) => (
          <li key={a.id}>
            <button
              type="button"
              onClick={() => onSelect(a)}
              className="flex w-full items-center gap-3 rounded-xl border border-subtle bg-surface-1 p-3 text-left hover:border-primary"
            >
              <Avatar name={a.displayName} className="h-10 w-10 text-sm" />
              <span className="min-w-0">
                <span className="block truncate text-sm font-semibold text-fg" title={a.displayName}>
                  {a.displayName}
                </span>
                <span className="block font-mono text-xs text-fg-secondary">{a.peerId.slice(0, 12)}...</span>
              </span>
            </button>
          </li>
        ))}
      </ul>
      <Button variant="secondary" className="w-full" onClick={onCreate}>
        <UserPlusIcon size={18} />
        Create New Account
      </Button>
    </GateFrame>
  );
}
