import { describe, expect, it } from 'vitest';

import { backupFileName, readBackupText } from '../src/lib/backup';
import { deletionProblem, passphraseChangeFailure, passphraseChangeProblem } from '../src/features/settings/lib/security';

describe('passphrase change checks', () => {
  it.each<[string, [string, string, string], string | null]>([
    ['all empty', ['', '', ''], 'All fields are required'],
    ['one empty', ['old words', 'new words!', ''], 'All fields are required'],
    ['mismatch before length', ['old words', 'short', 'shorter'], 'New passphrases do not match'],
    ['seven characters', ['old words', '1234567', '1234567'], 'Passphrase must be at least 8 characters'],
    ['eight UTF-16 units (4 emoji)', ['old words', '😀😀😀😀', '😀😀😀😀'], null],
    ['fine', ['old words', 'new words!', 'new words!'], null],
  ])('%s', (_, [current, next, confirmation], problem) => {
    expect(passphraseChangeProblem(current, next, confirmation)).toBe(problem);
  });
});

describe('a failed passphrase change', () => {
  it.each<[string, unknown, string]>([
    ['wrong current passphrase', { code: 'IDENTITY_INVALID_PASSPHRASE', message: 'Invalid passphrase', details: 'Identity error: Invalid passphrase' }, 'Failed to change passphrase: the current passphrase is wrong'],
    ['hint holds the new one', { code: 'VALIDATION_ERROR', message: 'Invalid input', details: 'Validation error: Your passphrase hint contains the new passphrase: change the hint first' }, 'Failed to change passphrase: Your passphrase hint contains the new passphrase: change the hint first'],
    ['locked', { code: 'IDENTITY_LOCKED', message: 'Identity is locked' }, 'Failed to change passphrase: Identity is locked'],
  ])('%s', (_, err, text) => {
    expect(passphraseChangeFailure(err)).toBe(text);
  });
});

describe('deletion checks', () => {
  it.each<[string, string, string | null]>([
    ['delete', 'pass', 'Please type DELETE to confirm'],
    [' DELETE', 'pass', 'Please type DELETE to confirm'],
    ['DELETE', '', 'Passphrase is required'],
    ['DELETE', 'pass', null],
  ])('%j with passphrase %j', (confirmation, passphrase, problem) => {
    expect(deletionProblem(confirmation, passphrase)).toBe(problem);
  });
});

describe('backup file', () => {
  it('is named after the display name and the UTC date', () => {
    const at = new Date('2025-03-05T23:59:59.000Z');
    expect(backupFileName('River  Stone', at)).toBe('ostrel-backup-river-stone-2025-03-05.json');
    expect(backupFileName('Ünï\tCode/x', at)).toBe('ostrel-backup-ünï-code/x-2025-03-05.json');
  });

  it.each<[string, string, string | null]>([
    ['not JSON', '{"type":', 'Failed to parse backup file'],
    ['empty file', '', 'Failed to parse backup file'],
    ['JSON null', 'null', 'Invalid backup file format'],
    ['an array', '["ostrel-identity-backup"]', 'Invalid backup file format'],
    ['no type', '{"version":1}', 'Invalid backup file format'],
    ['another type', '{"type":"something-else"}', 'Invalid backup file format'],
    ['a backup', '{"type":"ostrel-identity-backup","peerId":"12D3"}', null],
  ])('%s', (_, text, problem) => {
    const read = readBackupText(text);
    if (problem) expect(read).toEqual({ problem });
    else expect(read).toEqual({ backup: { type: 'ostrel-identity-backup', peerId: '12D3' } });
  });
});
