/*
 * Turns messaging records into CBOR and reads their envelopes back, and moves signed fields
 * between a record and its signable form. On sending, the record is written as one map and those
 * bytes become the payload of a request. On receiving, only the envelope is undone here; the
 * payload comes out as raw bytes for decode_messaging_message. The keys written for a record must
 * agree with the field tables of that decoder. The functions share no state, and each encoder
 * returns a buffer of its own.
 */
#include "src/records/messaging_records.h"

#include <fmt/format.h>

#include "src/codec/cbor_writer.h"
#include "src/codec/peer_text.h"

namespace ostrel::records {

using codec::cbor_field;
using codec::CborField;

// Any value other than Read gives "delivered", so a new status needs its own branch here and in
// ack_status_from_text.
std::string_view ack_status_text(AckStatus s) { return s == AckStatus::Read ? "read" : "delivered"; }

// The match is exact, so "Read" gives nullopt; the record decoder reports that as an unknown
// variant.
std::optional<AckStatus> ack_status_from_text(std::string_view text) {
  if (text == "delivered") return AckStatus::Delivered;
  if (text == "read") return AckStatus::Read;
  return std::nullopt;
}

// The numbers are the places of the alternatives in MessagingMessage, so reordering that variant
// would put wrong tags on the wire.
std::string_view messaging_message_tag(const MessagingMessage& m) {
  switch (m.index()) {
    case 0: return "message";
    case 1: return "ack";
    default: return "edit_message";
  }
}

// Works because each alternative has a message_id. The reference points into m and is valid only
// as long as m holds that record.
const std::string& message_id_of(const MessagingMessage& m) {
  return std::visit([](const auto& r) -> const std::string& { return r.message_id; }, m);
}

namespace {

// The comma operator guarantees that a key is written before its value. reply_to is written even
// when empty, as null, which keeps the number of entries fixed.
void write_fields(codec::CborWriter& w, const DirectMessage& m) {
  w.key("message_id"), w.text(m.message_id);
  w.key("conversation_id"), w.text(m.conversation_id);
  w.key("sender_peer_id"), w.text(m.sender_peer_id);
  w.key("recipient_peer_id"), w.text(m.recipient_peer_id);
  w.key("content_encrypted"), w.byte_array(m.content_encrypted);
  w.key("content_type"), w.text(m.content_type);
  w.key("reply_to"), w.opt_text(m.reply_to);
  w.key("nonce_counter"), w.uint(m.nonce_counter);
  w.key("lamport_clock"), w.uint(m.lamport_clock);
  w.key("timestamp"), w.int64(m.timestamp);
  w.key("signature"), w.byte_array(m.signature);
}

void write_fields(codec::CborWriter& w, const MessageAck& a) {
  w.key("message_id"), w.text(a.message_id);
  w.key("conversation_id"), w.text(a.conversation_id);
  w.key("peer_id"), w.text(a.peer_id);
  w.key("status"), w.text(ack_status_text(a.status));
  w.key("timestamp"), w.int64(a.timestamp);
  w.key("signature"), w.byte_array(a.signature);
}

void write_fields(codec::CborWriter& w, const EditMessage& e) {
  w.key("message_id"), w.text(e.message_id);
  w.key("new_content_encrypted"), w.byte_array(e.new_content_encrypted);
  w.key("nonce_counter"), w.uint(e.nonce_counter);
  w.key("edited_at"), w.int64(e.edited_at);
}

// These must equal the number of keys the matching write_fields writes. The map head is written
// first and states the count, so a wrong number makes the record unreadable.
constexpr std::uint64_t field_count(const DirectMessage&) { return 11; }
constexpr std::uint64_t field_count(const MessageAck&) { return 6; }
constexpr std::uint64_t field_count(const EditMessage&) { return 4; }

}  // namespace

MessageBytes encode_messaging_message(const MessagingMessage& m) {
  MessageBytes out;
  codec::CborWriter w(out);
  std::visit(
      [&](const auto& r) {
        // One more than the fields, for "type": a direct message is a map of 12 entries, an ack of
        // 7 and an edit of 5.
        w.map(1 + field_count(r));
        w.key("type"), w.text(messaging_message_tag(m));
        write_fields(w, r);
      },
      m);
  return out;
}

// Takes over each field except the signature, which cannot cover itself. direct_message_from is
// the way back, so a new signed field belongs in both.
DirectMessageSignable signable_of(const DirectMessage& m) {
  return DirectMessageSignable{
      .message_id = m.message_id,
      .conversation_id = m.conversation_id,
      .sender_peer_id = m.sender_peer_id,
      .recipient_peer_id = m.recipient_peer_id,
      .content_encrypted = m.content_encrypted,
      .content_type = m.content_type,
      .reply_to = m.reply_to,
      .nonce_counter = m.nonce_counter,
      .lamport_clock = m.lamport_clock,
      .timestamp = m.timestamp,
  };
}

// The acknowledging peer goes under another name here, ack_sender_peer_id, and the status becomes
// the same text that write_fields puts on the wire.
MessageAckSignable signable_of(const MessageAck& a) {
  return MessageAckSignable{
      .message_id = a.message_id,
      .conversation_id = a.conversation_id,
      .ack_sender_peer_id = a.peer_id,
      .status = std::string(ack_status_text(a.status)),
      .timestamp = a.timestamp,
  };
}

// Joins the two parts without verifying that the signature fits the fields.
DirectMessage direct_message_from(const DirectMessageSignable& s, MessageBytes signature) {
  return DirectMessage{
      .message_id = s.message_id,
      .conversation_id = s.conversation_id,
      .sender_peer_id = s.sender_peer_id,
      .recipient_peer_id = s.recipient_peer_id,
      .content_encrypted = s.content_encrypted,
      .content_type = s.content_type,
      .reply_to = s.reply_to,
      .nonce_counter = s.nonce_counter,
      .lamport_clock = s.lamport_clock,
      .timestamp = s.timestamp,
      .signature = std::move(signature),
  };
}

codec::CborResult<DirectMessageSignable> decode_direct_message_signable(std::span<const std::uint8_t> bytes) {
  DirectMessageSignable s;
  CborField fields[] = {
      cbor_field("message_id", s.message_id),
      cbor_field("conversation_id", s.conversation_id),
      cbor_field("sender_peer_id", s.sender_peer_id),
      cbor_field("recipient_peer_id", s.recipient_peer_id),
      cbor_field("content_encrypted", s.content_encrypted),
      cbor_field("content_type", s.content_type),
      cbor_field("reply_to", s.reply_to),
      cbor_field("nonce_counter", s.nonce_counter),
      cbor_field("lamport_clock", s.lamport_clock),
      cbor_field("timestamp", s.timestamp),
  };
  // The fields are bound to the members of s, so a successful read has filled s; on failure s is
  // dropped and only the error is returned.
  if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
  return s;
}

MessageBytes encode_messaging_request(const MessagingRequest& r) {
  MessageBytes out;
  codec::CborWriter w(out);
  w.map(2);
  w.key("message_type"), w.text(r.message_type);
  // As an array of integers, a payload byte from 24 up takes two bytes. Ciphertext inside the
  // record is already such an array, so its byte 200 becomes 0x18 0xc8 there and 0x18 0x18 0x18
  // 0xc8 here: four bytes that count towards kMaxMessagingRequestSize.
  w.key("payload"), w.byte_array(r.payload);
  return out;
}

// All three entries are written whatever the outcome, with null for an absent id or error.
MessageBytes encode_messaging_response(const MessagingResponse& r) {
  MessageBytes out;
  codec::CborWriter w(out);
  w.map(3);
  w.key("success"), w.boolean(r.success);
  w.key("message_id"), w.opt_text(r.message_id);
  w.key("error"), w.opt_text(r.error);
  return out;
}

MessageBytes encode_request_for(const MessagingMessage& m) {
  return encode_messaging_request(MessagingRequest{"message", encode_messaging_message(m)});
}

// Checks the envelope alone: a request can be read successfully while its payload is no valid
// record.
codec::CborResult<MessagingRequest> decode_messaging_request(std::span<const std::uint8_t> bytes) {
  MessagingRequest r;
  CborField fields[] = {
      cbor_field("message_type", r.message_type),
      cbor_field("payload", r.payload),
  };
  if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
  return r;
}

codec::CborResult<MessagingResponse> decode_messaging_response(std::span<const std::uint8_t> bytes) {
  MessagingResponse r;
  CborField fields[] = {
      cbor_field("success", r.success),
      cbor_field("message_id", r.message_id),
      cbor_field("error", r.error),
  };
  if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
  // An absent id passes, and so does one of exactly kMaxRecordIdBytes bytes.
  if (r.message_id && r.message_id->size() > kMaxRecordIdBytes) {
    return codec::CborError{fmt::format("invalid length {}, expected at most {} bytes for field `message_id`",
                                        r.message_id->size(), kMaxRecordIdBytes)};
  }
  return r;
}

std::string debug_text(const MessagingResponse& r) {
  auto opt = [](const std::optional<std::string>& v) {
    // The text is clipped first and then quoted by {:?}, which escapes quotes and control
    // characters, so a line break sent by a peer shows as \n and the output stays on one line.
    return v ? fmt::format("Some({:?})", codec::clip_peer_text(*v)) : std::string("None");
  };
  return fmt::format("MessagingResponse {{ success: {}, message_id: {}, error: {} }}", r.success, opt(r.message_id),
                     opt(r.error));
}

}  // namespace ostrel::records
