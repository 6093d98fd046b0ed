/*
 * Turns chat text into encrypted, signed messages and stored rows, and turns peers' records back
 * into rows, receipts and readable text. Two peers share one conversation id and one derived key,
 * and each encryption takes a counter from the store that travels with the ciphertext. Sending and
 * receiving do their checks and writes in one transaction, so an early return without a commit
 * drops the writes. Acknowledgements and answered edits lead on to settle_sent_media, which trims
 * the attachments recorded for a message. Resends are rebuilt from stored payloads, signatures and
 * edit records, and nothing is encrypted a second time for them.
 */
#include "src/services/messaging_service.h"

#include <algorithm>
#include <limits>

#include "src/codec/peer_text.h"
#include "src/codec/utf8.h"
#include "src/crypto/sha256.h"
#include "src/crypto/uuid.h"
#include "src/db/repositories/identity_repo.h"
#include "src/db/repositories/message_delivery_repo.h"
#include "src/db/repositories/sent_media_repo.h"
#include "src/db/send_counters.h"
#include "src/logging/log.h"
#include "src/records/signed_record.h"
#include "src/services/contacts_service.h"
#include "src/services/crypto_service.h"
#include "src/services/identity_service.h"
#include "src/services/message_attachments.h"
#include "src/services/permissions_service.h"

namespace ostrel::services {
namespace {

constexpr std::string_view kLog = kMessagingServiceLog;
constexpr std::string_view kDecryptionFailed = "[Decryption failed]";

std::int64_t now_seconds() { return db::unix_now(); }

// Keeps the text of a store error and gives it the DatabaseString kind, whatever kind it had
// before.
AppError store_error(const AppError& e) { return AppError::database_string(e.text()); }

// Moves the value out on success. An empty optional inside a successful result passes through, so
// callers still have to test for "no such row" themselves.
template <class T>
Result<T> wrap_store(db::DbResult<T> r) {
  if (!r) return store_error(r.error());
  return std::move(*r);
}

// A view over the same memory, with nothing copied: it must not outlive the text behind `s`.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The conversation key of the local identity and a contact: IdentityLocked,
// then Crypto "Invalid X25519 key" for a contact key of another length.
Result<crypto::SecretBytes> conversation_key(IdentityService& identity, const db::ContactRecord& contact,
                                             std::string_view conversation_id, std::string_view local,
                                             std::string_view peer) {
  auto shared = identity.shared_secret_with(contact.x25519_public);
  if (!shared) return shared.error();
  return derive_conversation_key(Key32(shared->data(), 32), conversation_id, local, peer);
}

// The stored message with that id; NotFound "Message not found".
Result<db::MessageRecord> find_message(db::Database& db, std::string_view message_id) {
  // This takes its own guard on the connection. The callers here that need a guard as well take
  // theirs only after this has returned.
  auto guard = db.conn();
  auto r = db::get_message_on_conn(guard, message_id);
  if (!r) return store_error(r.error());
  if (!*r) return AppError::not_found("Message not found");
  return std::move(**r);
}

// The messages row and "sent:"/"received:" event of a direct message.
db::NewMessage row_of(const records::DirectMessage& m, std::int64_t lamport_clock, db::MessageStatus status,
                      std::optional<std::int64_t> received_at) {
  // The clock is a parameter because the record holds it unsigned and the row signed;
  // receive_message clamps it before the call. `sent_at` is the sender's own time, while
  // `received_at` stays empty for a message sent from here.
  return db::NewMessage{
      .message_id = m.message_id,
      .conversation_id = m.conversation_id,
      .sender_peer_id = m.sender_peer_id,
      .recipient_peer_id = m.recipient_peer_id,
      .content_encrypted = m.content_encrypted,
      .content_type = m.content_type,
      .reply_to_message_id = m.reply_to,
      .nonce_counter = m.nonce_counter,
      .lamport_clock = lamport_clock,
      .sent_at = m.timestamp,
      .received_at = received_at,
      .status = status,
  };
}

// The event id follows from the kind and the message id: "sent" and message "m1" give "sent:m1",
// so the same message gets the same event id each time. `payload` must be the canonical bytes that
// `m.signature` covers, because the two are stored as a pair.
db::NewMessageEvent event_of(const records::DirectMessage& m, std::int64_t lamport_clock, std::string_view kind,
                             records::MessageBytes payload) {
  return db::NewMessageEvent{
      .event_id = std::string(kind) + ":" + m.message_id,
      .event_type = std::string(kind),
      .message_id = m.message_id,
      .conversation_id = m.conversation_id,
      .sender_peer_id = m.sender_peer_id,
      .recipient_peer_id = m.recipient_peer_id,
      .lamport_clock = lamport_clock,
      .timestamp = m.timestamp,
      .payload_cbor = std::move(payload),
      .signature = m.signature,
  };
}

}  // namespace

// Both peers must reach the same id on their own, so the pair is put in a fixed order before
// hashing: if A sorts before B, both (A, B) and (B, A) hash "A:B". Changing the order or the
// separator would cut stored conversations off from their ids, and receive_message on the other
// side would refuse the messages.
std::string conversation_id_for(std::string_view a, std::string_view b) {
  const bool a_first = compare_peer_ids(a, b) <= 0;
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined += a_first ? a : b;
  joined += ':';
  joined += a_first ? b : a;
  return crypto::sha256_hex(joined);
}

MessagingService::MessagingService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity,
                                   std::shared_ptr<ContactsService> contacts)
    : db_(std::move(db)), identity_(std::move(identity)), contacts_(std::move(contacts)) {}

// For callers that hold no guard. Code already inside a transaction uses the overload below with
// its own connection.
Result<db::ContactRecord> MessagingService::find_contact(std::string_view peer, std::string_view not_found,
                                                        bool refuse_blocked) {
  auto guard = db_->conn();
  return find_contact(*guard, peer, not_found, refuse_blocked);
}

// A blocked contact gives the same error as a missing one when `refuse_blocked` is set. Callers
// handling a peer's records pass true; those working on the local user's own messages or view pass
// false, so history with a blocked contact can still be read.
Result<db::ContactRecord> MessagingService::find_contact(db::Connection& conn, std::string_view peer,
                                                        std::string_view not_found, bool refuse_blocked) {
  auto c = wrap_store(db::get_contact_by_peer_id_on(conn, peer));
  if (!c) return c.error();
  if (!*c || (refuse_blocked && (*c)->is_blocked)) return AppError::not_found(std::string(not_found));
  return std::move(**c);
}

namespace {

// The caller chooses the error kind for a missing identity: edit_message and delete_conversation
// ask for NotFound, get_messages and build_ack for IdentityNotFound.
Result<std::string> local_peer_id_on(db::Connection& conn, ErrorKind not_found) {
  auto peer_id = db::get_local_peer_id_on(conn);
  if (!peer_id) return peer_id.error();
  if (!*peer_id) return AppError(not_found, "No identity");
  return std::move(**peer_id);
}

}  // namespace

Result<std::string> MessagingService::local_peer_id(ErrorKind not_found) {
  auto guard = db_->conn();
  return local_peer_id_on(*guard, not_found);
}

// The order decides which error is seen: a peer with neither a grant nor a contact entry gives the
// permission error, not "Contact not found". It reads through the caller's connection, so the
// answers belong to the same transaction as the message that depends on them.
Result<MessagingService::Correspondents> MessagingService::chat_correspondents(db::Connection& conn,
                                                                               std::string_view recipient) {
  auto local = local_peer_id_on(conn, ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  auto granted = wrap_store(db::has_active_grant_on(conn, *local, recipient, capability_text(Capability::Chat)));
  if (!granted) return granted.error();
  if (!*granted) return AppError::permission_denied("No chat permission with this peer");
  auto contact = wrap_store(db::get_contact_by_peer_id_on(conn, recipient));
  if (!contact) return contact.error();
  if (!*contact) return AppError::not_found("Contact not found");
  return Correspondents{std::move(*local), std::move(**contact)};
}

// Does the full work of send_message_encoded, including the size check on the encoded request, and
// then drops the encoded bytes.
Result<records::DirectMessage> MessagingService::send_message(std::string_view recipient, std::string_view content,
                                                              std::string_view content_type,
                                                              const std::optional<std::string>& reply_to) {
  auto sent = send_message_encoded(recipient, content, content_type, reply_to);
  if (!sent) return sent.error();
  return std::move(sent->message);
}

// Encrypts, signs and stores one message and returns it with its encoded request. The steps depend
// on each other: the counter is needed to encrypt, the ciphertext and clock to sign, and the
// signature to encode the request whose size decides whether the row is stored.
Result<OutgoingMessage> MessagingService::send_message_encoded(std::string_view recipient, std::string_view content,
                                                               std::string_view content_type,
                                                               const std::optional<std::string>& reply_to) {
  // The checks, counter, clock, row and event share one transaction: the
  // store is locked and read back once per message, and a failure keeps none
  // of them.
  auto guard = db_->conn();
  // Declared after the guard, so it is destroyed first: an uncommitted transaction ends while the
  // connection is still held.
  auto tx = wrap_store(db::Transaction::begin(*guard));
  if (!tx) return tx.error();
  auto parties = chat_correspondents(*guard, recipient);
  if (!parties) return parties.error();
  const std::string& local = parties->local;
  auto keys = identity_->get_keys();
  if (!keys) return keys.error();
  const std::string conversation_id = conversation_id_for(local, recipient);
  auto key = conversation_key(*identity_, parties->contact, conversation_id, local, recipient);
  if (!key) return key.error();

  // The hashes have to be read from the plain text here, since everything stored or sent below
  // carries only the ciphertext.
  const auto attachments = message_attachment_hashes(content);

  // A counter must not encrypt two different texts under one key. It also goes into the signed
  // record, because the recipient cannot decrypt without it.
  auto counter = wrap_store(db::next_send_counter_on(*guard, conversation_id));
  if (!counter) return counter.error();
  // Both peers encrypt under the same conversation key and count separately, so both may reach
  // counter 5. The direction from sender to recipient keeps those two nonces apart.
  auto ciphertext = encrypt_message_content(Key32(key->data(), 32), as_bytes(content), *counter,
                                            nonce_direction(local, recipient));
  if (!ciphertext) return ciphertext.error();
  const std::string message_id = crypto::uuid_v4();
  auto clock = wrap_store(db::next_lamport_clock_on(*guard, local));
  if (!clock) return clock.error();
  const std::int64_t timestamp = now_seconds();
  OSTREL_INFO(kLog, "MESSAGE SEND - sender_peer_id: {} (len={}), recipient_peer_id: {} (len={})", local,
              local.size(), recipient, recipient.size());

  // The signature covers the ciphertext and not the text, which lets receive_message verify a
  // message without decrypting it. A field added here changes the canonical bytes, so both peers
  // have to agree on it.
  records::DirectMessageSignable signable{
      .message_id = message_id,
      .conversation_id = conversation_id,
      .sender_peer_id = local,
      .recipient_peer_id = std::string(recipient),
      .content_encrypted = std::move(*ciphertext),
      .content_type = std::string(content_type),
      .reply_to = reply_to,
      .nonce_counter = *counter,
      .lamport_clock = static_cast<std::uint64_t>(*clock),
      .timestamp = timestamp,
  };
  // Its canonical bytes are both what is signed and the event's payload.
  auto payload = records::encode_signable(signable);
  if (!payload) return payload.error();
  auto message = records::direct_message_from(signable, records::sign_bytes(keys->signing_key(), *payload));
  // A request the peer could not read is refused here, before anything is
  // stored; its counter and clock stay used.
  auto request = records::encode_request_for(message);
  if (request.size() > records::kMaxMessagingRequestSize) {
    // Only the counter and the clock have been written at this point, so the commit keeps those
    // two and no trace of the message.
    if (auto r = tx->commit(); !r) return store_error(r.error());
    return AppError::validation("Message too large");
  }

  // The row, its attachments (served to the recipient) and its event go in together.
  if (auto r = db::insert_message_on(*guard, row_of(message, *clock, db::MessageStatus::Pending, std::nullopt)); !r) {
    return store_error(r.error());
  }
  // The hashes are stored beside the row because the row holds only ciphertext and could not be
  // searched for them.
  if (auto r = db::insert_sent_message_media_on(*guard, message.message_id, recipient, attachments); !r) {
    return store_error(r.error());
  }
  // The payload is moved away here, so it must already have been signed.
  auto event = event_of(message, *clock, "sent", std::move(*payload));
  if (auto r = db::insert_message_event_on(*guard, event); !r) return store_error(r.error());
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return OutgoingMessage{std::move(message), std::move(request)};
}

// Encrypts the new text under the conversation's key and stores it as an edit of an existing
// message. Ownership, recipient and key are settled before the transaction opens. The encoded edit
// record is stored too, so pending_deliveries can send it again without the text or the key.
Result<records::EditMessage> MessagingService::edit_message(std::string_view message_id,
                                                            std::string_view new_content, std::string_view peer_id) {
  auto local = local_peer_id(ErrorKind::NotFound);
  if (!local) return local.error();
  auto row = find_message(*db_, message_id);
  if (!row) return row.error();
  if (row->sender_peer_id != *local) return AppError::permission_denied("Can only edit your own messages");
  if (row->recipient_peer_id != peer_id) return AppError::validation("Edits go only to the message's recipient");
  auto contact = find_contact(row->recipient_peer_id, "Contact not found", false);
  if (!contact) return contact.error();
  auto key = conversation_key(*identity_, *contact, row->conversation_id, *local, row->recipient_peer_id);
  if (!key) return key.error();
  // A fresh counter (the old one already encrypted the first text), taken
  // in the transaction that stores the new text.
  auto guard = db_->conn();
  auto tx = wrap_store(db::Transaction::begin(*guard));
  if (!tx) return tx.error();
  auto counter = wrap_store(db::next_send_counter_on(*guard, row->conversation_id));
  if (!counter) return counter.error();
  auto ciphertext = encrypt_message_content(Key32(key->data(), 32), as_bytes(new_content), *counter,
                                            nonce_direction(*local, row->recipient_peer_id));
  if (!ciphertext) return ciphertext.error();
  records::EditMessage edit{std::string(message_id), std::move(*ciphertext), *counter, now_seconds()};
  // Encoded once: first measured inside a request, then moved into the stored edit. The size limit
  // applies to the whole request, not to the record alone.
  auto record = records::encode_messaging_message(edit);
  // A request the peer could not read changes nothing: the transaction,
  // counter included, rolls back.
  if (records::encode_messaging_request({"message", record}).size() > records::kMaxMessagingRequestSize) {
    return AppError::validation("Message too large");
  }
  // The edit keeps the clock of the message it changes; the ciphertext, counter and edit time are
  // new.
  db::SentEdit sent{
      .message_id = row->message_id,
      .conversation_id = row->conversation_id,
      .sender_peer_id = *local,
      .recipient_peer_id = row->recipient_peer_id,
      .lamport_clock = row->lamport_clock,
      .content_encrypted = edit.new_content_encrypted,
      .nonce_counter = edit.nonce_counter,
      .edited_at = edit.edited_at,
      .record = std::move(record),
  };
  auto stored = wrap_store(db::store_sent_edit_on(*guard, sent));
  if (!stored) return stored.error();
  // The row was read before this transaction began, so the message may have been deleted in
  // between. The store then reports false, and returning without a commit gives the counter back.
  if (!*stored) return AppError::not_found("Message not found");
  // The recipient may still fetch what any version not yet acknowledged
  // names, so the new text's attachments join the old ones.
  auto attached = db::insert_sent_message_media_on(*guard, message_id, row->recipient_peer_id,
                                                   message_attachment_hashes(new_content));
  if (!attached) return store_error(attached.error());
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return edit;
}

// Checks a message from a peer and stores it without decrypting it. The checks run from address to
// sender, contact, conversation id and signature, and the store comes last because it records the
// nonce: a message refused earlier must not use one up. A repeated message is a normal receipt,
// while a replay is an error.
Result<MessageReceipt> MessagingService::receive_message(const records::DirectMessage& m,
                                                         std::string_view connection_peer) {
  // The checks, the nonce and the rows share one transaction: the store is
  // locked and read back once per message.
  auto guard = db_->conn();
  auto tx = wrap_store(db::Transaction::begin(*guard));
  if (!tx) return tx.error();
  auto local = local_peer_id_on(*guard, ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  // Lines caused by peers stay at debug level.
  OSTREL_DEBUG(kLog, "MESSAGE RECEIVE - recipient in msg: {} (len={}) vs our identity: {} (len={})",
               codec::clip_peer_text(m.recipient_peer_id), m.recipient_peer_id.size(), *local, local->size());
  if (m.recipient_peer_id != *local) {
    OSTREL_DEBUG(kLog, "MESSAGE REJECTED - peer ID mismatch. Message for {} but we are {}",
                 codec::clip_peer_text(m.recipient_peer_id), *local);
    return AppError::validation("Message not for us");
  }
  // The sender field is only what the record claims. Tying it to the connection keeps one contact
  // from handing in a message signed by another.
  if (m.sender_peer_id != connection_peer) return AppError::validation("Sender is not the connected peer");
  auto contact = find_contact(*guard, m.sender_peer_id, "Sender not in contacts", true);
  if (!contact) return contact.error();
  // The id decides which conversation the row joins, and a signature covers a wrong id as readily
  // as a right one, so it is worked out again from the two peers.
  if (m.conversation_id != conversation_id_for(m.sender_peer_id, m.recipient_peer_id)) {
    return AppError::validation("Conversation id does not match the peers");
  }
  const auto signable = records::signable_of(m);
  auto key = contacts_->verifying_key(contact->public_key);
  if (!key) return key.error();
  auto valid = records::verify_record(*key, signable, m.signature);
  if (!valid) return valid.error();
  if (!*valid) return AppError::crypto("Invalid message signature");

  // Encoded again from the received fields, so the event holds the same canonical bytes the
  // signature was checked against.
  auto payload = records::encode_signable(signable);
  if (!payload) return payload.error();
  // The peer chooses this unsigned value, while the row's column is signed. A clock of 2^63 is
  // stored as 9223372036854775807, where a plain cast would turn it negative. The payload keeps
  // the value as it was signed.
  const auto clock = static_cast<std::int64_t>(std::min<std::uint64_t>(
      m.lamport_clock, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // The arrival time comes from the local clock; the sent time stays the sender's.
  const auto row = row_of(m, clock, db::MessageStatus::Delivered, now_seconds());
  const auto event = event_of(m, clock, "received", std::move(*payload));
  auto outcome = db::store_received_message_on(*guard, row, event);
  if (!outcome) return store_error(outcome.error());
  // Some outcomes must keep what the store call wrote and others must not; without a commit the
  // writes roll back when `tx` ends. A new outcome has to be sorted in keeps_writes as well as in
  // the switch below.
  if (db::keeps_writes(*outcome)) {
    if (auto r = tx->commit(); !r) return store_error(r.error());
  }
  // There is no default case, so a compiler can warn about an outcome left out. Replay leaves the
  // switch and reaches the error below it.
  switch (*outcome) {
    case db::ReceivedOutcome::Stored: return MessageReceipt::Stored;
    case db::ReceivedOutcome::AlreadyHeld: return MessageReceipt::AlreadyHeld;
    case db::ReceivedOutcome::Duplicate: return MessageReceipt::Duplicate;
    case db::ReceivedOutcome::Forgotten: return MessageReceipt::Forgotten;
    case db::ReceivedOutcome::Replay: break;
  }
  return AppError::crypto("Replay attack detected");
}

// Works from the record alone and does not read the stored row.
Result<std::vector<std::string>> MessagingService::received_attachment_hashes(const records::DirectMessage& m) {
  return received_attachments(m.sender_peer_id, m.recipient_peer_id, m.conversation_id, m.content_encrypted,
                              m.nonce_counter);
}

// An edit names only its message, so the parties and the conversation come from the stored row,
// while the ciphertext and counter come from the edit. The edit itself need not be stored yet, but
// its message must be.
Result<std::vector<std::string>> MessagingService::edited_attachment_hashes(std::string_view sender,
                                                                            const records::EditMessage& edit) {
  auto row = find_message(*db_, edit.message_id);
  if (!row) return row.error();
  if (row->sender_peer_id != sender) return AppError::permission_denied("Can only edit your own messages");
  return received_attachments(row->sender_peer_id, row->recipient_peer_id, row->conversation_id,
                              edit.new_content_encrypted, edit.nonce_counter);
}

// Derives the conversation key, decrypts, scans the text for markers and wipes it. The key is
// derived for the local identity and the sender, but decryption takes sender and recipient in the
// order the text was encrypted with; swapping them would give the nonce of the other direction.
Result<std::vector<std::string>> MessagingService::received_attachments(std::string_view sender,
                                                                        std::string_view recipient,
                                                                        std::string_view conversation_id,
                                                                        std::span<const std::uint8_t> ciphertext,
                                                                        std::uint64_t nonce_counter) {
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  auto contact = find_contact(sender, "Sender not in contacts", true);
  if (!contact) return contact.error();
  auto key = conversation_key(*identity_, *contact, conversation_id, *local, sender);
  if (!key) return key.error();
  auto plain = decrypt_message_content(Key32(key->data(), 32), ciphertext, nonce_counter, sender, recipient);
  if (!plain) return plain.error();
  auto hashes = message_attachment_hashes(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The hashes are copies of their own, so the plain text can be wiped now. Wiping before the scan
  // would leave nothing to find.
  crypto::wipe(*plain);
  return hashes;
}

// Verifies an ack and turns it into a store request without writing anything, so several acks can
// be checked one by one and then applied in a single apply_acks call. The contact and its key are
// looked up by the peer id in the ack, so the signature has to be that peer's.
Result<db::OwnMessageAck> MessagingService::check_ack(const records::MessageAck& ack) {
  auto contact = find_contact(ack.peer_id, "Ack sender not in contacts", true);
  if (!contact) return contact.error();
  const auto signable = records::signable_of(ack);
  auto key = contacts_->verifying_key(contact->public_key);
  if (!key) return key.error();
  auto valid = records::verify_record(*key, signable, ack.signature);
  if (!valid) return valid.error();
  if (!*valid) return AppError::crypto("Invalid ack signature");
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  // Only the local identity's own message to the acknowledging peer moves.
  return db::OwnMessageAck{ack.message_id, ack.conversation_id, std::move(*local), ack.peer_id,
                           ack.status == records::AckStatus::Read, ack.timestamp};
}

// The flags come back in the order of `acks`, one for each. Only acks that changed a row go on to
// settle the attachments, so a repeated ack costs no decryption, and a failure while settling does
// not alter the result.
Result<std::vector<bool>> MessagingService::apply_acks(std::span<const db::OwnMessageAck> acks) {
  auto changed = wrap_store(db::apply_own_message_acks(*db_, acks));
  if (!changed) return changed;
  for (std::size_t i = 0; i < acks.size(); ++i) {
    if ((*changed)[i]) settle_sent_media(acks[i].sender_peer_id, acks[i].message_id);
  }
  return changed;
}

// Passes a span of one ack; front() relies on apply_acks returning one flag for each ack given.
Result<bool> MessagingService::process_ack(const records::MessageAck& ack) {
  auto checked = check_ack(ack);
  if (!checked) return checked.error();
  auto changed = apply_acks(std::span(&*checked, 1));
  if (!changed) return changed.error();
  return changed->front();
}

// Stores a peer's edit of a message it sent earlier, still encrypted. The caller has to tell three
// endings apart: a receipt means the edit has been dealt with, NotFound means its message is not
// here, and other errors are refusals or failures.
Result<EditReceipt> MessagingService::apply_incoming_edit(std::string_view connection_peer,
                                                          const records::EditMessage& edit) {
  auto local = local_peer_id(ErrorKind::NotFound);
  if (!local) return local.error();
  auto row = find_message(*db_, edit.message_id);
  if (!row) {
    // Only a missing message goes on to the nonce lookup. A store failure must not be taken for a
    // missing message.
    if (row.error().kind() != ErrorKind::NotFound) return row.error();
    // A resend of an edit received before its conversation was deleted here
    // is taken; any other edit waits for its message.
    auto seen = wrap_store(db::received_nonce_recorded(*db_, conversation_id_for(*local, connection_peer),
                                                       connection_peer, edit.nonce_counter));
    if (!seen) return seen.error();
    if (*seen) return EditReceipt::Forgotten;
    return row.error();
  }
  // Tested before the connection check, so an edit aimed at a message sent from here gets its own
  // error.
  if (row->sender_peer_id == *local) return AppError::validation("Cannot apply incoming edit to our own message");
  if (row->sender_peer_id != connection_peer) return AppError::permission_denied("Can only edit your own messages");
  auto contact = find_contact(row->sender_peer_id, "Contact not found", true);
  if (!contact) return contact.error();
  // Two times are kept: the one the sender claims and the local time of arrival. The clock stays
  // that of the message, and the digest is filled in just below.
  db::ReceivedEdit received{
      .message_id = row->message_id,
      .conversation_id = row->conversation_id,
      .sender_peer_id = row->sender_peer_id,
      .recipient_peer_id = row->recipient_peer_id,
      .lamport_clock = row->lamport_clock,
      .content_encrypted = edit.new_content_encrypted,
      .content_digest = {},
      .nonce_counter = edit.nonce_counter,
      .sender_edited_at = edit.edited_at,
      .edited_at = now_seconds(),
  };
  // Taken over the ciphertext, so no key is needed and the identity may stay locked.
  const auto digest = crypto::sha256(edit.new_content_encrypted);
  received.content_digest.assign(digest.begin(), digest.end());
  auto outcome = wrap_store(db::store_received_edit(*db_, received));
  if (!outcome) return outcome.error();
  switch (*outcome) {
    case db::ReceivedEditOutcome::Applied: return EditReceipt::Applied;
    case db::ReceivedEditOutcome::Superseded: return EditReceipt::Superseded;
    case db::ReceivedEditOutcome::Duplicate: return EditReceipt::Duplicate;
    case db::ReceivedEditOutcome::Replay: break;
  }
  return AppError::crypto("Replay attack detected");
}

// Records a peer's answer to a sent edit and returns whether the edit was marked as done. A
// refusal settles the edit only when the peer had already acknowledged the message; for a message
// not yet delivered it gives false and leaves the edit unmarked.
Result<bool> MessagingService::edit_answered(std::string_view peer, std::string_view edit_event_id,
                                             std::string_view message_id, bool accepted) {
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  if (!accepted) {
    // The peer acknowledged the message and no longer holds it: the edit
    // has nothing left to change there.
    auto guard = db_->conn();
    // The guard ends with this block, before mark_edit_acknowledged is handed the database itself.
    auto r = db::get_message_on_conn(guard, message_id);
    if (!r) return store_error(r.error());
    // All of these must hold: the message exists, was sent from here to this very peer, and has
    // been delivered or read. Another peer's refusal therefore cannot settle the edit.
    const bool acknowledged = *r && (*r)->sender_peer_id == *local && (*r)->recipient_peer_id == peer &&
                              ((*r)->status == "delivered" || (*r)->status == "read");
    if (!acknowledged) return false;
  }
  auto done = wrap_store(db::mark_edit_acknowledged(*db_, edit_event_id, *local, peer));
  if (!done) return done.error();
  if (*done) settle_sent_media(*local, message_id);
  return *done;
}

// Cuts a message's recorded attachments down to those its current text names, once the store
// reports it settled. Sending and editing only add hashes: a message that named A and was edited
// to name B holds both until this runs, and B alone afterwards. It works as far as it can: a
// failure at any step returns without an error and leaves the longer list in place.
void MessagingService::settle_sent_media(std::string_view local, std::string_view message_id) {
  auto settled = db::sent_message_settled(*db_, message_id, local);
  if (!settled || !*settled) return;
  auto row = find_message(*db_, message_id);
  // A message that was never edited has nothing to trim, since its list came from the only text it
  // has had.
  if (!row || !row->edited_at) return;
  auto contact = find_contact(row->recipient_peer_id, "Contact not found", false);
  if (!contact) return;
  auto key = conversation_key(*identity_, *contact, row->conversation_id, local, row->recipient_peer_id);
  if (!key) return;
  // The message was sent from here, so the direction runs from local to recipient, as it did when
  // the text was encrypted.
  auto plain = decrypt_message_content(Key32(key->data(), 32), row->content_encrypted,
                                       static_cast<std::uint64_t>(row->nonce_counter), local,
                                       row->recipient_peer_id);
  if (!plain) return;
  auto hashes =
      message_attachment_hashes(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  crypto::wipe(*plain);
  // Taken only now, because find_message and find_contact above each take a guard of their own.
  auto guard = db_->conn();
  auto tx = db::Transaction::begin(*guard);
  if (!tx) return;
  // Returning here leaves the transaction uncommitted, so a replacement that failed halfway keeps
  // the old list.
  if (!db::replace_sent_message_media_on(*guard, message_id, row->recipient_peer_id, hashes)) return;
  if (auto r = tx->commit(); !r) {
    OSTREL_DEBUG(kLog, "Attachments of message {} not settled: {}", message_id, r.error().display());
  }
}

// Signs a "delivered" ack for a message. It does not look at the store, so the caller has to
// decide from receive_message's receipt whether an ack is due.
Result<records::MessageAck> MessagingService::build_ack(const records::DirectMessage& message) {
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  // The signature starts empty and is filled in last, because it is made over the other fields.
  records::MessageAck ack{message.message_id, message.conversation_id, *local, records::AckStatus::Delivered,
                          now_seconds(), {}};
  auto signature = identity_->sign_with_identity(records::signable_of(ack));
  if (!signature) return signature.error();
  ack.signature = std::move(*signature);
  return ack;
}

// Rebuilds unacknowledged messages from their stored payload and signature. A resend therefore
// carries the same id, counter and ciphertext as the first attempt, and the recipient can
// recognise it as the same message.
Result<std::vector<records::DirectMessage>> MessagingService::pending_messages(std::string_view peer,
                                                                               std::int64_t limit) {
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  auto rows = db::list_pending_messages(*db_, conversation_id_for(*local, peer), *local, peer, limit);
  if (!rows) return store_error(rows.error());
  std::vector<records::DirectMessage> out;
  out.reserve(rows->size());
  for (auto& p : *rows) {
    auto signable = records::decode_direct_message_signable(p.payload_cbor);
    if (!signable) {
      // One unreadable payload must not hold back the rest, so it is logged and skipped. The
      // result may be shorter than the rows read.
      OSTREL_WARN(kLog, "Stored message {} cannot be resent: {}", p.message_id, signable.error().message);
      continue;
    }
    out.push_back(records::direct_message_from(*signable, std::move(p.signature)));
  }
  return out;
}

// Combines unsent messages and edits into one list of encoded requests. The limit goes to each
// query separately, so a limit of 50 can give up to 100 deliveries.
Result<std::vector<PendingDelivery>> MessagingService::pending_deliveries(std::string_view peer,
                                                                         std::int64_t limit) {
  auto messages = pending_messages(peer, limit);
  if (!messages) return messages.error();
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  auto edits = wrap_store(db::list_pending_edits(*db_, conversation_id_for(*local, peer), *local, peer, limit));
  if (!edits) return edits.error();
  // Both lists are in the order they were made; merged by time, a message
  // before the edits of the same second, so an edit follows its message.
  std::vector<PendingDelivery> out;
  out.reserve(messages->size() + edits->size());
  std::size_t e = 0;
  for (const auto& m : *messages) {
    // With messages at 10 and 20 and edits at 10, 15 and 20, the result is message 10, edit 10,
    // edit 15, message 20, edit 20. The strict "<" is what puts a message ahead of an edit from
    // the same second.
    for (; e < edits->size() && (*edits)[e].edited_at < m.timestamp; ++e) {
      auto& edit = (*edits)[e];
      out.push_back({std::move(edit.message_id), std::move(edit.event_id),
                     records::encode_messaging_request({"message", std::move(edit.record)})});
    }
    // The empty event id marks a plain message; an edit carries the id that edit_answered expects.
    out.push_back({m.message_id, {}, records::encode_request_for(m)});
  }
  // Takes the edits no older than the last message, or all of them when no message is pending.
  for (; e < edits->size(); ++e) {
    auto& edit = (*edits)[e];
    out.push_back({std::move(edit.message_id), std::move(edit.event_id),
                   records::encode_messaging_request({"message", std::move(edit.record)})});
  }
  return out;
}

// Reads one page of a conversation and decrypts it for display. The contact and an unlocked
// identity are needed even when the page turns out empty, because the key is derived before the
// rows are looked at.
Result<std::vector<ChatMessage>> MessagingService::get_messages(std::string_view peer, std::int64_t limit,
                                                                std::optional<std::int64_t> before,
                                                                const std::optional<std::string>& before_message_id) {
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  const std::string conversation_id = conversation_id_for(*local, peer);
  // The tie-breaker of a page boundary: the clock and id of the message named.
  std::optional<db::MessagePageKey> before_key;
  // Times are whole seconds, so several messages can share one. If three were sent at second 100
  // and the last page ended between them, `before` alone cannot say where to go on. A named
  // message from another conversation or with another time is ignored, and the page then goes by
  // time only.
  if (before && before_message_id) {
    auto guard = db_->conn();
    auto r = db::get_message_on_conn(guard, *before_message_id);
    if (!r) return store_error(r.error());
    if (*r && (*r)->conversation_id == conversation_id && (*r)->sent_at == *before) {
      before_key = db::MessagePageKey{(*r)->lamport_clock, (*r)->message_id};
    }
  }
  auto rows = db::list_messages_page(*db_, conversation_id, limit, before, before_key);
  if (!rows) return store_error(rows.error());
  auto contact = find_contact(peer, "Contact not found", false);
  if (!contact) return contact.error();
  auto key = conversation_key(*identity_, *contact, conversation_id, *local, peer);
  if (!key) return key.error();

  std::vector<ChatMessage> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // One key serves both directions; each row's own sender and recipient select the right nonce.
    auto plain = decrypt_message_content(Key32(key->data(), 32), r.content_encrypted,
                                         static_cast<std::uint64_t>(r.nonce_counter), r.sender_peer_id,
                                         r.recipient_peer_id);
    // A row that cannot be decrypted shows a fixed text instead of failing the whole page, and
    // bytes that are not valid UTF-8 are replaced, so `content` is always displayable text.
    std::string content = plain ? codec::to_utf8_lossy(std::string_view(
                                      reinterpret_cast<const char*>(plain->data()), plain->size()))
                                : std::string(kDecryptionFailed);
    if (plain) crypto::wipe(*plain);
    // Has to be worked out before the row's sender id is moved into the result.
    const bool outgoing = r.sender_peer_id == *local;
    out.push_back(ChatMessage{
        .message_id = std::move(r.message_id),
        .conversation_id = std::move(r.conversation_id),
        .sender_peer_id = std::move(r.sender_peer_id),
        .recipient_peer_id = std::move(r.recipient_peer_id),
        .content = std::move(content),
        .content_type = std::move(r.content_type),
        .reply_to_message_id = std::move(r.reply_to_message_id),
        .sent_at = r.sent_at,
        .lamport_clock = r.lamport_clock,
        .delivered_at = r.delivered_at,
        .read_at = r.read_at,
        .status = std::move(r.status),
        .is_outgoing = outgoing,
        .edited_at = r.edited_at,
    });
  }
  return out;
}

Result<std::vector<db::ConversationSummary>> MessagingService::get_conversations() {
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  return wrap_store(db::list_conversations(*db_, *local));
}

// Counts rows without decrypting them, so neither the contact nor a key is needed.
Result<std::int64_t> MessagingService::get_unread_count(std::string_view peer) {
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  return wrap_store(db::count_unread_in_conversation(*db_, conversation_id_for(*local, peer), *local));
}

// Changes local rows only. No ack is built here, so telling the peer is left to the caller.
Result<std::int64_t> MessagingService::mark_conversation_read(std::string_view peer) {
  auto local = local_peer_id(ErrorKind::IdentityNotFound);
  if (!local) return local.error();
  return wrap_store(
      db::mark_conversation_messages_read(*db_, now_seconds(), conversation_id_for(*local, peer), *local));
}

// Received nonces have to outlive this call: apply_incoming_edit looks them up to answer Forgotten
// when an edit is sent again after its conversation was deleted.
Result<std::int64_t> MessagingService::delete_conversation(std::string_view peer) {
  auto local = local_peer_id(ErrorKind::NotFound);
  if (!local) return local.error();
  return wrap_store(db::delete_conversation_with_events(*db_, conversation_id_for(*local, peer)));
}

// Needs only the local id and the peer's id, so the history of a contact that has been removed can
// still be cleared.
Result<std::int64_t> MessagingService::clear_conversation_history(std::string_view peer) {
  auto local = local_peer_id(ErrorKind::NotFound);
  if (!local) return local.error();
  return wrap_store(db::delete_conversation_messages(*db_, conversation_id_for(*local, peer)));
}

}  // namespace ostrel::services
