/*
 * Builds and upgrades the profile database's schema as numbered SQL batches, each moving it one
 * version forward. A caller reads the stored number through read_schema_version and then applies
 * the following numbers in ascending order, since later batches alter, rebuild or drop what
 * earlier ones made. apply_migration checks the number, opens a write transaction, fetches the
 * batch from the kMigrations table through migration_sql and commits. Each batch ends by storing
 * its own number in the single schema_version row, so the number and the schema change together.
 * Migration 10 alone also needs C++ code, because its column may already be there.
 */
#include "src/db/migrations.h"

#include <array>

namespace ostrel::db {
namespace {

// The base schema. CHECK (id = 1) on local_identity, lamport_clock and schema_version holds each
// to at most one row. IF NOT EXISTS and INSERT OR IGNORE leave existing tables and rows as they
// are, so a stored version of 5 would stay 5. This batch must insert the version row, because
// later batches only UPDATE it and would change nothing without it. UNIQUE event_id columns refuse
// a second copy of the same event. The cascade from posts to post_media takes effect only on a
// connection with SQLite's foreign key enforcement switched on.
constexpr std::string_view kMigration001 = R"sql(
CREATE TABLE IF NOT EXISTS local_identity (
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
);

CREATE TABLE IF NOT EXISTS contacts (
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
CREATE INDEX IF NOT EXISTS idx_contacts_peer_id ON contacts(peer_id);

CREATE TABLE IF NOT EXISTS permission_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    event_type TEXT NOT NULL,
    grant_id TEXT NOT NULL,
    issuer_peer_id TEXT NOT NULL,
    subject_peer_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    scope_json TEXT,
    issued_at INTEGER,
    expires_at INTEGER,
    payload_cbor BLOB NOT NULL,
    signature BLOB NOT NULL,
    received_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_perm_events_grant ON permission_events(grant_id);
CREATE INDEX IF NOT EXISTS idx_perm_events_subject ON permission_events(subject_peer_id);

CREATE TABLE IF NOT EXISTS permissions_current (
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
CREATE INDEX IF NOT EXISTS idx_perm_current_subject ON permissions_current(subject_peer_id, capability);
CREATE INDEX IF NOT EXISTS idx_perm_current_issuer ON permissions_current(issuer_peer_id, capability);

CREATE TABLE IF NOT EXISTS message_events (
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
);
CREATE INDEX IF NOT EXISTS idx_msg_events_message ON message_events(message_id);
CREATE INDEX IF NOT EXISTS idx_msg_events_conv ON message_events(conversation_id, timestamp);

CREATE TABLE IF NOT EXISTS messages (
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
);
CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id, sent_at);

CREATE TABLE IF NOT EXISTS post_events (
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
CREATE INDEX IF NOT EXISTS idx_post_events_post ON post_events(post_id);

CREATE TABLE IF NOT EXISTS posts (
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
CREATE INDEX IF NOT EXISTS idx_posts_author ON posts(author_peer_id);
CREATE INDEX IF NOT EXISTS idx_posts_created ON posts(created_at DESC);

CREATE TABLE IF NOT EXISTS post_media (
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
CREATE INDEX IF NOT EXISTS idx_post_media_post ON post_media(post_id);
CREATE INDEX IF NOT EXISTS idx_post_media_hash ON post_media(media_hash);

CREATE TABLE IF NOT EXISTS sync_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    peer_id TEXT NOT NULL,
    sync_type TEXT NOT NULL,
    last_sync_at INTEGER,
    last_lamport_clock INTEGER DEFAULT 0,
    UNIQUE(peer_id, sync_type)
);

CREATE TABLE IF NOT EXISTS sync_queue (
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
CREATE INDEX IF NOT EXISTS idx_sync_queue_next ON sync_queue(next_attempt_at);

CREATE TABLE IF NOT EXISTS call_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    call_id TEXT NOT NULL UNIQUE,
    peer_id TEXT NOT NULL,
    direction TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at INTEGER,
    ended_at INTEGER,
    duration_seconds INTEGER
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS lamport_clock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    current_value INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO lamport_clock (id, current_value) VALUES (1, 0);

CREATE TABLE IF NOT EXISTS schema_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL DEFAULT 1
);
INSERT OR IGNORE INTO schema_version (id, version) VALUES (1, 1);
)sql";

// Rebuilds permission_events by copy, drop and rename, keeping row ids; grant_id becomes
// entity_id. The author is derived: a 'request' with issuer A and subject B gets author B, while
// other event types get A. Copied rows have no clock, so they take 0, and the author index on them
// is not unique. The drop also removes the old indexes, which frees the name
// idx_perm_events_subject for reuse. message_events needs its author column before its dedup
// index; old rows hold NULL there, and NULLs count as distinct in a unique index. Existing
// post_events must already be unique over the three indexed columns, or the batch fails.
constexpr std::string_view kMigration002 = R"sql(
DROP TABLE IF EXISTS lamport_clock;

CREATE TABLE IF NOT EXISTS lamport_clocks (
    author_peer_id TEXT PRIMARY KEY,
    current_value INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS peer_keys (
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
CREATE INDEX IF NOT EXISTS idx_peer_keys_last_seen ON peer_keys(last_seen_at);

ALTER TABLE message_events ADD COLUMN author_peer_id TEXT;
ALTER TABLE permission_events ADD COLUMN author_peer_id TEXT;

CREATE TABLE IF NOT EXISTS permission_events_new (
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
INSERT INTO permission_events_new (
    id, event_id, event_type, entity_id, author_peer_id, issuer_peer_id, subject_peer_id,
    capability, scope_json, lamport_clock, issued_at, expires_at, payload_cbor, signature, received_at
)
SELECT
    id, event_id, event_type, grant_id,
    CASE WHEN event_type = 'request' THEN subject_peer_id ELSE issuer_peer_id END,
    issuer_peer_id, subject_peer_id, capability, scope_json, 0, issued_at, expires_at,
    payload_cbor, signature, received_at
FROM permission_events;
DROP TABLE IF EXISTS permission_events;
ALTER TABLE permission_events_new RENAME TO permission_events;
CREATE INDEX IF NOT EXISTS idx_perm_events_entity ON permission_events(entity_id);
CREATE INDEX IF NOT EXISTS idx_perm_events_subject ON permission_events(subject_peer_id);
CREATE INDEX IF NOT EXISTS idx_perm_events_author ON permission_events(author_peer_id, lamport_clock);

CREATE UNIQUE INDEX IF NOT EXISTS idx_post_events_dedup ON post_events(author_peer_id, post_id, lamport_clock);
CREATE UNIQUE INDEX IF NOT EXISTS idx_msg_events_dedup ON message_events(author_peer_id, message_id, lamport_clock);

CREATE TABLE IF NOT EXISTS conversation_counters (
    conversation_id TEXT PRIMARY KEY,
    send_counter INTEGER NOT NULL DEFAULT 0,
    highest_received_counter INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS received_nonces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    sender_peer_id TEXT NOT NULL,
    nonce_counter INTEGER NOT NULL,
    received_at INTEGER NOT NULL,
    UNIQUE(conversation_id, sender_peer_id, nonce_counter)
);
CREATE INDEX IF NOT EXISTS idx_received_nonces_conv ON received_nonces(conversation_id, sender_peer_id);

ALTER TABLE message_events ADD COLUMN ack_sender_peer_id TEXT;

UPDATE schema_version SET version = 2 WHERE id = 1;
)sql";

// Replaces one sync position per peer with one per source, sync type and author. A source can pass
// on several authors whose clocks advance separately: with author A at 9 and B at 4, a single
// stored 9 would hide B's entries 5 to 9. Old positions are dropped and not converted, so the new
// table starts empty. The UNIQUE triple is also the conflict target of upserts elsewhere,
// including the record of left communities in boards_repo.cpp, so changing it breaks those
// statements.
constexpr std::string_view kMigration003 = R"sql(
DROP TABLE IF EXISTS sync_state;

CREATE TABLE IF NOT EXISTS sync_cursors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_peer_id TEXT NOT NULL,
    sync_type TEXT NOT NULL,
    author_peer_id TEXT NOT NULL,
    highest_lamport_clock INTEGER NOT NULL DEFAULT 0,
    last_sync_at INTEGER NOT NULL,
    UNIQUE(source_peer_id, sync_type, author_peer_id)
);
CREATE INDEX IF NOT EXISTS idx_sync_cursors_source ON sync_cursors(source_peer_id, sync_type);
CREATE INDEX IF NOT EXISTS idx_sync_cursors_author ON sync_cursors(author_peer_id);

UPDATE schema_version SET version = 3 WHERE id = 1;
)sql";

// Existing messages read 0 in the new column, so 0 does not tell an old row from one written with
// counter 0. SQLite's ADD COLUMN has no IF NOT EXISTS form, so a second run of this batch fails on
// the duplicate column.
constexpr std::string_view kMigration004 = R"sql(
ALTER TABLE messages ADD COLUMN nonce_counter INTEGER DEFAULT 0;

UPDATE schema_version SET version = 4 WHERE id = 1;
)sql";

// The UNIQUE pair allows one reaction per peer and post. reaction_type is not part of it, so a
// peer who has stored 'like' cannot add a second row with another type; the row has to be updated
// or replaced. The parentheses around strftime are required for an expression default, and the
// column's INTEGER affinity turns its text result into a number of seconds. timestamp has no
// default and must come from the writer.
constexpr std::string_view kMigration005 = R"sql(
CREATE TABLE IF NOT EXISTS post_likes (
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
CREATE INDEX IF NOT EXISTS idx_post_likes_post_id ON post_likes(post_id);
CREATE INDEX IF NOT EXISTS idx_post_likes_liker ON post_likes(liker_peer_id);

UPDATE schema_version SET version = 5 WHERE id = 1;
)sql";

// The table starts empty: is_default only marks rows and inserts none. An address can be stored
// once, whatever its name or flags. The index puts is_enabled first, so a query for enabled nodes
// reads one contiguous range that is already in priority order.
constexpr std::string_view kMigration006 = R"sql(
CREATE TABLE IF NOT EXISTS bootstrap_nodes (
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
CREATE INDEX IF NOT EXISTS idx_bootstrap_nodes_enabled ON bootstrap_nodes(is_enabled, priority);

UPDATE schema_version SET version = 6 WHERE id = 1;
)sql";

// The new column allows NULL and has no default, so an identity created before this version simply
// has no hint. Code that reads it must accept NULL.
constexpr std::string_view kMigration007 = R"sql(
ALTER TABLE local_identity ADD COLUMN passphrase_hint TEXT;

UPDATE schema_version SET version = 7 WHERE id = 1;
)sql";

// Every key here except that of relay_communities pairs an id with the relay, so two relays may
// use the same board_id or post_id without clashing. Deleting a community cascades to its boards
// when foreign keys are enforced. board_posts and board_sync_cursors declare no foreign key, so
// their rows stay after such a delete and are found again under the same relay id. It also means a
// post can be stored before its board is known. The board_posts index matches the listing by board
// and relay, newest first.
constexpr std::string_view kMigration008 = R"sql(
CREATE TABLE IF NOT EXISTS relay_communities (
    relay_peer_id TEXT PRIMARY KEY,
    relay_address TEXT NOT NULL,
    community_name TEXT,
    joined_at INTEGER NOT NULL,
    last_sync_at INTEGER
);

CREATE TABLE IF NOT EXISTS boards (
    board_id TEXT NOT NULL,
    relay_peer_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    is_default INTEGER DEFAULT 0,
    cached_at INTEGER NOT NULL,
    PRIMARY KEY (board_id, relay_peer_id),
    FOREIGN KEY (relay_peer_id) REFERENCES relay_communities(relay_peer_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS board_posts (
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
CREATE INDEX IF NOT EXISTS idx_board_posts_board ON board_posts(board_id, relay_peer_id, created_at DESC);

CREATE TABLE IF NOT EXISTS board_sync_cursors (
    relay_peer_id TEXT NOT NULL,
    board_id TEXT NOT NULL,
    last_post_timestamp INTEGER DEFAULT 0,
    PRIMARY KEY (relay_peer_id, board_id)
);

UPDATE schema_version SET version = 8 WHERE id = 1;
)sql";

// A comment is unique by comment_id across all posts, not just within one. A NULL deleted_at marks
// a live comment, so a deletion can be recorded while the row stays. Comments go with their post
// only when the posts row itself is deleted; setting deleted_at on the post does not trigger the
// cascade.
constexpr std::string_view kMigration009 = R"sql(
CREATE TABLE IF NOT EXISTS post_comments (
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
CREATE INDEX IF NOT EXISTS idx_post_comments_post_id ON post_comments(post_id);
CREATE INDEX IF NOT EXISTS idx_post_comments_author ON post_comments(author_peer_id);

UPDATE schema_version SET version = 9 WHERE id = 1;
)sql";

// The column itself is added in code after a column test (see apply_migration).
constexpr std::string_view kMigration010 = R"sql(
UPDATE schema_version SET version = 10 WHERE id = 1;
)sql";

// Author first and clock second lets a query such as "posts of A with a clock above 40" seek
// straight to its range. The index is not unique, so posts that share an author and clock do not
// make this batch fail.
constexpr std::string_view kMigration011 = R"sql(
CREATE INDEX IF NOT EXISTS idx_posts_author_lamport ON posts(author_peer_id, lamport_clock);

UPDATE schema_version SET version = 11 WHERE id = 1;
)sql";

// Feed pages: one author's posts and the local posts, newest first, over live rows.
constexpr std::string_view kMigration012 = R"sql(
CREATE INDEX IF NOT EXISTS idx_posts_author_created ON posts(author_peer_id, created_at) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_posts_local_created ON posts(created_at) WHERE is_local = 1 AND deleted_at IS NULL;

UPDATE schema_version SET version = 12 WHERE id = 1;
)sql";

// The conversation list: each conversation's newest row first (lowest row id
// within a second), and the unread messages of each recipient.
constexpr std::string_view kMigration013 = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_latest ON messages(conversation_id, sent_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_messages_unread ON messages(recipient_peer_id, conversation_id, status) WHERE status IN ('sent', 'delivered');

UPDATE schema_version SET version = 13 WHERE id = 1;
)sql";

// The media hashes named by the local identity's sent messages, by recipient:
// the chat attachments the media server hands to that recipient.
constexpr std::string_view kMigration014 = R"sql(
CREATE TABLE IF NOT EXISTS sent_message_media (
    message_id TEXT NOT NULL,
    recipient_peer_id TEXT NOT NULL,
    media_hash TEXT NOT NULL,
    PRIMARY KEY (message_id, media_hash),
    FOREIGN KEY (message_id) REFERENCES messages(message_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sent_message_media_hash ON sent_message_media(media_hash, recipient_peer_id);

UPDATE schema_version SET version = 14 WHERE id = 1;
)sql";

// The body of both triggers through which an unread row leaves its count.
#define OSTREL_UNREAD_LEAVES \
  "    UPDATE conversation_unread SET unread_count = unread_count - 1\n" \
  "    WHERE conversation_id = OLD.conversation_id AND recipient_peer_id = OLD.recipient_peer_id;\n" \
  "    DELETE FROM conversation_unread WHERE conversation_id = OLD.conversation_id\n" \
  "    AND recipient_peer_id = OLD.recipient_peer_id AND unread_count <= 0;\n" \
  "END;"

// Conversation list summaries, kept by triggers on messages so every writer
// keeps them right: each conversation's newest row (highest sent_at, lowest
// row id within it, as idx_messages_latest orders them) and the number of
// "sent"/"delivered" rows per conversation and recipient (no row at zero).
constexpr std::string_view kMigration015 = R"sql(
CREATE TABLE IF NOT EXISTS conversation_latest (
    conversation_id TEXT PRIMARY KEY,
    sent_at INTEGER NOT NULL,
    message_row INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS conversation_unread (
    conversation_id TEXT NOT NULL,
    recipient_peer_id TEXT NOT NULL,
    unread_count INTEGER NOT NULL,
    PRIMARY KEY (conversation_id, recipient_peer_id)
) WITHOUT ROWID;

INSERT INTO conversation_latest (conversation_id, sent_at, message_row)
SELECT conversation_id, sent_at, id FROM (
    SELECT conversation_id, sent_at, id,
           ROW_NUMBER() OVER (PARTITION BY conversation_id ORDER BY sent_at DESC, id) AS n
    FROM messages) WHERE n = 1;
INSERT INTO conversation_unread (conversation_id, recipient_peer_id, unread_count)
SELECT conversation_id, recipient_peer_id, COUNT(*) FROM messages
WHERE status IN ('sent', 'delivered') GROUP BY conversation_id, recipient_peer_id;

CREATE TRIGGER IF NOT EXISTS messages_latest_insert AFTER INSERT ON messages BEGIN
    INSERT INTO conversation_latest (conversation_id, sent_at, message_row)
    VALUES (NEW.conversation_id, NEW.sent_at, NEW.id)
    ON CONFLICT (conversation_id) DO UPDATE SET sent_at = excluded.sent_at, message_row = excluded.message_row
    WHERE excluded.sent_at > sent_at OR (excluded.sent_at = sent_at AND excluded.message_row < message_row);
END;
CREATE TRIGGER IF NOT EXISTS messages_latest_delete AFTER DELETE ON messages
WHEN OLD.id = (SELECT message_row FROM conversation_latest WHERE conversation_id = OLD.conversation_id) BEGIN
    DELETE FROM conversation_latest WHERE conversation_id = OLD.conversation_id;
    INSERT INTO conversation_latest (conversation_id, sent_at, message_row)
    SELECT conversation_id, sent_at, id FROM messages INDEXED BY idx_messages_latest
    WHERE conversation_id = OLD.conversation_id ORDER BY sent_at DESC, id LIMIT 1;
END;
CREATE TRIGGER IF NOT EXISTS messages_latest_update AFTER UPDATE OF id, conversation_id, sent_at ON messages BEGIN
    DELETE FROM conversation_latest WHERE conversation_id IN (OLD.conversation_id, NEW.conversation_id);
    INSERT INTO conversation_latest (conversation_id, sent_at, message_row)
    SELECT f.conversation_id, f.sent_at, f.id FROM (SELECT OLD.conversation_id AS c UNION SELECT NEW.conversation_id) t
    JOIN messages f ON f.id = (SELECT g.id FROM messages g INDEXED BY idx_messages_latest
                               WHERE g.conversation_id = t.c ORDER BY g.sent_at DESC, g.id LIMIT 1);
END;
CREATE TRIGGER IF NOT EXISTS messages_unread_insert AFTER INSERT ON messages
WHEN NEW.status IN ('sent', 'delivered') BEGIN
    INSERT INTO conversation_unread (conversation_id, recipient_peer_id, unread_count)
    VALUES (NEW.conversation_id, NEW.recipient_peer_id, 1)
    ON CONFLICT (conversation_id, recipient_peer_id) DO UPDATE SET unread_count = unread_count + 1;
END;
CREATE TRIGGER IF NOT EXISTS messages_unread_delete AFTER DELETE ON messages
WHEN OLD.status IN ('sent', 'delivered') BEGIN
)sql" OSTREL_UNREAD_LEAVES R"sql(
CREATE TRIGGER IF NOT EXISTS messages_unread_leave AFTER UPDATE OF status, conversation_id, recipient_peer_id ON messages
WHEN OLD.status IN ('sent', 'delivered') BEGIN
)sql" OSTREL_UNREAD_LEAVES R"sql(
CREATE TRIGGER IF NOT EXISTS messages_unread_enter AFTER UPDATE OF status, conversation_id, recipient_peer_id ON messages
WHEN NEW.status IN ('sent', 'delivered') BEGIN
    INSERT INTO conversation_unread (conversation_id, recipient_peer_id, unread_count)
    VALUES (NEW.conversation_id, NEW.recipient_peer_id, 1)
    ON CONFLICT (conversation_id, recipient_peer_id) DO UPDATE SET unread_count = unread_count + 1;
END;

UPDATE schema_version SET version = 15 WHERE id = 1;
)sql";
#undef OSTREL_UNREAD_LEAVES

// Deletions by their authors of posts this installation did not hold, so a
// copy that arrives later is refused; and the local identity's deletions that
// no relay has answered yet, in the order they were made (ids never reused).
constexpr std::string_view kMigration016 = R"sql(
CREATE TABLE IF NOT EXISTS remembered_deletions (
    post_id TEXT NOT NULL,
    author_peer_id TEXT NOT NULL,
    lamport_clock INTEGER NOT NULL,
    PRIMARY KEY (post_id, author_peer_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_remembered_deletions_author ON remembered_deletions(author_peer_id, lamport_clock);
CREATE TABLE IF NOT EXISTS relay_deletions_pending (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    post_id TEXT NOT NULL UNIQUE,
    queued_at INTEGER NOT NULL
);

UPDATE schema_version SET version = 16 WHERE id = 1;
)sql";

// A conversation's pages in one order on both sides: sent time, the sender's
// clock, the message id.
constexpr std::string_view kMigration017 = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_order ON messages(conversation_id, sent_at, lamport_clock, message_id);

UPDATE schema_version SET version = 17 WHERE id = 1;
)sql";

// Own posts handed to a relay while they stand: only their deletions go to a
// relay (own public posts written before may be on one already). A pending
// relay deletion remembers when it was last handed to the network (none: due
// now); a contacts post never went to a relay, so its id is not sent there.
constexpr std::string_view kMigration018 = R"sql(
CREATE TABLE IF NOT EXISTS relay_sent_posts (
    post_id TEXT PRIMARY KEY
) WITHOUT ROWID;
INSERT OR IGNORE INTO relay_sent_posts (post_id)
    SELECT post_id FROM posts WHERE is_local = 1 AND visibility = 'public' AND deleted_at IS NULL;
ALTER TABLE relay_deletions_pending ADD COLUMN sent_at INTEGER;
DELETE FROM relay_deletions_pending WHERE post_id IN (SELECT post_id FROM posts WHERE visibility IS NOT 'public');

UPDATE schema_version SET version = 18 WHERE id = 1;
)sql";

// Media whose fetch from a peer failed for good, until the file is stored;
// id orders them by the last failure, so the oldest are dropped first.
constexpr std::string_view kMigration019 = R"sql(
CREATE TABLE IF NOT EXISTS media_fetch_failures (
    id INTEGER PRIMARY KEY,
    media_hash TEXT NOT NULL UNIQUE,
    error TEXT NOT NULL,
    failed_at INTEGER NOT NULL
);

UPDATE schema_version SET version = 19 WHERE id = 1;
)sql";

// Position is meaning: entry n - 1 must be migration n, so entries are appended and never
// reordered. A new migration needs its text, an entry here and a higher kSchemaVersion. Too many
// entries do not compile, but too few do: the array fills the rest with empty views, which would
// leave that version without any SQL.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations{
    kMigration001, kMigration002, kMigration003, kMigration004, kMigration005, kMigration006, kMigration007,
    kMigration008, kMigration009, kMigration010, kMigration011, kMigration012, kMigration013, kMigration014,
    kMigration015, kMigration016, kMigration017, kMigration018, kMigration019,
};

// Migration 010's column test: a failing query counts as "absent".
bool messages_has_edited_at(Connection& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'edited_at'");
  // Answering "absent" is the cautious choice: the caller then tries to add the column, and if it
  // was there after all the duplicate name makes the migration fail visibly. Answering "present"
  // could store version 10 without the column.
  if (!st) return false;
  auto count = query_scalar<std::int32_t>(*st);
  return count && *count > 0;
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the life of the program. An
// out-of-range number gives an empty view and not an error; a caller that must tell the two apart
// checks the range itself, as apply_migration does.
std::string_view migration_sql(int n) {
  if (n < 1 || n > kSchemaVersion) return {};
  // Numbers start at 1 and the array at 0: migration 1 is entry 0 and migration 19 is entry 18.
  return kMigrations[static_cast<std::size_t>(n - 1)];
}

// Zero lies just below the first migration, so a caller that adds one starts a new database at
// migration 1. It also stands for other read failures, so it does not prove that the database is
// empty.
int read_schema_version(Connection& conn) {
  auto st = conn.prepare("SELECT version FROM schema_version WHERE id = 1");
  // SQLite resolves table names while preparing, so a database without schema_version ends here
  // and not at the query below.
  if (!st) return 0;
  auto v = query_scalar<std::int32_t>(*st);
  return v ? *v : 0;
}

// The stored version is not compared with n, so keeping the order is up to the caller: at version
// 16 it must run 17, 18 and 19. Running a number twice is not harmless in general, since several
// batches add columns or copy rows.
DbResult<void> apply_migration(Connection& conn, int n) {
  // Tested before the transaction opens. Without it, a number such as 20 would send an empty batch
  // to exec instead of being reported.
  if (n < 1 || n > kSchemaVersion) return wrapper_error("Unknown migration");
  // IMMEDIATE takes the write lock at the start, so a competing writer is noticed before any work
  // is done. A plain BEGIN would let migration 10 read first and ask for the lock only at its
  // first write, where SQLite can refuse it. Schema changes are transactional in SQLite, so
  // tables, copied rows and the version number all belong to this one unit.
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return tx.error();
  // The test stands in for the missing ADD COLUMN IF NOT EXISTS. With the column present,
  // migration 10 only stores its version number; otherwise the column is added first.
  if (n == 10 && !messages_has_edited_at(conn)) {
    // Existing messages get NULL in the new column. Each early return from here on leaves tx
    // without a commit, and that is what keeps a failed migration from leaving anything behind.
    if (auto r = conn.exec("ALTER TABLE messages ADD COLUMN edited_at INTEGER"); !r) return r.error();
  }
  // The batch goes over whole. It must not be split at semicolons, because the trigger bodies of
  // migration 15 contain semicolons of their own. Its last statement stores version n, so a
  // failure before that point never reaches the new number.
  if (auto r = conn.exec(migration_sql(n)); !r) return r.error();
  // Only now do the schema change and its version number take effect. A failed commit is returned
  // like any other error, so the caller must not go on to the next number.
  return tx->commit();
}

}  // namespace ostrel::db
