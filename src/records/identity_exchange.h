// The records of the identity exchange protocol ("/ostrel/identity/1.0.0"):
// a signed request and the signed response carrying the peer's keys and
// profile. Each is one canonical CBOR map per stream; decoding follows the
// strict reader's rules (cbor_reader.h) and ignores bytes after the map.
// Lengths of keys and signatures are not checked here: the handler that
// receives a response checks them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/codec/cbor_reader.h"

namespace ostrel::records {

struct IdentityRequest {
  std::string requester_peer_id;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;  // over identity_request_text()

  friend bool operator==(const IdentityRequest&, const IdentityRequest&) = default;
};

struct IdentityExchangeResponse {
  std::string peer_id;
  std::vector<std::uint8_t> public_key;     // Ed25519, 32 bytes when written
  std::vector<std::uint8_t> x25519_public;  // 32 bytes when written
  std::string display_name;
  std::optional<std::string> avatar_hash;
  std::optional<std::string> bio;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;  // over identity_response_text()

  friend bool operator==(const IdentityExchangeResponse&, const IdentityExchangeResponse&) = default;
};

// Appends the canonical map (3 and 8 entries, declaration order) to `out`.
void encode_identity_request(const IdentityRequest& r, std::vector<std::uint8_t>& out);
void encode_identity_response(const IdentityExchangeResponse& r, std::vector<std::uint8_t>& out);

// Reads the record at the start of `bytes`; the error names the field concerned.
codec::CborResult<IdentityRequest> decode_identity_request(std::span<const std::uint8_t> bytes);
codec::CborResult<IdentityExchangeResponse> decode_identity_response(std::span<const std::uint8_t> bytes);

// The signed texts: "<peer id>:<timestamp>" and
// "<peer id>:<display name>:<timestamp>" (decimal, "-" when negative; the
// display name inserted unchanged, colons included).
std::string identity_request_text(std::string_view requester_peer_id, std::int64_t timestamp);
std::string identity_response_text(std::string_view peer_id, std::string_view display_name, std::int64_t timestamp);

// A readable one-line form for log lines.
std::string debug_text(const IdentityExchangeResponse& r);

}  // namespace ostrel::records
