// A least-recently-used map bounded by the bytes of its values; an evicted
// value is handed to `evict` (which revokes an object address).
export class ByteCache<V> {
  private readonly entries = new Map<string, { value: V; bytes: number }>();
  private total = 0;

  constructor(
    private readonly limit: number,
    private readonly evict: (value: V) => void = () => undefined,
  ) {}

  get size(): number {
    return this.entries.size;
  }

  get bytes(): number {
    return this.total;
  }

  // The value, now the most recently used.
  get(key: string): V | undefined {
    const e = this.entries.get(key);
    if (!e) return undefined;
    this.entries.delete(key);
    this.entries.set(key, e);
    return e.value;
  }

  // Stores the value; older ones leave until the total fits. A value larger
  // than the whole limit is not kept (and is handed to `evict` at once).
  set(key: string, value: V, bytes: number): void {
    this.delete(key);
    if (bytes > this.limit) {
      this.evict(value);
      return;
    }
    this.entries.set(key, { value, bytes });
    this.total += bytes;
    for (const [k, e] of this.entries) {
      if (this.total <= this.limit) break;
      this.entries.delete(k);
      this.total -= e.bytes;
      this.evict(e.value);
    }
  }

  delete(key: string): void {
    const e = this.entries.get(key);
    if (!e) return;
    this.entries.delete(key);
    this.total -= e.bytes;
    this.evict(e.value);
  }
}
