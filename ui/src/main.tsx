import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { HashRouter } from 'react-router';

import './styles/index.css';
import './api/bridge';
import { applyStoredAppearance } from './stores/settingsStore';
import { App } from './app/App';
import { ErrorBoundary } from './components/ErrorBoundary';
import { Toasts } from './components/Toasts';

// Theme, accent and font size are in force before the first screen is drawn.
applyStoredAppearance();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary>
      <HashRouter>
        <App />
        <Toasts />
      </HashRouter>
    </ErrorBoundary>
  </StrictMode>,
);
