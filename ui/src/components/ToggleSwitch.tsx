// An on/off switch; a click reports the opposite value.
export function ToggleSwitch({
  on,
  onChange,
  label,
  disabled,
}: {
  on: boolean;
  onChange(v: boolean): void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative h-6 w-12 shrink-0 rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${
        on ? 'bg-primary' : 'bg-surface-2'
      }`}
    >
      <span
        className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all ${on ? 'left-[calc(100%-1.375rem)]' : 'left-0.5'}`}
      />
    </button>
  );
}
