// The page's logger: "[Ostrel] {time} [{LEVEL}] [{module}] {message}" on the
// console method of the same level. Only warnings and errors are written.
export interface Logger {
  debug(message: string, data?: unknown): void;
  info(message: string, data?: unknown): void;
  warn(message: string, data?: unknown): void;
  error(message: string, data?: unknown): void;
}

type Level = 'warn' | 'error';

function write(level: Level, module: string, message: string, args: unknown[]): void {
  const line = `[Ostrel] ${new Date().toISOString()} [${level.toUpperCase()}] [${module}] ${message}`;
  if (args.length > 0) console[level](line, args[0]);
  else console[level](line);
}

export function createLogger(module: string): Logger {
  return {
    debug: () => undefined,
    info: () => undefined,
    warn: (message, ...data) => write('warn', module, message, data),
    error: (message, ...data) => write('error', module, message, data),
  };
}
