/*
 * Converts the identity request and response between structs and CBOR maps, and builds the texts
 * their signatures cover. Writers emit a fixed entry count and then that many pairs; readers bind
 * the same names to a local record and let the shared decoder fill it. The signed texts do not
 * depend on the CBOR layout. No signature is made or checked here.
 */
#include "src/records/identity_exchange.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/codec/cbor_writer.h"

namespace ostrel::records {

using codec::cbor_field;
using codec::CborField;

void encode_identity_request(const IdentityRequest& r, std::vector<std::uint8_t>& out) {
  codec::CborWriter w(out);
  // The count must match the pairs that follow, so a new field needs a higher number. The comma
  // operator runs each key before its value.
  w.map(3);
  w.key("requester_peer_id"), w.text(r.requester_peer_id);
  w.key("timestamp"), w.int64(r.timestamp);
  w.key("signature"), w.byte_array(r.signature);
}

void encode_identity_response(const IdentityExchangeResponse& r, std::vector<std::uint8_t>& out) {
  codec::CborWriter w(out);
  w.map(8);
  w.key("peer_id"), w.text(r.peer_id);
  w.key("public_key"), w.byte_array(r.public_key);
  w.key("x25519_public"), w.byte_array(r.x25519_public);
  w.key("display_name"), w.text(r.display_name);
  w.key("avatar_hash"), w.opt_text(r.avatar_hash);
  w.key("bio"), w.opt_text(r.bio);
  w.key("timestamp"), w.int64(r.timestamp);
  w.key("signature"), w.byte_array(r.signature);
}

codec::CborResult<IdentityRequest> decode_identity_request(std::span<const std::uint8_t> bytes) {
  IdentityRequest r;
  // The entries are bound to r, so decoding fills it in place. On failure only the error is
  // returned and a partly filled record is dropped.
  CborField fields[] = {
      cbor_field("requester_peer_id", r.requester_peer_id),
      cbor_field("timestamp", r.timestamp),
      cbor_field("signature", r.signature),
  };
  if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
  return r;
}

codec::CborResult<IdentityExchangeResponse> decode_identity_response(std::span<const std::uint8_t> bytes) {
  IdentityExchangeResponse r;
  CborField fields[] = {
      cbor_field("peer_id", r.peer_id),
      cbor_field("public_key", r.public_key),
      cbor_field("x25519_public", r.x25519_public),
      cbor_field("display_name", r.display_name),
      cbor_field("avatar_hash", r.avatar_hash),
      cbor_field("bio", r.bio),
      cbor_field("timestamp", r.timestamp),
      cbor_field("signature", r.signature),
  };
  if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
  return r;
}

std::string identity_request_text(std::string_view requester_peer_id, std::int64_t timestamp) {
  // Signer and verifier must build this byte for byte alike: p1 at 1700 gives "p1:1700".
  return fmt::format("{}:{}", requester_peer_id, timestamp);
}

std::string identity_response_text(std::string_view peer_id, std::string_view display_name, std::int64_t timestamp) {
  return fmt::format("{}:{}:{}", peer_id, display_name, timestamp);
}

std::string debug_text(const IdentityExchangeResponse& r) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? fmt::format("Some({:?})", *v) : std::string("None");
  };
  // {:?} quotes and escapes texts, so a line break in a display name cannot split the log line.
  // Doubled braces print as single ones.
  return fmt::format(
      "IdentityExchangeResponse {{ peer_id: {:?}, public_key: {}, x25519_public: {}, display_name: {:?}, "
      "avatar_hash: {}, bio: {}, timestamp: {}, signature: {} }}",
      r.peer_id, r.public_key, r.x25519_public, r.display_name, opt(r.avatar_hash), opt(r.bio), r.timestamp,
      r.signature);
}

}  // namespace ostrel::records
