import type { MouseEvent } from 'react';
import toast from 'react-hot-toast';

import { getErrorMessage, systemApi } from '../../../api';
import { CheckCircleIcon, DownloadIcon, ServerStackIcon } from '../../../components/icons';
import { openExternal } from '../../../components/LinkPreviewCard';
import communityTemplate from '../../../templates/ostrel-community-relay-cloudformation.yaml?raw';
import relayTemplate from '../../../templates/ostrel-relay-cloudformation.yaml?raw';

const CREATE_STACK_URL = 'https://console.aws.amazon.com/cloudformation/home#/stacks/create/template';
const MANAGE_STACKS_URL = 'https://console.aws.amazon.com/cloudformation/home#/stacks?filteringText=ostrel&filteringStatus=active';

// Saves a template to Downloads; when that fails, copies it instead.
export async function saveTemplate(filename: string, content: string, label: string): Promise<void> {
  try {
    const path = await systemApi.saveToDownloads(filename, content);
    toast.success(`${label} saved to ${path}`);
    return;
  } catch (saveError) {
    console.error('Saving the template through the application backend failed:', saveError);
    try {
      await navigator.clipboard.writeText(content);
      toast.success(`${label} copied to clipboard! Paste it into a .yaml file.`);
    } catch {
      toast.error(`Save failed: ${getErrorMessage(saveError)}`);
    }
  }
}

function ExternalLink({ href, className, children }: { href: string; className?: string; children: string }) {
  const open = (e: MouseEvent) => {
    e.preventDefault();
    void openExternal(href);
  };
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" onClick={open} className={`underline ${className ?? 'text-primary-text'}`}>
      {children}
    </a>
  );
}

// Two deployment templates for a relay of the user's own.
export function ServerTemplatesPanel() {
  const box = 'space-y-3 rounded-xl border p-4';
  return (
    <div className="space-y-4 text-sm" data-testid="server-templates">
      <div className="flex items-start gap-3">
        <ServerStackIcon size={28} className="shrink-0 text-primary-text" />
        <div>
          <h3 className="font-semibold text-fg">Deploy Your Own Server</h3>
          <p className="text-fg-secondary">Choose between a lightweight relay or a full community server. Both are free tier eligible!</p>
        </div>
      </div>
      <div className={`${box} border-subtle`}>
        <div className="flex items-center gap-2">
          <h4 className="font-semibold text-fg">Option A: Relay Server (Free)</h4>
          <span className="rounded-full bg-success/15 px-2 py-0.5 text-xs font-medium text-success-text">Lightweight</span>
        </div>
        <p className="text-fg-secondary">A lightweight relay for NAT traversal. Lets peers behind firewalls connect to each other. No storage required.</p>
        <button
          type="button"
          onClick={() => void saveTemplate('ostrel-relay-cloudformation.yaml', relayTemplate, 'Relay template')}
          className="inline-flex items-center gap-2 rounded-lg px-4 py-2 font-medium text-black"
          style={{ background: 'linear-gradient(135deg, #FF9900, #FF6600)' }}
        >
          <DownloadIcon size={16} /> Download Relay Template
        </button>
      </div>
      <div className={`${box} border-primary/40`}>
        <div className="flex items-center gap-2">
          <h4 className="font-semibold text-fg">Option B: Community Relay</h4>
          <span className="rounded-full bg-primary/15 px-2 py-0.5 text-xs font-medium text-primary-text">Full Featured</span>
        </div>
        <p className="text-fg-secondary">A full community server with boards and posts. Peers can join, post, and discuss. Requires minimal storage.</p>
        <button
          type="button"
          onClick={() => void saveTemplate('ostrel-community-relay-cloudformation.yaml', communityTemplate, 'Community template')}
          className="inline-flex items-center gap-2 rounded-lg px-4 py-2 font-medium text-white"
          style={{ background: 'linear-gradient(135deg, hsl(var(--ostrel-primary-dark)), hsl(var(--ostrel-accent)))' }}
        >
          <DownloadIcon size={16} /> Download Community Template
        </button>
        <p className="text-xs text-fg-secondary">
          You can customize the <code className="rounded bg-surface-2 px-1">CommunityName</code> parameter during CloudFormation setup.
        </p>
      </div>
      <div className="space-y-2">
        <p className="font-medium text-fg">Deployment steps (same for both):</p>
        <ol className="list-decimal space-y-1 pl-5 text-fg-secondary">
          <li>Download the template above</li>
          <li>
            Open <ExternalLink href={CREATE_STACK_URL}>AWS CloudFormation</ExternalLink>, select &quot;Upload a template file&quot;, choose the
            downloaded file
          </li>
          <li>
            Set the stack name (e.g. &quot;ostrel-relay&quot;); fill in the relay key parameter&apos;s name, that key&apos;s peer ID (the set-up stops on any other), the binary&apos;s
            address and its SHA-256, which have no defaults; keep the other defaults, check the IAM box, click Submit
          </li>
          <li>
            Wait ~2 min, then copy the RelayAddress output into the Relay address field of the Ostrel Relay panel above and press Connect
          </li>
        </ol>
      </div>
      <div className="flex items-start gap-2 rounded-xl bg-success/10 p-3 text-fg">
        <CheckCircleIcon size={18} className="mt-0.5 shrink-0 text-success-text" />
        <p>
          <strong>Free for 12 months!</strong> AWS Free Tier includes 750 hours/month of t2.micro. After: ~$9-12/month.
        </p>
      </div>
      <p className="text-fg-secondary">
        Need to delete your relay? Remove all resources to stop charges.{' '}
        <ExternalLink href={MANAGE_STACKS_URL} className="text-error-text">
          Manage Stacks
        </ExternalLink>
      </p>
    </div>
  );
}
