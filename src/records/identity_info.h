// The identity records the interface sees: IdentityInfo, the public view of
// the local identity row (never the encrypted key blob), and
// CreateIdentityRequest, the argument of create_identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/codec/json_reader.h"
#include "src/db/repositories/identity_repo.h"

namespace ostrel::records {

struct IdentityInfo {
  std::string peer_id;
  std::string public_key;     // Base64 (standard, padded) of the Ed25519 public key
  std::string x25519_public;  // Base64 of the X25519 public key
  std::string display_name;
  std::optional<std::string> avatar_hash;
  std::optional<std::string> bio;
  std::optional<std::string> passphrase_hint;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const IdentityInfo&, const IdentityInfo&) = default;
};

// The public view of the row; the key blob is dropped.
IdentityInfo identity_to_info(db::LocalIdentityRecord record);

// The nine keys in declaration order, null for absent values.
nlohmann::ordered_json identity_info_to_json(const IdentityInfo& info);
// The same as compact text.
std::string identity_info_compact_json(const IdentityInfo& info);

struct CreateIdentityRequest {
  std::string display_name;
  std::string passphrase;
  std::optional<std::string> bio;
  std::optional<std::string> passphrase_hint;
};

// Reads the argument value (already parsed): an object, or an array of the
// four values. The error's message (no position) is what the dispatcher puts
// after "invalid args `request` for command `create_identity`: ".
codec::JsonResult<CreateIdentityRequest> read_create_identity_request(const nlohmann::json& value);

}  // namespace ostrel::records
