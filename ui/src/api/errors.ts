// The backend's error object for a failed command.
export interface ErrorResponse {
  code: string;
  message: string;
  details?: string;
  recovery?: string;
}

const UNKNOWN = 'An unknown error occurred';

// The text shown to the user for any rejected value.
export function getErrorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null) {
    const record = error as Record<string, unknown>;
    if (typeof record.message === 'string') return record.message;
    if (typeof record.error === 'string') return record.error;
    try {
      const text = JSON.stringify(error);
      if (text !== undefined && text !== '{}') return text;
    } catch {
      // not serialisable: fall through
    }
  }
  return UNKNOWN;
}
