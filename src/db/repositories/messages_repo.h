// Direct messages (table messages) and the signed events that produced them
// (table message_events). Content stays encrypted; every time but an event's
// reception time is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

enum class MessageStatus { Pending, Sent, Delivered, Read, Failed };

// "pending", "sent", "delivered", "read", "failed".
std::string_view message_status_text(MessageStatus status);

struct NewMessage {
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  Bytes content_encrypted;
  std::string content_type;
  std::optional<std::string> reply_to_message_id;
  std::uint64_t nonce_counter = 0;  // stored as the signed integer of the same bits
  std::int64_t lamport_clock = 0;
  std::int64_t sent_at = 0;
  std::optional<std::int64_t> received_at;
  MessageStatus status = MessageStatus::Pending;
};

struct NewMessageEvent {
  std::string event_id;
  std::string event_type;
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  std::int64_t lamport_clock = 0;
  std::int64_t timestamp = 0;
  Bytes payload_cbor;
  Bytes signature;
};

struct MessageRecord {
  std::int64_t id = 0;
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  Bytes content_encrypted;
  std::string content_type;
  std::optional<std::string> reply_to_message_id;
  std::int64_t nonce_counter = 0;
  std::int64_t lamport_clock = 0;
  std::int64_t sent_at = 0;
  std::optional<std::int64_t> received_at;
  std::optional<std::int64_t> delivered_at;
  std::optional<std::int64_t> read_at;
  std::string status;  // a MessageStatus text, unparsed
  std::optional<std::int64_t> edited_at;

  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

struct ConversationSummary {
  std::string conversation_id;
  std::string peer_id;  // the other party, seen from the local peer
  std::int64_t last_message_at = 0;
  std::int64_t unread_count = 0;

  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

// Returns the new row id; a known message id fails with the unique-constraint error.
DbResult<std::int64_t> insert_message(Database& db, const NewMessage& message);
// Stores the event with received_at = now; returns its row id.
DbResult<std::int64_t> insert_message_event(Database& db, const NewMessageEvent& event);
// The same two inserts for a caller that holds the lock.
DbResult<std::int64_t> insert_message_on(Connection& conn, const NewMessage& message);
DbResult<std::int64_t> insert_message_event_on(Connection& conn, const NewMessageEvent& event);
// "pending"/"sent" -> "delivered".
DbResult<bool> mark_message_delivered(Database& db, std::int64_t delivered_at, std::string_view message_id);
// "pending"/"sent"/"delivered" -> "read".
DbResult<bool> mark_message_read(Database& db, std::int64_t read_at, std::string_view message_id);
// The conversation's "sent"/"delivered" rows addressed to the recipient -> "read"; answers the count.
DbResult<std::int64_t> mark_conversation_messages_read(Database& db, std::int64_t read_at,
                                                       std::string_view conversation_id,
                                                       std::string_view recipient_peer_id);
// Replaces content and edited_at in any status.
DbResult<bool> update_message_content(Database& db, const Bytes& content_encrypted, std::int64_t edited_at,
                                      std::string_view message_id);
// Deletes the conversation's messages (its events stay); answers the count.
DbResult<std::int64_t> delete_conversation_messages(Database& db, std::string_view conversation_id);
// Deletes the conversation's events and its messages in one transaction;
// answers the messages deleted.
DbResult<std::int64_t> delete_conversation_with_events(Database& db, std::string_view conversation_id);

DbResult<bool> message_exists(Database& db, std::string_view message_id);
// Rows of the conversation addressed to the recipient with status "sent" or "delivered".
DbResult<std::int64_t> count_unread_in_conversation(Database& db, std::string_view conversation_id,
                                                    std::string_view recipient_peer_id);
// One summary per conversation of the local peer, latest first.
DbResult<std::vector<ConversationSummary>> list_conversations(Database& db, std::string_view local_peer_id);
// The statement list_conversations runs, bound with the local peer id once (for plan checks).
std::string_view conversation_list_statement();
// Where a page ends within its second: the last message's clock and id.
struct MessagePageKey {
  std::int64_t lamport_clock = 0;
  std::string message_id;
};

// The `limit` newest messages (negative: no limit), oldest first, in the order
// of (sent_at, lamport_clock, message_id), the same on both sides of a
// conversation. With `before` only messages sent before it; with
// `before_key` too, also those sent in that very second that order below the
// key, so a page boundary inside one second loses nothing.
DbResult<std::vector<MessageRecord>> list_messages_page(Database& db, std::string_view conversation_id,
                                                        std::int64_t limit, std::optional<std::int64_t> before,
                                                        const std::optional<MessagePageKey>& before_key = std::nullopt);
// For a caller that already holds the lock: the message with that id, or nothing.
DbResult<std::optional<MessageRecord>> get_message_on_conn(ConnGuard& conn, std::string_view message_id);

}  // namespace ostrel::db
