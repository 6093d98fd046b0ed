// The messaging service: direct messages between the local identity and one
// contact at a time.
//
// It builds, encrypts, signs and stores outgoing messages ("pending" until
// the peer acknowledges them); checks, verifies and stores incoming ones with
// their content still encrypted; applies acknowledgements and edits; and
// answers the read side of the chat (pages decrypted on reading, the
// conversation list, unread counts, marking read, deleting and clearing).
// It never touches the network: the commands and the network service's
// messaging handler carry its records.
//
// Content nonces: 00 00 00 <direction> then the encrypting party's send
// counter of the conversation (crypto_service.h). Every stored ciphertext is
// encrypted by its message's sender; an edit takes a fresh counter.
//
// Thread safety: every member may be called from any thread at once. The
// service holds no lock and no state of its own; each store call takes the
// connection lock for its own statements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/db/connection.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/message_delivery_repo.h"
#include "src/db/repositories/messages_repo.h"
#include "src/records/messaging_records.h"

namespace ostrel::services {

class IdentityService;
class ContactsService;

inline constexpr std::string_view kMessagingServiceLog = "ostrel_lib::services::messaging_service";
// Pending messages resent to a peer in one round.
inline constexpr std::int64_t kResendBatchLimit = 100;

// The lowercase hex SHA-256 of the two peer ids in peer id order, joined by
// one colon; the same whichever comes first.
std::string conversation_id_for(std::string_view a, std::string_view b);

// One stored message as the interface shows it.
struct ChatMessage {
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  std::string content;  // decrypted, invalid UTF-8 replaced; "[Decryption failed]" when it cannot be
  std::string content_type;
  std::optional<std::string> reply_to_message_id;
  std::int64_t sent_at = 0;
  std::int64_t lamport_clock = 0;  // the sender's; orders messages of one second
  std::optional<std::int64_t> delivered_at;
  std::optional<std::int64_t> read_at;
  std::string status;
  bool is_outgoing = false;
  std::optional<std::int64_t> edited_at;
};

// A message send_message stored, and the request that carries it to the
// recipient, encoded once.
struct OutgoingMessage {
  records::DirectMessage message;
  records::MessageBytes request;
};

// What becomes of a received direct message.
enum class MessageReceipt : std::uint8_t {
  Stored,       // new: stored as "delivered"
  AlreadyHeld,  // a message with this id is already stored
  Duplicate,    // this very message was received before (a resend)
  Forgotten,    // received before, then deleted here: acknowledged, not stored again
};

// What becomes of a received edit.
enum class EditReceipt : std::uint8_t {
  Applied,     // the message shows it now
  Superseded,  // a newer edit of the message is already applied
  Duplicate,   // this very edit was received before (a resend)
  Forgotten,   // its message is no longer held here, the edit was received before
};

// One request of a delivery round to a peer: a pending message or a pending
// edit, byte for byte as first sent.
struct PendingDelivery {
  std::string message_id;
  std::string edit_event_id;  // empty for a message
  records::MessageBytes request;
};

class MessagingService {
 public:
  MessagingService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity,
                   std::shared_ptr<ContactsService> contacts);
  MessagingService(const MessagingService&) = delete;
  MessagingService& operator=(const MessagingService&) = delete;

  // Checks the chat grant and the contact, encrypts under a fresh counter,
  // signs and stores the message as "pending" with its "sent:" event and
  // the attachments its text names (served to the recipient from then on).
  // Errors: IdentityNotFound "No identity"; PermissionDenied "No chat
  // permission with this peer"; NotFound "Contact not found"; IdentityLocked;
  // Crypto "Invalid X25519 key"; Validation "Message too large" when its
  // request would pass the peer's request limit (nothing stored); store
  // errors as DatabaseString.
  Result<records::DirectMessage> send_message(std::string_view recipient, std::string_view content,
                                              std::string_view content_type,
                                              const std::optional<std::string>& reply_to);
  // send_message, handing back the encoded request as well.
  Result<OutgoingMessage> send_message_encoded(std::string_view recipient, std::string_view content,
                                               std::string_view content_type,
                                               const std::optional<std::string>& reply_to);

  // Re-encrypts one of the local identity's messages under a fresh counter,
  // stores the new text and the edit record, pending until `peer_id` (the
  // message's recipient) takes it, and adds the attachments the new text
  // names to those served to the recipient. Errors: NotFound "No identity"
  // / "Message not found" / "Contact not found"; PermissionDenied "Can only
  // edit your own messages"; Validation "Edits go only to the message's
  // recipient"; IdentityLocked; Crypto "Invalid X25519 key"; Validation
  // "Message too large" when its request would pass the peer's request
  // limit (nothing changed, no counter taken).
  Result<records::EditMessage> edit_message(std::string_view message_id, std::string_view new_content,
                                            std::string_view peer_id);

  // An inbound direct message delivered by `connection_peer`. Checked in
  // this order, nothing written until all pass: addressed to us (Validation
  // "Message not for us"), sent by the connection's peer (Validation
  // "Sender is not the connected peer"), a contact not blocked (NotFound
  // "Sender not in contacts"), its conversation id (Validation "Conversation
  // id does not match the peers"), key and signature (Crypto "Invalid public
  // key length" / "Invalid public key: {}" / "Invalid signature format: {}"
  // / "Invalid message signature"). Then nonce, clock, row and event in one
  // transaction; a nonce used before by other bytes is Crypto "Replay attack
  // detected".
  Result<MessageReceipt> receive_message(const records::DirectMessage& message, std::string_view connection_peer);

  // The attachments a received message names (message_attachment_hashes of
  // its decrypted text), for fetching from its sender. NotFound "Sender not
  // in contacts" for a stranger or a blocked sender; IdentityLocked; Crypto
  // when it does not decrypt.
  Result<std::vector<std::string>> received_attachment_hashes(const records::DirectMessage& message);
  // The same for the new text of an incoming edit that was applied: only
  // for a message `sender` sent us (PermissionDenied "Can only edit your own
  // messages"), with the same errors.
  Result<std::vector<std::string>> edited_attachment_hashes(std::string_view sender, const records::EditMessage& edit);

  // An inbound acknowledgement: from a contact not blocked (NotFound "Ack
  // sender not in contacts"), signature verified (Crypto "Invalid ack
  // signature" and the key errors), applied only to a message the local
  // identity sent to that peer in that conversation. True when a row changed.
  Result<bool> process_ack(const records::MessageAck& ack);
  // process_ack in two steps: the checks alone, nothing written, giving what
  // to apply; then checked acknowledgements applied in order in one
  // transaction, whether a row changed for each.
  Result<db::OwnMessageAck> check_ack(const records::MessageAck& ack);
  Result<std::vector<bool>> apply_acks(std::span<const db::OwnMessageAck> acks);

  // An inbound edit delivered by `connection_peer`: applied only to a
  // message that peer sent us (Validation "Cannot apply incoming edit to our
  // own message", PermissionDenied "Can only edit your own messages",
  // NotFound "Message not found" / "Contact not found"), and only when newer
  // than the text held; the ciphertext and counter are stored as they come,
  // stamped with the local time. A resend is a Duplicate; a counter used
  // before by other bytes is Crypto "Replay attack detected". Refusals
  // record no nonce.
  Result<EditReceipt> apply_incoming_edit(std::string_view connection_peer, const records::EditMessage& edit);

  // The peer answered a pending edit of ours: accepted, or refused because it
  // no longer holds the message. Either settles the edit when the message
  // itself was acknowledged (a refusal of an unacknowledged message's edit
  // leaves it pending). True when the edit left the pending ones.
  Result<bool> edit_answered(std::string_view peer, std::string_view edit_event_id, std::string_view message_id,
                             bool accepted);

  // The signed "delivered" acknowledgement of a received message.
  // IdentityNotFound "No identity"; IdentityLocked.
  Result<records::MessageAck> build_ack(const records::DirectMessage& message);

  // The local identity's messages to `peer` still pending, oldest first,
  // byte for byte as first signed; at most `limit`.
  Result<std::vector<records::DirectMessage>> pending_messages(std::string_view peer, std::int64_t limit);
  // The pending messages and pending edits to `peer` as requests, in the
  // order they were made (an edit after its message); at most `limit` of each.
  Result<std::vector<PendingDelivery>> pending_deliveries(std::string_view peer, std::int64_t limit);

  // The newest `limit` messages of the conversation with `peer` (negative:
  // all), only those before (before, before_message_id) when given, oldest
  // first, decrypted. NotFound "Contact not found"; IdentityLocked; Crypto
  // "Invalid X25519 key".
  Result<std::vector<ChatMessage>> get_messages(std::string_view peer, std::int64_t limit,
                                                std::optional<std::int64_t> before,
                                                const std::optional<std::string>& before_message_id = std::nullopt);
  Result<std::vector<db::ConversationSummary>> get_conversations();
  Result<std::int64_t> get_unread_count(std::string_view peer);
  Result<std::int64_t> mark_conversation_read(std::string_view peer);
  Result<std::int64_t> delete_conversation(std::string_view peer);
  Result<std::int64_t> clear_conversation_history(std::string_view peer);

 private:
  // The local peer id; `not_found` names the variant of "No identity".
  Result<std::string> local_peer_id(ErrorKind not_found);
  // The local peer id and the contact row of a recipient granted "chat",
  // read on `conn`: IdentityNotFound "No identity",
  // PermissionDenied "No chat permission with this peer", NotFound "Contact
  // not found", in that order.
  struct Correspondents {
    std::string local;
    db::ContactRecord contact;
  };
  Result<Correspondents> chat_correspondents(db::Connection& conn, std::string_view recipient);
  // The contact row of `peer`; NotFound `not_found` when there is none, or
  // when it is blocked and `refuse_blocked` is set (what peers send us).
  Result<db::ContactRecord> find_contact(std::string_view peer, std::string_view not_found, bool refuse_blocked);
  // The same, read on `conn`.
  Result<db::ContactRecord> find_contact(db::Connection& conn, std::string_view peer, std::string_view not_found,
                                         bool refuse_blocked);
  // Once a sent message and all its edits are acknowledged, the recipient is
  // served only what its newest text names. Best effort: the rows stay as
  // they are when the text cannot be read now.
  void settle_sent_media(std::string_view local, std::string_view message_id);
  // The attachment hashes of a text `sender` encrypted to us.
  Result<std::vector<std::string>> received_attachments(std::string_view sender, std::string_view recipient,
                                                        std::string_view conversation_id,
                                                        std::span<const std::uint8_t> ciphertext,
                                                        std::uint64_t nonce_counter);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  std::shared_ptr<ContactsService> contacts_;
};

}  // namespace ostrel::services
