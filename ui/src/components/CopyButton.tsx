import toast from 'react-hot-toast';

import { CopyIcon } from './icons';

// Copies a text and says so once the clipboard took it.
export function CopyButton({ text, label, name = 'Copy' }: { text: string; label?: string; name?: string }) {
  const onCopy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      toast.success(label ?? 'Copied!');
    } catch {
      toast.error('Could not copy to the clipboard');
    }
  };
  return (
    <button type="button" title="Copy" aria-label={name} onClick={onCopy} className="shrink-0 rounded-lg p-1.5 text-fg-secondary hover:bg-surface-2 hover:text-fg">
      <CopyIcon size={16} />
    </button>
  );
}
