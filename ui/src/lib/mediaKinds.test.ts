import { describe, expect, it } from 'vitest';

import { kindPending, mimeKind, rowKind } from './mediaKinds';

describe('media kinds', () => {
  it('a row draws only the kind it names, and waits while it names none yet', () => {
    const cases: [string, string, ReturnType<typeof rowKind>, boolean][] = [
      ['image', 'image/png', 'image', false],
      ['video', 'video/webm', 'video', false],
      ['audio', 'audio/wav', 'audio', false],
      ['', '', null, true],
      ['', 'application/octet-stream', null, false],
      ['Image', 'image/png', null, false],
      ['document', 'application/pdf', null, false],
    ];
    for (const [mediaType, mimeType, kind, pending] of cases) {
      expect(rowKind(mediaType)).toBe(kind);
      expect(kindPending({ mediaType, mimeType })).toBe(pending);
    }
  });

  it('a MIME type names its kind by its top-level type', () => {
    expect(mimeKind('video/mp4')).toBe('video');
    expect(mimeKind('audio/mpeg')).toBe('audio');
    expect(mimeKind('image/webp')).toBe('image');
    expect(mimeKind('application/octet-stream')).toBeNull();
    expect(mimeKind('')).toBeNull();
  });
});
