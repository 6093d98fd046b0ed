import { useId, type InputHTMLAttributes, type Ref } from 'react';

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string;
  error?: string;
  ref?: Ref<HTMLInputElement>;
}

// A full-width text input with an optional label above and error below.
export function Input({ label, error, id, className = '', ref, ...rest }: InputProps) {
  const own = useId();
  const inputId = id ?? own;
  const errorId = `${inputId}-error`;
  return (
    <div className="w-full">
      {label && (
        <label htmlFor={inputId} className="mb-1.5 block text-sm font-medium text-fg">
          {label}
        </label>
      )}
      <input
        id={inputId}
        ref={ref}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? errorId : undefined}
        className={`w-full rounded-lg border bg-bg-primary px-3 py-2.5 text-sm text-fg placeholder:text-fg-secondary focus:outline-none focus:ring-2 focus:ring-primary ${
          error ? 'border-error' : 'border-border'
        } ${className}`}
        {...rest}
      />
      {error && (
        <p id={errorId} className="mt-1 text-sm text-error-text">
          {error}
        </p>
      )}
    </div>
  );
}
