import { beforeEach, describe, expect, it, vi } from 'vitest';

const answers: Record<string, unknown> = {};
vi.mock('../src/api/bridge', () => ({
  invoke: vi.fn(async (cmd: string) => {
    const a = answers[cmd];
    return typeof a === 'function' ? a() : a;
  }),
  listen: vi.fn(async () => () => undefined),
}));
const toasts: string[] = [];
vi.mock('react-hot-toast', () => ({
  default: Object.assign((m: string) => toasts.push(`plain:${m}`), {
    success: (m: string) => toasts.push(`success:${m}`),
    error: (m: string) => toasts.push(`error:${m}`),
  }),
}));
const copied: string[] = [];
let clipboardWorks = true;
vi.stubGlobal('navigator', {
  clipboard: {
    writeText: async (t: string) => {
      if (!clipboardWorks) throw new Error('denied');
      copied.push(t);
    },
  },
});

const { saveTemplate } = await import('../src/features/network/components/ServerTemplatesPanel');

beforeEach(() => {
  toasts.length = 0;
  copied.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

describe('saving a template', () => {
  it.each([
    { saved: true, clipboard: true, toast: 'success:Relay template saved to /home/u/Downloads/x.yaml', copied: [] },
    { saved: false, clipboard: true, toast: 'success:Relay template copied to clipboard! Paste it into a .yaml file.', copied: ['body'] },
    { saved: false, clipboard: false, toast: 'error:Save failed: Failed to write file to /d/x.yaml: Not a directory', copied: [] },
  ])('saved $saved, clipboard $clipboard', async ({ saved, clipboard, toast, copied: expected }) => {
    answers.save_to_downloads = saved
      ? '/home/u/Downloads/x.yaml'
      : () => {
          throw 'Failed to write file to /d/x.yaml: Not a directory';
        };
    clipboardWorks = clipboard;
    await saveTemplate('x.yaml', 'body', 'Relay template');
    expect(toasts).toEqual([toast]);
    expect(copied).toEqual(expected);
  });
});
