import { useEffect, useState } from 'react';

import { getConnectionState, LOST_TEXT, onConnectionState, type ConnectionState } from '../api/bridge';

export function useConnectionState(): ConnectionState {
  const [state, setState] = useState(getConnectionState());
  useEffect(() => onConnectionState(setState), []);
  return state;
}

// Shown while the link to the backend is down, in a row of its own above
// the screen, so it covers nothing.
export function ConnectionBanner({ state }: { state: ConnectionState }) {
  if (state === 'connected') return null;
  return (
    <div
      role="alert"
      className="relative flex shrink-0 items-center justify-center gap-3 bg-error px-4 py-2 text-sm font-medium text-white shadow-lg"
      style={{ zIndex: 'var(--z-toast)' }}
    >
      {state === 'reconnecting' ? (
        <span>Reconnecting to Ostrel...</span>
      ) : (
        <>
          <span>{LOST_TEXT}</span>
          <button type="button" onClick={() => window.location.reload()} className="rounded-md bg-white/20 px-3 py-1 hover:bg-white/30">
            Reload
          </button>
        </>
      )}
    </div>
  );
}
