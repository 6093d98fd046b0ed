CREATE TRIGGER messages_latest_delete AFTER DELETE ON messages
WHEN OLD.id = (SELECT message_row FROM conversation_latest WHERE conversation_id = OLD.conversation_id) BEGIN
    DELETE FROM conversation_latest WHERE conversation_id = OLD.conversation_id;
    INSERT INTO conversation_latest (conversation_id, sent_at, message_row)
    SELECT conversation_id, sent_at, id FROM messages INDEXED BY idx_messages_latest
    WHERE conversation_id = OLD.conversation_id ORDER BY sent_at DESC, id LIMIT 1;
END;
CREATE TRIGGER messages_latest_insert AFTER INSERT ON messages BEGIN
    INSERT INTO conversation_latest (conversation_id, sent_at, message_row)
    VALUES (NEW.conversation_id, NEW.sent_at, NEW.id)
    ON CONFLICT (conversation_id) DO UPDATE SET sent_at = excluded.sent_at, message_row = excluded.message_row
    WHERE excluded.sent_at > sent_at OR (excluded.sent_at = sent_at AND excluded.message_row < message_row);
END;
CREATE TRIGGER messages_latest_update AFTER UPDATE OF id, conversation_id, sent_at ON messages BEGIN
    DELETE FROM conversation_latest WHERE conversation_id IN (OLD.conversation_id, NEW.conversation_id);
    INSERT INTO conversation_latest (conversation_id, sent_at, message_row)
    SELECT f.conversation_id, f.sent_at, f.id FROM (SELECT OLD.conversation_id AS c UNION SELECT NEW.conversation_id) t
    JOIN messages f ON f.id = (SELECT g.id FROM messages g INDEXED BY idx_messages_latest
                               WHERE g.conversation_id = t.c ORDER BY g.sent_at DESC, g.id LIMIT 1);
END;
CREATE TRIGGER messages_unread_delete AFTER DELETE ON messages
WHEN OLD.status IN ('sent', 'delivered') BEGIN
    UPDATE conversation_unread SET unread_count = unread_count - 1
    WHERE conversation_id = OLD.conversation_id AND recipient_peer_id = OLD.recipient_peer_id;
    DELETE FROM conversation_unread WHERE conversation_id = OLD.conversation_id
    AND recipient_peer_id = OLD.recipient_peer_id AND unread_count <= 0;
END;
CREATE TRIGGER messages_unread_enter AFTER UPDATE OF status, conversation_id, recipient_peer_id ON messages
WHEN NEW.status IN ('sent', 'delivered') BEGIN
    INSERT INTO conversation_unread (conversation_id, recipient_peer_id, unread_count)
    VALUES (NEW.conversation_id, NEW.recipient_peer_id, 1)
    ON CONFLICT (conversation_id, recipient_peer_id) DO UPDATE SET unread_count = unread_count + 1;
END;
CREATE TRIGGER messages_unread_insert AFTER INSERT ON messages
WHEN NEW.status IN ('sent', 'delivered') BEGIN
    INSERT INTO conversation_unread (conversation_id, recipient_peer_id, unread_count)
    VALUES (NEW.conversation_id, NEW.recipient_peer_id, 1)
    ON CONFLICT (conversation_id, recipient_peer_id) DO UPDATE SET unread_count = unread_count + 1;
END;
CREATE TRIGGER messages_unread_leave AFTER UPDATE OF status, conversation_id, recipient_peer_id ON messages
WHEN OLD.status IN ('sent', 'delivered') BEGIN
    UPDATE conversation_unread SET unread_count = unread_count - 1
    WHERE conversation_id = OLD.conversation_id AND recipient_peer_id = OLD.recipient_peer_id;
    DELETE FROM conversation_unread WHERE conversation_id = OLD.conversation_id
    AND recipient_peer_id = OLD.recipient_peer_id AND unread_count <= 0;
END;
CREATE TABLE board_posts (
    post_id TEXT NOT NULL,
    board_id TEXT NOT NULL,
    relay_peer_id TEXT NOT NULL,
    author_peer_id TEXT NOT NULL,
    author_display_name TEXT,
    content_type TEXT NOT NULL DEFAULT 'text',
    content_text TEXT,
    lamport_clock INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    deleted_at INTEGER,
    signature BLOB NOT NULL,
    cached_at INTEGER NOT NULL,
    PRIMARY KEY (post_id, relay_peer_id)
);
CREATE TABLE board_sync_cursors (
    relay_peer_id TEXT NOT NULL,
    board_id TEXT NOT NULL,
    last_post_timestamp INTEGER DEFAULT 0,
    PRIMARY KEY (relay_peer_id, board_id)
);
CREATE TABLE boards (
    board_id TEXT NOT NULL,
    relay_peer_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    is_default INTEGER DEFAULT 0,
    cached_at INTEGER NOT NULL,
    PRIMARY KEY (board_id, relay_peer_id),
    FOREIGN KEY (relay_peer_id) REFERENCES relay_communities(relay_peer_id) ON DELETE CASCADE
);
CREATE TABLE bootstrap_nodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    address TEXT NOT NULL UNIQUE,
    name TEXT,
    is_enabled INTEGER DEFAULT 1,
    priority INTEGER DEFAULT 0,
    is_default INTEGER DEFAULT 0,
    last_connected_at INTEGER,
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE call_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    call_id TEXT NOT NULL UNIQUE,
    peer_id TEXT NOT NULL,
    direction TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at INTEGER,
    ended_at INTEGER,
    duration_seconds INTEGER
);
CREATE TABLE contacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    peer_id TEXT NOT NULL UNIQUE,
    public_key BLOB NOT NULL,
    x25519_public BLOB NOT NULL,
    display_name TEXT NOT NULL,
    avatar_hash TEXT,
    bio TEXT,
    is_blocked INTEGER DEFAULT 0,
    trust_level INTEGER DEFAULT 0,
    last_seen_at INTEGER,
    added_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE conversation_counters (
    conversation_id TEXT PRIMARY KEY,
    send_counter INTEGER NOT NULL DEFAULT 0,
    highest_received_counter INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE conversation_latest (
    conversation_id TEXT PRIMARY KEY,
    sent_at INTEGER NOT NULL,
    message_row INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE conversation_unread (
    conversation_id TEXT NOT NULL,
    recipient_peer_id TEXT NOT NULL,
    unread_count INTEGER NOT NULL,
    PRIMARY KEY (conversation_id, recipient_peer_id)
) WITHOUT ROWID;
CREATE TABLE lamport_clocks (
    author_peer_id TEXT PRIMARY KEY,
    current_value INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE local_identity (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    peer_id TEXT NOT NULL UNIQUE,
    public_key BLOB NOT NULL,
    x25519_public BLOB NOT NULL,
    private_key_encrypted BLOB NOT NULL,
    display_name TEXT NOT NULL,
    avatar_hash TEXT,
    bio TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
, passphrase_hint TEXT);
CREATE TABLE media_fetch_failures (
    id INTEGER PRIMARY KEY,
    media_hash TEXT NOT NULL UNIQUE,
    error TEXT NOT NULL,
    failed_at INTEGER NOT NULL
);
CREATE TABLE message_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    event_type TEXT NOT NULL,
    message_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    sender_peer_id TEXT NOT NULL,
    recipient_peer_id TEXT NOT NULL,
    lamport_clock INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    payload_cbor BLOB,
    signature BLOB NOT NULL,
    received_at INTEGER NOT NULL
, author_peer_id TEXT, ack_sender_peer_id TEXT);
CREATE TABLE messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT NOT NULL UNIQUE,
    conversation_id TEXT NOT NULL,
    sender_peer_id TEXT NOT NULL,
    recipient_peer_id TEXT NOT NULL,
    content_encrypted BLOB NOT NULL,
    content_type TEXT DEFAULT 'text',
    reply_to_message_id TEXT,
    lamport_clock INTEGER NOT NULL,
    sent_at INTEGER NOT NULL,
    received_at INTEGER,
    delivered_at INTEGER,
    read_at INTEGER,
    status TEXT DEFAULT 'pending'
, nonce_counter INTEGER DEFAULT 0, edited_at INTEGER);
CREATE TABLE peer_keys (
    peer_id TEXT PRIMARY KEY,
    ed25519_public BLOB NOT NULL,
    x25519_public BLOB NOT NULL,
    display_name TEXT,
    avatar_hash TEXT,
    bio TEXT,
    identity_version TEXT,
    first_seen_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL
);
CREATE TABLE "permission_events" (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    event_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    author_peer_id TEXT NOT NULL,
    issuer_peer_id TEXT,
    subject_peer_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    scope_json TEXT,
    lamport_clock INTEGER NOT NULL,
    issued_at INTEGER,
    expires_at INTEGER,
    payload_cbor BLOB NOT NULL,
    signature BLOB NOT NULL,
    received_at INTEGER NOT NULL
);
CREATE TABLE permissions_current (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    grant_id TEXT NOT NULL UNIQUE,
    issuer_peer_id TEXT NOT NULL,
    subject_peer_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    issued_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    payload_cbor BLOB NOT NULL,
    signature BLOB NOT NULL
);
CREATE TABLE post_comments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    comment_id TEXT NOT NULL UNIQUE,
    post_id TEXT NOT NULL,
    author_peer_id TEXT NOT NULL,
    author_name TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    deleted_at INTEGER DEFAULT NULL,
    FOREIGN KEY (post_id) REFERENCES posts(post_id) ON DELETE CASCADE
);
CREATE TABLE post_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    event_type TEXT NOT NULL,
    post_id TEXT NOT NULL,
    author_peer_id TEXT NOT NULL,
    lamport_clock INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    payload_cbor BLOB,
    signature BLOB NOT NULL,
    received_at INTEGER NOT NULL
);
CREATE TABLE post_likes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    post_id TEXT NOT NULL,
    liker_peer_id TEXT NOT NULL,
    reaction_type TEXT DEFAULT 'like',
    timestamp INTEGER NOT NULL,
    signature BLOB NOT NULL,
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    UNIQUE(post_id, liker_peer_id),
    FOREIGN KEY (post_id) REFERENCES posts(post_id) ON DELETE CASCADE
);
CREATE TABLE post_media (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    post_id TEXT NOT NULL,
    media_hash TEXT NOT NULL,
    media_type TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    width INTEGER,
    height INTEGER,
    duration_seconds INTEGER,
    sort_order INTEGER DEFAULT 0,
    FOREIGN KEY (post_id) REFERENCES posts(post_id) ON DELETE CASCADE
);
CREATE TABLE posts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    post_id TEXT NOT NULL UNIQUE,
    author_peer_id TEXT NOT NULL,
    content_type TEXT NOT NULL,
    content_text TEXT,
    visibility TEXT DEFAULT 'contacts',
    lamport_clock INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    is_local INTEGER DEFAULT 1,
    signature BLOB NOT NULL
);
CREATE TABLE received_nonces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    sender_peer_id TEXT NOT NULL,
    nonce_counter INTEGER NOT NULL,
    received_at INTEGER NOT NULL,
    UNIQUE(conversation_id, sender_peer_id, nonce_counter)
);
CREATE TABLE relay_communities (
    relay_peer_id TEXT PRIMARY KEY,
    relay_address TEXT NOT NULL,
    community_name TEXT,
    joined_at INTEGER NOT NULL,
    last_sync_at INTEGER
);
CREATE TABLE relay_deletions_pending (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    post_id TEXT NOT NULL UNIQUE,
    queued_at INTEGER NOT NULL
, sent_at INTEGER);
CREATE TABLE relay_sent_posts (
    post_id TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TABLE remembered_deletions (
    post_id TEXT NOT NULL,
    author_peer_id TEXT NOT NULL,
    lamport_clock INTEGER NOT NULL,
    PRIMARY KEY (post_id, author_peer_id)
) WITHOUT ROWID;
CREATE TABLE schema_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE sent_message_media (
    message_id TEXT NOT NULL,
    recipient_peer_id TEXT NOT NULL,
    media_hash TEXT NOT NULL,
    PRIMARY KEY (message_id, media_hash),
    FOREIGN KEY (message_id) REFERENCES messages(message_id) ON DELETE CASCADE
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE sqlite_sequence(name,seq);
CREATE TABLE sync_cursors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_peer_id TEXT NOT NULL,
    sync_type TEXT NOT NULL,
    author_peer_id TEXT NOT NULL,
    highest_lamport_clock INTEGER NOT NULL DEFAULT 0,
    last_sync_at INTEGER NOT NULL,
    UNIQUE(source_peer_id, sync_type, author_peer_id)
);
CREATE TABLE sync_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_peer_id TEXT NOT NULL,
    item_type TEXT NOT NULL,
    item_id TEXT NOT NULL,
    payload_cbor BLOB NOT NULL,
    priority INTEGER DEFAULT 5,
    attempts INTEGER DEFAULT 0,
    created_at INTEGER NOT NULL,
    next_attempt_at INTEGER NOT NULL
);
CREATE INDEX idx_board_posts_board ON board_posts(board_id, relay_peer_id, created_at DESC);
CREATE INDEX idx_bootstrap_nodes_enabled ON bootstrap_nodes(is_enabled, priority);
CREATE INDEX idx_contacts_peer_id ON contacts(peer_id);
CREATE INDEX idx_messages_conv ON messages(conversation_id, sent_at);
CREATE INDEX idx_messages_latest ON messages(conversation_id, sent_at DESC, id);
CREATE INDEX idx_messages_order ON messages(conversation_id, sent_at, lamport_clock, message_id);
CREATE INDEX idx_messages_unread ON messages(recipient_peer_id, conversation_id, status) WHERE status IN ('sent', 'delivered');
CREATE INDEX idx_msg_events_conv ON message_events(conversation_id, timestamp);
CREATE UNIQUE INDEX idx_msg_events_dedup ON message_events(author_peer_id, message_id, lamport_clock);
CREATE INDEX idx_msg_events_message ON message_events(message_id);
CREATE INDEX idx_peer_keys_last_seen ON peer_keys(last_seen_at);
CREATE INDEX idx_perm_current_issuer ON permissions_current(issuer_peer_id, capability);
CREATE INDEX idx_perm_current_subject ON permissions_current(subject_peer_id, capability);
CREATE INDEX idx_perm_events_author ON permission_events(author_peer_id, lamport_clock);
CREATE INDEX idx_perm_events_entity ON permission_events(entity_id);
CREATE INDEX idx_perm_events_subject ON permission_events(subject_peer_id);
CREATE INDEX idx_post_comments_author ON post_comments(author_peer_id);
CREATE INDEX idx_post_comments_post_id ON post_comments(post_id);
CREATE UNIQUE INDEX idx_post_events_dedup ON post_events(author_peer_id, post_id, lamport_clock);
CREATE INDEX idx_post_events_post ON post_events(post_id);
CREATE INDEX idx_post_likes_liker ON post_likes(liker_peer_id);
CREATE INDEX idx_post_likes_post_id ON post_likes(post_id);
CREATE INDEX idx_post_media_hash ON post_media(media_hash);
CREATE INDEX idx_post_media_post ON post_media(post_id);
CREATE INDEX idx_posts_author ON posts(author_peer_id);
CREATE INDEX idx_posts_author_created ON posts(author_peer_id, created_at) WHERE deleted_at IS NULL;
CREATE INDEX idx_posts_author_lamport ON posts(author_peer_id, lamport_clock);
CREATE INDEX idx_posts_created ON posts(created_at DESC);
CREATE INDEX idx_posts_local_created ON posts(created_at) WHERE is_local = 1 AND deleted_at IS NULL;
CREATE INDEX idx_received_nonces_conv ON received_nonces(conversation_id, sender_peer_id);
CREATE INDEX idx_remembered_deletions_author ON remembered_deletions(author_peer_id, lamport_clock);
CREATE INDEX idx_sent_message_media_hash ON sent_message_media(media_hash, recipient_peer_id);
CREATE INDEX idx_sync_cursors_author ON sync_cursors(author_peer_id);
CREATE INDEX idx_sync_cursors_source ON sync_cursors(source_peer_id, sync_type);
CREATE INDEX idx_sync_queue_next ON sync_queue(next_attempt_at);
