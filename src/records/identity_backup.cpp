/*
 * Turns an identity into a JSON backup object and reads one back. Writing fills the keys in a
 * fixed order and stamps the export time. Reading checks type and version before the other keys,
 * then takes the texts one at a time and stops at the first bad one. Every refusal is built by one
 * helper, so all share a prefix. createdAt and note are written but not consulted on reading.
 */
#include "src/records/identity_backup.h"

#include <ctime>

#include <fmt/format.h>

#include "src/crypto/base64.h"

namespace ostrel::records {
namespace {

AppError invalid(std::string_view why) {
  return AppError::validation(fmt::format("Invalid backup file format: {}", why));
}

// A required text member of at most `max` bytes.
Result<std::string> text_member(const nlohmann::json& value, const char* key, std::size_t max) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return invalid(fmt::format("`{}` must be a text", key));
  // Checked through a reference, so an oversized text is refused before it is copied. The bound
  // counts bytes, not characters.
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > max) return invalid(fmt::format("`{}` is too long", key));
  return text;
}

}  // namespace

std::string iso8601_utc_millis(std::int64_t unix_ms) {
  // 1741183629123 splits into 1741183629 s and 123 ms, giving 2025-03-05T14:07:09.123Z. tm counts
  // years from 1900 and months from 0, hence the additions.
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unix_ms % 1000);
}

nlohmann::ordered_json identity_backup_to_json(const IdentityBackup& backup, std::int64_t now_ms) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = 1;
  j["type"] = kBackupType;
  j["peerId"] = backup.peer_id;
  j["displayName"] = backup.display_name;
  j["bio"] = backup.bio ? nlohmann::ordered_json(*backup.bio) : nlohmann::ordered_json(nullptr);
  j["createdAt"] = iso8601_utc_millis(now_ms);
  j["encryptedKeys"] = crypto::base64_encode(backup.encrypted_keys);
  j["note"] = kBackupNote;
  return j;
}

Result<IdentityBackup> read_identity_backup(const nlohmann::json& value) {
  if (!value.is_object()) return invalid("not an object");
  auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != kBackupType) {
    return invalid("`type` is not \"ostrel-identity-backup\"");
  }
  auto version = value.find("version");
  // Only the integer 1 passes: 1.0 is held as a float and "1" as a string, so both are refused.
  if (version == value.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return invalid("unsupported `version`");
  }
  IdentityBackup out;
  auto peer_id = text_member(value, "peerId", 128);
  if (!peer_id) return peer_id.error();
  out.peer_id = std::move(*peer_id);
  auto name = text_member(value, "displayName", kMaxBackupTextField);
  if (!name) return name.error();
  out.display_name = std::move(*name);
  // A missing bio and a null one both leave out.bio unset; a bio of another type is an error.
  if (auto bio = value.find("bio"); bio != value.end() && !bio->is_null()) {
    auto text = text_member(value, "bio", kMaxBackupTextField);
    if (!text) return text.error();
    out.bio = std::move(*text);
  }
  auto keys = text_member(value, "encryptedKeys", kMaxBackupBlobText);
  if (!keys) return keys.error();
  auto blob = crypto::base64_decode(*keys);
  // Data that decodes to no bytes at all is refused too.
  if (!blob || blob->empty()) return invalid("`encryptedKeys` is not Base64 key data");
  out.encrypted_keys = std::move(*blob);
  return out;
}

}  // namespace ostrel::records
