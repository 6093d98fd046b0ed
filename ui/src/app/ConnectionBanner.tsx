import { useEffect, useState } from 'react';

import { getConnectionState, LOST_TEXT, onConnectionState, programAnswers, type ConnectionState } from '../api/bridge';

export function useConnectionState(): ConnectionState {
  const [state, setState] = useState(getConnectionState());
  useEffect(() => onConnectionState(setState), []);
  return state;
}

type Check = 'idle' | 'checking' | 'unreachable';

// Shown while the link to the backend is down, in a row of its own above
// the screen, so it covers nothing. The page keeps trying by itself; "Try
// again" reloads only once the program answers, so the tab never lands on
// the browser's error page. Keyed by the state, so a new state starts unchecked.
export function ConnectionBanner({ state }: { state: ConnectionState }) {
  const [check, setCheck] = useState<Check>('idle');
  if (state === 'connected') return null;
  const tryAgain = async () => {
    setCheck('checking');
    if (await programAnswers()) window.location.reload();
    else setCheck('unreachable');
  };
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
          <span>
            {LOST_TEXT}.{' '}
            {check === 'unreachable' ? 'Ostrel is still not answering; this page keeps trying.' : 'This page keeps trying to reach it.'}
          </span>
          <button
            type="button"
            disabled={check === 'checking'}
            onClick={() => void tryAgain()}
            className="rounded-md bg-white/20 px-3 py-1 hover:bg-white/30 disabled:opacity-70"
          >
            {check === 'checking' ? 'Checking...' : 'Try again'}
          </button>
        </>
      )}
    </div>
  );
}
