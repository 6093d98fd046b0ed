// The identity backup file: the identity's public fields and its key blob as
// protected at rest under the passphrase. The file never holds a key in the
// clear; the passphrase is needed to restore it.
//
//   {"version":1, "type":"ostrel-identity-backup", "peerId", "displayName",
//    "bio" (text or null), "createdAt" (ISO 8601 UTC with milliseconds),
//    "encryptedKeys" (Base64 of the key blob), "note"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/app_error.h"

namespace ostrel::records {

inline constexpr std::string_view kBackupType = "ostrel-identity-backup";
inline constexpr std::string_view kBackupNote = "Keep this file safe. You'll need your passphrase to restore it.";
// Bounds of what a backup may carry: a key blob is under 200 bytes; names
// and bios are short texts typed by a person.
inline constexpr std::size_t kMaxBackupBlobText = 4096;
inline constexpr std::size_t kMaxBackupTextField = 16 * 1024;

struct IdentityBackup {
  std::string peer_id;
  std::string display_name;
  std::optional<std::string> bio;
  std::vector<std::uint8_t> encrypted_keys;  // the key blob
};

// The file's object, keys in file order; `now_ms` is the moment of export.
nlohmann::ordered_json identity_backup_to_json(const IdentityBackup& backup, std::int64_t now_ms);

// Reads a parsed backup object. Validation "Invalid backup file format" with
// the reason in the details when a key is missing, of the wrong type or out
// of bounds, the type or version is not this format's, or the key data is
// not Base64.
Result<IdentityBackup> read_identity_backup(const nlohmann::json& value);

// "2025-03-05T14:07:09.123Z"
std::string iso8601_utc_millis(std::int64_t unix_ms);

}  // namespace ostrel::records
