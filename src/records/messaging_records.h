// The records of the messaging protocol ("/ostrel/messaging/1.0.0").
//
// A request is an envelope (MessagingRequest) whose payload holds the CBOR of
// one inner MessagingMessage: a direct message, an acknowledgement or an
// edit. The answer is a MessagingResponse. Everything is written in the
// canonical form of cbor_writer.h (definite lengths, shortest heads, bytes as
// arrays of unsigned integers, absent values as null).
//
// The envelope and the response are read with the strict reader
// (cbor_reader.h); the inner record has its own, more tolerant decoder
// (messaging_message_decoder.h).
//
// An edit carries the author's new ciphertext and the fresh send counter it
// was encrypted under, never plain text: every stored ciphertext is made by
// its message's sender under a nonce of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/codec/cbor_reader.h"
#include "src/records/signable_records.h"

namespace ostrel::records {

using MessageBytes = std::vector<std::uint8_t>;

// Readers of a request stream stop at this many bytes; a message whose
// request would be longer is refused before it is stored.
inline constexpr std::size_t kMaxMessagingRequestSize = 1'048'576;
inline constexpr std::size_t kMaxMessagingResponseSize = 10'485'760;

enum class AckStatus : std::uint8_t { Delivered, Read };
// "delivered" or "read".
std::string_view ack_status_text(AckStatus s);
std::optional<AckStatus> ack_status_from_text(std::string_view text);

struct DirectMessage {  // tag "message", 11 fields
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  MessageBytes content_encrypted;
  std::string content_type;
  std::optional<std::string> reply_to;
  std::uint64_t nonce_counter = 0;
  std::uint64_t lamport_clock = 0;
  std::int64_t timestamp = 0;
  MessageBytes signature;  // over the DirectMessageSignable of the ten fields above

  friend bool operator==(const DirectMessage&, const DirectMessage&) = default;
};

struct MessageAck {  // tag "ack", 6 fields
  std::string message_id;
  std::string conversation_id;
  std::string peer_id;  // the acknowledging peer
  AckStatus status = AckStatus::Delivered;
  std::int64_t timestamp = 0;
  MessageBytes signature;  // over the MessageAckSignable

  friend bool operator==(const MessageAck&, const MessageAck&) = default;
};

struct EditMessage {  // tag "edit_message", 4 fields; not signed
  std::string message_id;
  MessageBytes new_content_encrypted;  // under the author's nonce_counter below
  std::uint64_t nonce_counter = 0;
  std::int64_t edited_at = 0;  // the author's clock; receivers stamp their own

  friend bool operator==(const EditMessage&, const EditMessage&) = default;
};

using MessagingMessage = std::variant<DirectMessage, MessageAck, EditMessage>;

// "message", "ack" or "edit_message".
std::string_view messaging_message_tag(const MessagingMessage& m);
const std::string& message_id_of(const MessagingMessage& m);

// The single map: "type" first, then the record's fields in order.
MessageBytes encode_messaging_message(const MessagingMessage& m);

// The bytes a direct message's and an acknowledgement's signatures cover.
DirectMessageSignable signable_of(const DirectMessage& m);
MessageAckSignable signable_of(const MessageAck& a);
// A direct message from its signed fields and signature.
DirectMessage direct_message_from(const DirectMessageSignable& s, MessageBytes signature);
// Reads a stored DirectMessageSignable map (an event's payload) back.
codec::CborResult<DirectMessageSignable> decode_direct_message_signable(std::span<const std::uint8_t> bytes);

struct MessagingRequest {
  std::string message_type = "message";  // never looked at by the receiver
  MessageBytes payload;                  // one encoded MessagingMessage

  friend bool operator==(const MessagingRequest&, const MessagingRequest&) = default;
};

struct MessagingResponse {
  bool success = false;
  std::optional<std::string> message_id;
  std::optional<std::string> error;

  friend bool operator==(const MessagingResponse&, const MessagingResponse&) = default;
};

MessageBytes encode_messaging_request(const MessagingRequest& r);
MessageBytes encode_messaging_response(const MessagingResponse& r);
// The request around one inner record, with message_type "message".
MessageBytes encode_request_for(const MessagingMessage& m);

// Strict envelope readers: a map (definite or not) with text keys, unknown
// keys skipped, repeated keys refused; the payload only as an array of bytes.
// A response naming a message id longer than kMaxRecordIdBytes is refused.
codec::CborResult<MessagingRequest> decode_messaging_request(std::span<const std::uint8_t> bytes);
codec::CborResult<MessagingResponse> decode_messaging_response(std::span<const std::uint8_t> bytes);

// MessagingResponse { success: true, message_id: Some("m1"), error: None },
// its texts cut as a peer's.
std::string debug_text(const MessagingResponse& r);

}  // namespace ostrel::records
