// Runs the calling benchmark script again under taskset on BENCH_CPUS
// (default 2-7) unless it already runs there; the programs it starts inherit
// the cores. Returns the cores once pinned.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

export function pinToBenchCpus(scriptUrl) {
  const cpus = process.env.BENCH_CPUS ?? '2-7';
  if (process.env.OSTREL_BENCH_PINNED === cpus) return cpus;
  const args = ['-c', cpus, process.execPath, ...process.execArgv, fileURLToPath(scriptUrl)];
  const run = spawnSync('taskset', args, { stdio: 'inherit', env: { ...process.env, OSTREL_BENCH_PINNED: cpus } });
  if (run.error) throw run.error;
  process.exit(run.status ?? 1);
}
