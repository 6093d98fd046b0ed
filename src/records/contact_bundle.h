// The contact string: "ostrel://" followed by the JSON text of a
// ContactBundle in URL-safe Base64 without padding. It carries what another
// user needs to add the issuer: an address to dial (ending in the issuer's
// "/p2p/" peer id), the display name, both public keys (standard padded
// Base64 texts) and the optional bio and avatar hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"

namespace ostrel::records {

inline constexpr std::string_view kContactStringScheme = "ostrel://";

struct ContactBundle {
  std::string multiaddr;
  std::string display_name;
  std::string public_key;     // standard Base64 with padding
  std::string x25519_public;  // standard Base64 with padding
  std::optional<std::string> bio;
  std::optional<std::string> avatar_hash;

  friend bool operator==(const ContactBundle&, const ContactBundle&) = default;
};

// The compact JSON text, keys multiaddr, displayName, publicKey,
// x25519Public, bio, avatarHash in this order (null for absent values);
// non-ASCII written as UTF-8. Serialization "Failed to serialize contact:
// {}" for text that is not valid UTF-8.
Result<std::string> contact_bundle_json(const ContactBundle& bundle);
Result<std::string> encode_contact_string(const ContactBundle& bundle);

// Reads a contact string. Validation "Invalid contact string format" (no
// exact scheme), "Invalid contact encoding: {}" (not strict unpadded
// URL-safe Base64), "Invalid contact data: {}" (not one bundle: an object
// whose repeated keys are refused, or an array of the six values).
Result<ContactBundle> decode_contact_string(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);
// Strict: no "=", no character outside the URL-safe alphabet, no lone last
// character, unused trailing bits zero. The error names what is wrong.
Result<std::vector<std::uint8_t>> base64url_decode_unpadded(std::string_view text);

// A key text: standard padded Base64; when its bytes are themselves such a
// text, the bytes inside (keys written twice over come out the same). No
// length check. The error names what is wrong.
Result<std::vector<std::uint8_t>> decode_key_text(std::string_view text);

// The text after the last "/p2p/" of an address; none without one.
std::optional<std::string> peer_id_after_last_p2p(std::string_view multiaddr);

}  // namespace ostrel::records
