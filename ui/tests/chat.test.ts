import { beforeEach, describe, expect, it, vi } from 'vitest';

// Local storage with a stored archive list, read when the store is created.
const storage = new Map<string, string>([
  ['ostrel-messaging', JSON.stringify({ state: { archivedConversations: ['peerZ', 7, 'peerY'] }, version: 0 })],
]);
vi.stubGlobal('localStorage', {
  getItem: (k: string) => storage.get(k) ?? null,
  setItem: (k: string, v: string) => void storage.set(k, v),
  removeItem: (k: string) => void storage.delete(k),
});

// The backend as a table of answers; a function answer may throw.
const answers: Record<string, unknown> = {};
const sent: { cmd: string; args: unknown }[] = [];
vi.mock('../src/api/bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: unknown) => {
    sent.push({ cmd, args });
    const a = answers[cmd];
    if (typeof a === 'function') return a(args);
    return a ?? null;
  }),
  listen: vi.fn(async () => () => undefined),
}));

const { useMessagingStore, initialMessaging } = await import('../src/features/chat/store/messagingStore');
const { useContactsStore } = await import('../src/stores/contactsStore');
const { parseContactString } = await import('../src/lib/contactString');
const { extractUrls, firstUrl, displayHost, createPreviewCache } = await import('../src/lib/linkPreview');
const emoji = await import('../src/lib/emoji');

const fail = (message: string) => () => {
  throw { code: 'X', message };
};
const msg = (id: string, content = id) => ({
  messageId: id, conversationId: 'c', senderPeerId: 'p', recipientPeerId: 'me', content, contentType: 'text',
  replyToMessageId: null, sentAt: 1, lamportClock: 1, deliveredAt: null, readAt: null, status: 'delivered', isOutgoing: false, editedAt: null,
});
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  for (const k of Object.keys(answers)) delete answers[k];
  sent.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

describe('messaging store', () => {
  it('reads the stored archive list, keeping only peer ids, and writes it back on every change', () => {
    expect(useMessagingStore.getState().archivedConversations).toEqual(['peerZ', 'peerY']);
    const s = useMessagingStore.getState();
    s.archiveConversation('peerA');
    s.archiveConversation('peerA');
    expect(useMessagingStore.getState().archivedConversations).toEqual(['peerZ', 'peerY', 'peerA', 'peerA']);
    s.unarchiveConversation('peerA');
    expect(s.isArchived('peerA')).toBe(false);
    useMessagingStore.setState({ activeConversation: 'x' });
    expect(JSON.parse(storage.get('ostrel-messaging')!)).toEqual({ state: { archivedConversations: ['peerZ', 'peerY'] }, version: 0 });
  });

  it('loads pages of 100 for a peer, replacing the list; a failed load keeps it and records the text', async () => {
    useMessagingStore.setState({ ...initialMessaging });
    answers.get_messages = () => [msg('m1'), msg('m2')];
    await useMessagingStore.getState().loadMessages('peerA');
    expect(sent[0]).toEqual({ cmd: 'get_messages', args: { peerId: 'peerA', limit: 100 } });
    expect(useMessagingStore.getState().messages.peerA.map((m) => m.messageId)).toEqual(['m1', 'm2']);
    answers.get_messages = fail('No chat permission with this peer');
    await useMessagingStore.getState().loadMessages('peerA');
    expect(useMessagingStore.getState()).toMatchObject({ error: 'No chat permission with this peer', isLoading: false });
    expect(useMessagingStore.getState().messages.peerA).toHaveLength(2);
  });

  it('a send appends a local outgoing record, creating the list, and reloads the conversations', async () => {
    useMessagingStore.setState({ ...initialMessaging });
    answers.send_message = () => ({ messageId: 'n1', conversationId: 'c1', sentAt: 42 });
    answers.get_conversations = () => [{ conversationId: 'c1', peerId: 'peerB', lastMessageAt: 42, unreadCount: 0 }];
    await useMessagingStore.getState().sendMessage('peerB', 'hello');
    await settle();
    expect(sent[0]).toEqual({ cmd: 'send_message', args: { peerId: 'peerB', content: 'hello', contentType: 'text' } });
    expect(useMessagingStore.getState().messages.peerB).toEqual([
      expect.objectContaining({ messageId: 'n1', recipientPeerId: 'peerB', content: 'hello', status: 'sent', isOutgoing: true, senderPeerId: '' }),
    ]);
    expect(useMessagingStore.getState().conversations).toHaveLength(1);
  });

  it('a send answered after a reload already brought its message leaves one record of it', async () => {
    useMessagingStore.setState({ ...initialMessaging, messages: { peerB: [msg('m1')] } });
    const stored = { ...msg('n1', 'hello'), isOutgoing: true, status: 'pending' };
    answers.get_messages = () => [msg('m1'), stored];
    answers.send_message = async () => {
      await useMessagingStore.getState().loadMessages('peerB');
      return { messageId: 'n1', conversationId: 'c', sentAt: 1 };
    };
    await useMessagingStore.getState().sendMessage('peerB', 'hello');
    expect(useMessagingStore.getState().messages.peerB.map((m) => m.messageId)).toEqual(['m1', 'n1']);
  });

  it('failed actions hand the failure on and leave the state as it was', async () => {
    const before = { ...initialMessaging, messages: { peerA: [msg('m1')] }, selectedConversationId: 'real-peerA' };
    useMessagingStore.setState(before);
    for (const cmd of ['send_message', 'edit_message', 'clear_conversation_history', 'delete_conversation']) answers[cmd] = fail('refused');
    const s = useMessagingStore.getState();
    await expect(s.sendMessage('peerA', 'x')).rejects.toMatchObject({ message: 'refused' });
    await expect(s.editMessage('m1', 'y', 'peerA')).rejects.toMatchObject({ message: 'refused' });
    await expect(s.clearConversationHistory('peerA')).rejects.toMatchObject({ message: 'refused' });
    await expect(s.deleteConversation('peerA')).rejects.toMatchObject({ message: 'refused' });
    expect(useMessagingStore.getState()).toMatchObject({ messages: before.messages, selectedConversationId: 'real-peerA' });
  });

  it('deleting the open conversation clears the selection and the archive entry; clearing history keeps them', async () => {
    const open = { ...initialMessaging, messages: { peerA: [msg('m1')], peerB: [msg('m2')] }, selectedConversationId: 'real-peerA', activeConversation: 'peerA', archivedConversations: ['peerA', 'peerB'] };
    useMessagingStore.setState(open);
    await useMessagingStore.getState().clearConversationHistory('peerA');
    expect(useMessagingStore.getState()).toMatchObject({ selectedConversationId: 'real-peerA', activeConversation: 'peerA', archivedConversations: ['peerA', 'peerB'] });
    expect(useMessagingStore.getState().messages.peerA).toBeUndefined();
    useMessagingStore.setState(open);
    await useMessagingStore.getState().deleteConversation('peerA');
    expect(useMessagingStore.getState()).toMatchObject({ selectedConversationId: null, activeConversation: null, archivedConversations: ['peerB'] });
    expect(Object.keys(useMessagingStore.getState().messages)).toEqual(['peerB']);
  });

  it('an edit changes the one message of a loaded list and nothing for a list never loaded', async () => {
    useMessagingStore.setState({ ...initialMessaging, messages: { peerA: [msg('m1'), msg('m2')] } });
    await useMessagingStore.getState().editMessage('m2', 'fixed', 'peerA');
    await useMessagingStore.getState().editMessage('m1', 'other', 'peerC');
    const list = useMessagingStore.getState().messages.peerA;
    expect(list[0]).toMatchObject({ content: 'm1', editedAt: null });
    expect(list[1]).toMatchObject({ content: 'fixed' });
    expect(list[1].editedAt).toBe(Math.floor(list[1].editedAt!));
    expect(useMessagingStore.getState().messages.peerC).toBeUndefined();
  });
});

describe('contacts store', () => {
  it('loads active contacts; a failed load keeps the list and records the text', async () => {
    answers.get_active_contacts = () => [{ peerId: 'p1', displayName: 'Ada' }];
    await useContactsStore.getState().loadContacts();
    expect(useContactsStore.getState()).toMatchObject({ contacts: [{ peerId: 'p1' }], isLoading: false, error: null });
    answers.get_active_contacts = fail('Identity is locked');
    await useContactsStore.getState().loadContacts();
    expect(useContactsStore.getState()).toMatchObject({ contacts: [{ peerId: 'p1' }], isLoading: false, error: 'Identity is locked' });
  });
});

const b64url = (bytes: Uint8Array) =>
  btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const link = (bundle: unknown, prefix = 'ostrel://') =>
  prefix + b64url(new TextEncoder().encode(typeof bundle === 'string' ? bundle : JSON.stringify(bundle)));

describe('contact string preview', () => {
  it.each([
    ['plain', link({ multiaddr: '/ip4/1.2.3.4/tcp/1/p2p/12D3A', displayName: 'Ada', bio: 'hi' }), { peerId: '12D3A', displayName: 'Ada', bio: 'hi' }],
    ['null bio', link({ multiaddr: '/p2p/Q', displayName: 'Zoë 李', bio: null }), { peerId: 'Q', displayName: 'Zoë 李' }],
    ['relayed address names the person', link({ multiaddr: '/ip4/1.1.1.1/tcp/4/p2p/RELAY/p2p-circuit/p2p/PERSON' }), { peerId: 'PERSON' }],
    ['no prefix', link({ multiaddr: '/p2p/Q' }, ''), { peerId: 'Q' }],
    ['not base64', 'ostrel://***', null],
    ['not json', link('hello'), null],
    ['no multiaddr', link({ displayName: 'Ada' }), null],
    ['json but not an object', link('42'), null],
    ['invalid utf-8', 'ostrel://' + b64url(new Uint8Array([0xff, 0xfe, 0x7b])), null],
  ])('%s', (_name, text, expected) => {
    expect(parseContactString(text)).toEqual(expected);
  });
});

describe('web addresses', () => {
  it.each([
    ['See https://example.com/a.', ['https://example.com/a']],
    ['(at http://x.org/p) and HTTPS://Y.ORG/q?!', ['http://x.org/p', 'HTTPS://Y.ORG/q']],
    ['"https://a.b/c",next <https://d.e>', ['https://a.b/c', 'https://d.e']],
    ['ftp://no.pe and https:// alone', []],
  ])('%s', (text, urls) => {
    expect(extractUrls(text)).toEqual(urls);
    expect(firstUrl(text)).toBe(urls[0] ?? null);
  });

  it('shows the host without www., or the text when it is no address', () => {
    expect(displayHost('https://www.example.com/x')).toBe('example.com');
    expect(displayHost('not a url')).toBe('not a url');
  });

  it('asks once per address, joins a running lookup and keeps failures', async () => {
    const calls: string[] = [];
    const cache = createPreviewCache(async (url) => {
      calls.push(url);
      if (url.endsWith('404')) throw { message: 'HTTP 404' };
      return { url, title: 'T', description: null, image_url: null, site_name: null };
    });
    const [a, b] = await Promise.all([cache.lookup('https://a/x'), cache.lookup('https://a/x')]);
    expect(a).toBe(b);
    expect(await cache.lookup('https://a/404')).toBe('error');
    expect(await cache.lookup('https://a/404')).toBe('error');
    expect(cache.peek('https://a/x')).toMatchObject({ title: 'T' });
    expect(calls).toEqual(['https://a/x', 'https://a/404']);
  });
});

describe('emoji tones and recents', () => {
  it.each([
    ['👍', 5, '👍🏿'],
    ['✌️', 1, '✌️🏻'],
    ['👌', 3, '👌'],
    ['👍', 0, '👍'],
    ['👍', 9, '👍'],
  ])('%s with tone %i', (e, tone, out) => {
    expect(emoji.applySkinTone(e, tone)).toBe(out);
  });

  it('keeps 32 recents, newest first without repeats, and reads bad stored values as defaults', () => {
    storage.delete(emoji.RECENT_KEY);
    for (let i = 0; i < 40; i++) emoji.addRecentEmoji(String(i));
    const list = emoji.addRecentEmoji('35');
    expect(list).toHaveLength(32);
    expect(list.slice(0, 3)).toEqual(['35', '39', '38']);
    expect(emoji.readRecentEmojis()).toEqual(list);
    storage.set(emoji.RECENT_KEY, '{"a":1}');
    expect(emoji.readRecentEmojis()).toEqual([]);
    for (const [stored, tone] of [['3x', 3], ['6', 0], ['-1', 0], ['', 0]] as const) {
      storage.set(emoji.TONE_KEY, stored);
      expect(emoji.readSkinTone()).toBe(tone);
    }
    emoji.writeSkinTone(4);
    expect(emoji.readSkinTone()).toBe(4);
  });
});

const { mergeNewest, compareMessages } = await import('../src/features/chat/store/messagingStore');
const { parseMessageContent, hasMediaMarker, formatFileSize, attachmentRefusal, resolvableMedia, deliveryMark } = await import('../src/lib/messageContent');
const { avatarHash, getAvatarGradient, formatShortAge } = await import('../src/lib/names');
const { buildEntries, filterEntries } = await import('../src/features/chat/lib/chatEntries');

describe('message history', () => {
  const at = (id: string, sentAt: number) => ({ ...msg(id), sentAt });
  it('a reload merges the newest page by id and keeps older pages', () => {
    const current = [at('a', 1), at('b', 2), at('c', 3), { ...at('local', 4), status: 'sent' }];
    const page = [at('b', 2), { ...at('c', 3), content: 'edited' }, at('d', 5)];
    expect(mergeNewest(current, page).map((m) => `${m.messageId}:${m.content}`)).toEqual(['a:a', 'b:b', 'c:edited', 'd:d']);
    expect(mergeNewest(undefined, page)).toBe(page);
  });

  it('messages of one second read by the sender\'s clock, then id, however they arrived', async () => {
    const burst = (id: string, lamportClock: number) => ({ ...at(id, 7), lamportClock });
    // Stored on the receiver in arrival order; the sender wrote k1 first.
    const arrived = [burst('k3', 3), burst('k1', 1), burst('k2b', 2), burst('k2', 2)];
    expect([...arrived].sort(compareMessages).map((m) => m.messageId)).toEqual(['k1', 'k2', 'k2b', 'k3']);
    const page = [burst('k1', 1), burst('k2', 2), burst('k2b', 2), burst('k3', 3), burst('k4', 4)];
    expect(mergeNewest([at('a', 1), burst('k3', 3)], page).map((m) => m.messageId)).toEqual(['a', 'k1', 'k2', 'k2b', 'k3', 'k4']);
    // An older page that ends inside the second merges into place.
    useMessagingStore.setState({ ...initialMessaging, messages: { p: [burst('k3', 3), burst('k4', 4)] } });
    answers.get_messages = () => [at('a', 1), burst('k2', 2), burst('k1', 1)];
    await useMessagingStore.getState().loadOlderMessages('p');
    expect(useMessagingStore.getState().messages.p.map((m) => m.messageId)).toEqual(['a', 'k1', 'k2', 'k3', 'k4']);
  });

  it('older pages are asked before the oldest loaded message and put in front', async () => {
    useMessagingStore.setState({ ...initialMessaging, messages: { p: [at('m5', 500)] } });
    answers.get_messages = () => Array.from({ length: 100 }, (_, i) => at(`o${i}`, i));
    expect(await useMessagingStore.getState().loadOlderMessages('p')).toBe(true);
    expect(sent[0].args).toEqual({ peerId: 'p', limit: 100, beforeTimestamp: 500, beforeId: 'm5' });
    const list = useMessagingStore.getState().messages.p;
    expect(list).toHaveLength(101);
    expect(list[100].messageId).toBe('m5');
    answers.get_messages = () => [at('o0', 0)];
    expect(await useMessagingStore.getState().loadOlderMessages('p')).toBe(false);
    expect(useMessagingStore.getState().messages.p).toHaveLength(101);
  });
});

describe('message content', () => {
  const h = 'a'.repeat(64);
  it.each([
    ['word\n[media:' + h + ':image/png]', [{ kind: 'text', text: 'word' }, { kind: 'media', reference: h, mime: 'image/png' }]],
    ['a [media:x:video/mp4] b [media:y:z:image/gif] c', [
      { kind: 'text', text: 'a' }, { kind: 'media', reference: 'x', mime: 'video/mp4' }, { kind: 'text', text: 'b' },
      { kind: 'media', reference: 'y:z', mime: 'image/gif' }, { kind: 'text', text: 'c' }]],
    ['[media:nocolon]', [{ kind: 'text', text: '[media:nocolon]' }]],
    ['<img src=x onerror=alert(1)>', [{ kind: 'text', text: '<img src=x onerror=alert(1)>' }]],
    ['   ', []],
  ])('%j', (text, parts) => {
    expect(parseMessageContent(text)).toEqual(parts);
    expect(hasMediaMarker(text)).toBe(parts.some((p) => p.kind === 'media'));
  });

  it('only stored hashes of accepted types resolve; page addresses from peers stay text', () => {
    expect(resolvableMedia({ kind: 'media', reference: h, mime: 'image/png' })).toBe(true);
    expect(resolvableMedia({ kind: 'media', reference: 'data:image/png;base64,AAAA', mime: 'image/png' })).toBe(false);
    expect(resolvableMedia({ kind: 'media', reference: h, mime: 'text/html' })).toBe(false);
    expect(resolvableMedia({ kind: 'media', reference: h.toUpperCase(), mime: 'image/png' })).toBe(false);
  });

  it('attachments: six types up to 10 MiB inclusive', () => {
    expect(attachmentRefusal({ type: 'image/webp', size: 10485760 })).toBeNull();
    expect(attachmentRefusal({ type: 'image/png', size: 10485761 })).toBe('File is too large (10.0 MB). Maximum size is 10 MB.');
    expect(attachmentRefusal({ type: 'image/bmp', size: 10 })).toMatch(/^Unsupported file type/);
    expect([1023, 1024, 12 * 1048576].map(formatFileSize)).toEqual(['1023 B', '1.0 KB', '12.0 MB']);
  });

  it.each([
    [{ status: 'sending', deliveredAt: null, readAt: null }, 'Sending…'],
    [{ status: 'pending', deliveredAt: null, readAt: null }, 'Pending'],
    [{ status: 'sent', deliveredAt: null, readAt: null }, 'Pending'],
    [{ status: 'delivered', deliveredAt: 5, readAt: null }, 'Delivered'],
    [{ status: 'read', deliveredAt: 5, readAt: 6 }, 'Read'],
  ])('mark %j', (m, mark) => expect(deliveryMark(m)).toBe(mark));
});

describe('chat list', () => {
  // The hash as described: the shifted value wraps to 32 bits, the sum does not.
  const reference = (text: string) => {
    let h = 0n;
    for (const u of Array.from({ length: text.length }, (_, i) => BigInt(text.charCodeAt(i)))) {
      const s = BigInt.asIntN(32, BigInt.asIntN(32, h) << 5n);
      h = u + (s - h);
    }
    return h;
  };
  it.each(['', 'x', '12D3KooWGzh8sQ5n4wM3hK7Yp1v9bLxWcXf2gS6tTqEuUaRrNnDd', 'ü漢字😀'.repeat(9)])('avatar hash of %j', (id) => {
    expect(BigInt(avatarHash(id))).toBe(reference(id));
    const idx = Number((reference(id) < 0n ? -reference(id) : reference(id)) % 8n);
    expect(getAvatarGradient(id)).toMatch(/^linear-gradient\(135deg, hsl\(/);
    expect(getAvatarGradient(id)).toBe(getAvatarGradient(id));
    expect(idx).toBeGreaterThanOrEqual(0);
  });

  it.each([
    [-5000, 'now'], [59999, 'now'], [60000, '1m'], [3599999, '59m'], [3600000, '1h'], [86399999, '23h'], [86400000, '1d'],
  ])('age %i ms', (elapsed, text) => expect(formatShortAge(1e12 - elapsed, 1e12)).toBe(text));

  it('one entry per active contact; conversations of others are left out; filters by name in any case', () => {
    const photo = 'f'.repeat(64);
    const contacts = [
      { peerId: 'pa', displayName: 'Ada', addedAt: 10, avatarHash: '../x' },
      { peerId: 'pb', displayName: 'Bob Adams', addedAt: 20, avatarHash: photo },
    ];
    const conversations = [
      { conversationId: 'c1', peerId: 'pb', lastMessageAt: 99, unreadCount: 2 },
      { conversationId: 'c2', peerId: 'blocked', lastMessageAt: 100, unreadCount: 5 },
    ];
    const entries = buildEntries(contacts, conversations);
    expect(entries).toEqual([
      { id: 'real-pa', peerId: 'pa', name: 'Ada', hasConversation: false, lastMessage: 'Start a conversation', timestamp: 10000, unread: 0, avatarHash: null },
      { id: 'real-pb', peerId: 'pb', name: 'Bob Adams', hasConversation: true, lastMessage: 'Tap to view messages', timestamp: 99000, unread: 2, avatarHash: photo },
    ]);
    const none = () => false;
    expect(filterEntries(entries, 'ADA', false, none).map((e) => e.peerId)).toEqual(['pa', 'pb']);
    expect(filterEntries(entries, 'pa', false, none)).toEqual([]);
    expect(filterEntries(entries, '', true, (p) => p === 'pb').map((e) => e.peerId)).toEqual(['pb']);
  });
});

const { EMOJI_CATEGORIES } = await import('../src/lib/emojiTable');
const { searchEmojis } = await import('../src/components/EmojiPicker');

describe('emoji table', () => {
  it('nine categories of the fixed sizes, ends and no repeats; the toned hands and people are in People & Body', () => {
    expect(EMOJI_CATEGORIES.map((c) => [c.id, c.emojis.length, c.emojis[0].emoji, c.emojis.at(-1)!.emoji])).toEqual([
      ['smileys', 110, '😀', '😾'], ['people', 59, '👋', '👵'], ['animals', 84, '🐵', '🍃'], ['food', 79, '🍇', '🧊'],
      ['activities', 47, '⚽', '🎧'], ['travel', 51, '🌍', '⛵'], ['objects', 69, '❤️', '🥉'], ['symbols', 49, '✅', '📴'],
      ['flags', 30, '🏁', '🇳🇿'],
    ]);
    const all = EMOJI_CATEGORIES.flatMap((c) => c.emojis.map((e) => e.emoji));
    expect(new Set(all).size).toBe(578);
    const people = new Set(EMOJI_CATEGORIES[1].emojis.map((e) => e.emoji));
    const toned = [...emoji.TONE_CAPABLE].slice(0, 32);
    expect(toned.at(-1)).toBe('👶');
    expect(toned.filter((e) => !people.has(e))).toEqual([]);
    expect([...emoji.TONE_CAPABLE].filter((e) => !people.has(e) && all.includes(e))).toEqual([]);
    for (const c of EMOJI_CATEGORIES) for (const e of c.emojis) expect(e.keywords.length).toBeLessThanOrEqual(5);
  });

  it('search matches names and keywords as typed, untrimmed', () => {
    expect(searchEmojis('pouting cat').map((e) => e.emoji)).toEqual(['😾']);
    expect(searchEmojis('pouting cat ')).toEqual([]);
    expect(searchEmojis('Zealand').map((e) => e.emoji)).toEqual(['🇳🇿']);
  });
});

const { highlightRanges } = await import('../src/features/chat/components/MessageBubble');

describe('search marks', () => {
  it.each([
    ['Hello hello', 'HELLO', [[0, 5], [6, 11]]],
    ['aaaa', 'aa', [[0, 2], [2, 4]]],
    ['text', '  ', []],
    ['text', '', []],
  ])('%j for %j', (text, q, ranges) => expect(highlightRanges(text, q)).toEqual(ranges));
});

await import('../src/app/chatEvents');
const { handleNetworkEvent } = await import('../src/app/eventBridge');
const { fetchHasFailed, onMediaFetchFailed, serveHasFailed } = await import('../src/lib/mediaFailures');

describe('media that cannot be fetched', () => {
  const hash = 'ab'.repeat(32);
  it('is marked by its event until the file arrives after all', () => {
    const heard: string[] = [];
    const off = onMediaFetchFailed((h) => heard.push(h));
    handleNetworkEvent({ type: 'media_fetch_failed', peer_id: 'p', media_hash: hash, error: 'Media too large' });
    handleNetworkEvent({ type: 'media_fetch_failed', peer_id: 'p', media_hash: '../x', error: 'e' });
    handleNetworkEvent({ type: 'media_fetch_failed', peer_id: 'p', media_hash: 7, error: 'e' });
    off();
    expect(heard).toEqual([hash]);
    expect(fetchHasFailed(hash)).toBe(true);
    handleNetworkEvent({ type: 'media_fetched', peer_id: 'p', media_hash: hash });
    expect(fetchHasFailed(hash)).toBe(false);
  });
  it('is marked on the sender\'s side when a contact was not given it', () => {
    const other = 'cd'.repeat(32);
    handleNetworkEvent({ type: 'media_serve_failed', peer_id: 'p', media_hash: other, error: 'Media not found' });
    handleNetworkEvent({ type: 'media_serve_failed', peer_id: 'p', media_hash: '../y', error: 'e' });
    expect(serveHasFailed(other)).toBe(true);
    expect(serveHasFailed('../y')).toBe(false);
    expect(fetchHasFailed(other)).toBe(false);
  });
});
