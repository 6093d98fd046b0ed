import { useState } from 'react';

import { EyeIcon, EyeSlashIcon } from './icons';

// A passphrase input with a button that shows or hides what was typed.
export function PasswordField({
  placeholder,
  value,
  onChange,
  autoComplete = 'off',
}: {
  placeholder: string;
  value: string;
  onChange(value: string): void;
  autoComplete?: string;
}) {
  const [shown, setShown] = useState(false);
  return (
    <div className="relative">
      <input
        type={shown ? 'text' : 'password'}
        aria-label={placeholder}
        placeholder={placeholder}
        value={value}
        autoComplete={autoComplete}
        onChange={(e) => onChange(e.target.value)}
        className="w-full rounded-lg border border-subtle bg-surface-1 py-2.5 pl-3 pr-11 text-sm text-fg placeholder:text-fg-secondary focus:border-primary focus:outline-none"
      />
      <button
        type="button"
        aria-label={shown ? `Hide ${placeholder.toLowerCase()}` : `Show ${placeholder.toLowerCase()}`}
        onClick={() => setShown((s) => !s)}
        className="absolute right-1.5 top-1/2 -translate-y-1/2 rounded-md p-1.5 text-fg-secondary hover:text-fg"
      >
        {shown ? <EyeSlashIcon size={18} /> : <EyeIcon size={18} />}
      </button>
    </div>
  );
}
