import { useState } from 'react';
import toast from 'react-hot-toast';

import { getErrorMessage } from '../../../api';
import { updaterFacility } from '../../../api/updater';
import { Spinner } from '../../../components/Button';
import { CheckCircleIcon, CheckIcon, DownloadIcon, RefreshIcon } from '../../../components/icons';
import { checkAndInstallUpdate, checkForUpdates, failureText, type Progress, type UpdateCheckResult } from '../../../lib/updateFlow';

const card = 'rounded-2xl border border-subtle bg-elevated p-5';

function releaseDate(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleDateString();
}

function ProgressBar({ progress }: { progress: Progress }) {
  const known = progress.total > 0;
  return (
    <div className="mt-3">
      <div
        role="progressbar"
        aria-label="Download progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={known ? progress.percent : undefined}
        className="relative h-2 overflow-hidden rounded-full bg-surface-2"
      >
        {known ? (
          <div className="brand-gradient h-full rounded-full transition-[width]" style={{ width: `${progress.percent}%` }} />
        ) : (
          <div className="brand-gradient absolute top-0 h-full animate-loading-bar rounded-full" />
        )}
      </div>
      <p className="mt-1 text-xs text-fg-secondary">{known ? `Downloading... ${progress.percent}%` : 'Downloading...'}</p>
    </div>
  );
}

export function UpdatesCards({ version }: { version: string | null }) {
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  const [error, setError] = useState('');
  const [progress, setProgress] = useState<Progress | null>(null);

  const onCheck = async () => {
    setChecking(true);
    setError('');
    setResult(null);
    try {
      const r = await checkForUpdates(updaterFacility);
      setResult(r);
      toast.success(r.available ? `Update available: v${r.version}` : 'You are running the latest version!');
    } catch (err) {
      const text = failureText('Failed to check for updates', getErrorMessage(err));
      setError(text);
      toast.error(text);
    } finally {
      setChecking(false);
    }
  };

  const onInstall = async () => {
    setInstalling(true);
    setError('');
    try {
      await checkAndInstallUpdate(updaterFacility, setProgress);
    } catch (err) {
      const text = failureText('Failed to install update', getErrorMessage(err));
      setError(text);
      toast.error(text);
    } finally {
      setInstalling(false);
      setProgress(null);
    }
  };

  return (
    <div className="space-y-4">
      <div className={card}>
        <p className="font-medium text-fg">Current Version</p>
        <p className="mt-2 font-mono text-3xl font-bold text-primary-text" data-testid="version">
          {version ? `v${version}` : '...'}
        </p>
        <p className="text-sm text-fg-secondary">Installed on this device</p>
      </div>
      <div className={card}>
        <p className="font-medium text-fg">Check for Updates</p>
        <p className="mb-4 text-sm text-fg-secondary">Updates come from the update source this installation is set up with, and are verified before use</p>
        {error && (
          <div role="alert" className="mb-4 rounded-lg border border-error/20 bg-error/10 p-3 text-sm text-error-text">
            {error}
          </div>
        )}
        {result?.available && (
          <div className="mb-4 rounded-lg bg-success/10 p-3" data-testid="update-result">
            <p className="flex items-center gap-2 font-medium text-success-text">
              <CheckCircleIcon size={20} />
              Update Available!
            </p>
            <p className="mt-1 text-sm text-fg">
              Version <span className="font-mono">v{result.version}</span>
            </p>
            {result.date && <p className="text-sm text-fg-secondary">Released: {releaseDate(result.date)}</p>}
            {result.body && (
              <div className="mt-2 rounded-lg bg-surface-1 p-3">
                <p className="text-xs font-medium text-fg">Release Notes:</p>
                <p className="whitespace-pre-wrap break-words text-sm text-fg-secondary">{result.body}</p>
              </div>
            )}
          </div>
        )}
        {result && !result.available && (
          <div className="mb-4 flex items-center gap-2 rounded-lg bg-surface-1 p-3 text-sm text-fg" data-testid="update-result">
            <CheckIcon size={18} className="text-success-text" />
            You&apos;re running the latest version
          </div>
        )}
        <div className="flex flex-wrap gap-3">
          <button
            type="button"
            disabled={checking}
            onClick={() => void onCheck()}
            className="flex items-center gap-2 rounded-lg bg-surface-2 px-4 py-2 text-sm font-medium text-fg disabled:opacity-60"
          >
            {checking ? <Spinner /> : <RefreshIcon size={18} />}
            {checking ? 'Checking...' : 'Check for Updates'}
          </button>
          {result?.available && (
            <button
              type="button"
              disabled={installing}
              onClick={() => void onInstall()}
              className="brand-gradient flex items-center gap-2 rounded-lg px-4 py-2 text-sm font-medium text-white disabled:opacity-60"
            >
              {installing ? <Spinner /> : <DownloadIcon size={18} />}
              {installing ? 'Installing...' : 'Install Update'}
            </button>
          )}
        </div>
        {installing && progress && <ProgressBar progress={progress} />}
      </div>
      <div className={card}>
        <p className="font-medium text-fg">About Ostrel</p>
        <p className="text-sm text-fg-secondary">A decentralized, peer-to-peer social platform built with privacy in mind.</p>
      </div>
    </div>
  );
}
