import { BrandRow, GateFrame } from './GateCard';

// The page cannot use the program: its token was refused (the program was
// restarted with another one) or it has none. It shows nothing else.
export function NewAddressScreen({ noToken }: { noToken: boolean }) {
  return (
    <GateFrame>
      <BrandRow />
      <h1 className="mb-3 text-2xl font-bold text-fg">{noToken ? 'Open the address Ostrel printed' : 'Ostrel has a new address'}</h1>
      <p className="text-sm text-fg-secondary">
        {noToken
          ? 'This page was opened without the access key that Ostrel’s address carries. Open the address it printed when it started.'
          : 'Ostrel was restarted with a new address. Open the address it printed when it started.'}
      </p>
      <p className="mt-3 text-sm text-fg-secondary">
        The address is also kept as <code className="font-mono text-fg">url</code> in <code className="font-mono text-fg">bridge.json</code> in
        Ostrel’s data folder.
      </p>
    </GateFrame>
  );
}
