// Sizes and durations as the network view shows them.

export function formatBytes(n: number | null | undefined): string {
  if (typeof n !== 'number' || !n || Number.isNaN(n)) return '0 B';
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export function formatUptime(n: number | null | undefined): string {
  if (typeof n !== 'number' || !n || Number.isNaN(n)) return '0s';
  const h = Math.floor(n / 3600);
  const m = Math.floor((n % 3600) / 60);
  const s = Math.floor(n % 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}
