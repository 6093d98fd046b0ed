import { useNetworkStore } from '../stores/networkStore';
import { useSettingsStore } from '../stores/settingsStore';

// Starts the network after an unlock when the auto-start setting is on, then
// asks for the public relays and dials the saved bootstrap nodes. Failures
// reach the console only.
export async function autoStartNetwork(): Promise<void> {
  const network = useNetworkStore.getState();
  await network.checkStatus();
  if (!useSettingsStore.getState().autoStartNetwork || useNetworkStore.getState().isRunning) return;

  console.log('[Ostrel] Auto-starting network...');
  await network.startNetwork();
  console.log('[Ostrel] Auto-connecting to public relays...');
  try {
    await network.connectToPublicRelays();
    console.log('[Ostrel] Connected to public relays');
  } catch (err) {
    console.error('[Ostrel] Failed to connect to public relays:', err);
  }
  const nodes = useSettingsStore.getState().bootstrapNodes;
  if (nodes.length === 0) return;
  console.log('[Ostrel] Connecting to saved bootstrap nodes...');
  for (const address of nodes) {
    try {
      await network.addBootstrapNode(address);
      console.log(`[Ostrel] Connected to bootstrap node: ${address}`);
    } catch (err) {
      console.error(`[Ostrel] Failed to connect to bootstrap node: ${address}`, err);
    }
  }
}
