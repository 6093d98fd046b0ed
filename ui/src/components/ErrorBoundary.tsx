import { Component, type ErrorInfo, type ReactNode } from 'react';

import { WarningIcon } from './icons';

interface State {
  error: Error | null;
  failed: boolean;
}

// Contains a failure while drawing: the card with "Try Again" and "Reload App".
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : null, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('[Ostrel] Uncaught error:', error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="flex min-h-screen items-center justify-center bg-bg-primary p-6">
        <div role="alert" className="w-full max-w-md rounded-2xl border border-subtle bg-elevated p-8 text-center shadow-xl">
          <div className="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-full bg-red-100">
            <WarningIcon size={28} className="text-red-600" />
          </div>
          <h1 className="text-xl font-semibold text-fg">Something went wrong</h1>
          <p className="mt-1 text-sm text-fg-secondary">An unexpected error occurred</p>
          {this.state.error && (
            <pre className="mt-4 max-h-32 overflow-auto rounded-lg bg-surface-1 p-3 text-left font-mono text-xs text-fg-secondary">
              {this.state.error.message}
            </pre>
          )}
          <div className="mt-6 flex gap-3">
            <button
              type="button"
              className="flex-1 rounded-lg bg-surface-2 px-4 py-2 text-sm font-medium text-fg"
              onClick={() => this.setState({ error: null, failed: false })}
            >
              Try Again
            </button>
            <button
              type="button"
              className="flex-1 rounded-lg bg-primary px-4 py-2 text-sm font-medium text-white"
              onClick={() => window.location.reload()}
            >
              Reload App
            </button>
          </div>
        </div>
      </div>
    );
  }
}
