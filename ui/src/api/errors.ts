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

// Codes whose fixed sentence says nothing of the cause; their details do.
const DETAILED = new Set(['VALIDATION_ERROR', 'NETWORK_ERROR', 'INVALID_DATA', 'NOT_FOUND', 'PERMISSION_DENIED', 'CRYPTO_ERROR']);
const KIND_PREFIX = /^(Validation error|Network error|Invalid data|Not found|Permission denied|Cryptography error): /;

// The text of a failure with its cause: for a refusal whose fixed sentence
// is generic, the backend's details without their kind prefix ("Invalid
// address: ..."); otherwise what getErrorMessage gives.
export function errorDetail(error: unknown): string {
  if (typeof error === 'object' && error !== null) {
    const { code, details } = error as Record<string, unknown>;
    if (typeof code === 'string' && DETAILED.has(code) && typeof details === 'string' && details) {
      return details.replace(KIND_PREFIX, '');
    }
  }
  return getErrorMessage(error);
}
