import { describe, expect, it } from 'vitest';

import { hintHoldsPassphrase } from './passphraseHint';

describe('hintHoldsPassphrase', () => {
  it.each([
    ['my correct horse battery', 'correct horse battery', true],
    ['CorrectHorse  Battery!', 'correct horse battery', true],
    ['the horse that is correct', 'correct horse battery', false],
    ['', 'correct horse battery', false],
    ['anything', '   ', false],
  ])('hint %j with passphrase %j: %s', (hint, passphrase, want) => expect(hintHoldsPassphrase(hint, passphrase)).toBe(want));
});
