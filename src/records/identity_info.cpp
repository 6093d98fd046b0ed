/*
 * Carries identity data across the border to the interface: a database row goes out as JSON, and
 * the arguments for a new identity come in from JSON. On the way out the row is first reduced to
 * its public view, and both JSON forms are built from that view alone, so a row field not copied
 * there cannot reach the output.
 */
#include "src/records/identity_info.h"

#include "src/crypto/base64.h"

namespace ostrel::records {
namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Taking the record by value lets its texts be moved out instead of copied.
IdentityInfo identity_to_info(db::LocalIdentityRecord record) {
  IdentityInfo info;
  info.peer_id = std::move(record.peer_id);
  info.public_key = crypto::base64_encode(record.public_key);
  info.x25519_public = crypto::base64_encode(record.x25519_public);
  info.display_name = std::move(record.display_name);
  info.avatar_hash = std::move(record.avatar_hash);
  info.bio = std::move(record.bio);
  info.passphrase_hint = std::move(record.passphrase_hint);
  info.created_at = record.created_at;
  info.updated_at = record.updated_at;
  return info;
}

nlohmann::ordered_json identity_info_to_json(const IdentityInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["peerId"] = info.peer_id;
  j["publicKey"] = info.public_key;
  j["x25519Public"] = info.x25519_public;
  j["displayName"] = info.display_name;
  j["avatarHash"] = opt(info.avatar_hash);
  j["bio"] = opt(info.bio);
  j["passphraseHint"] = opt(info.passphrase_hint);
  j["createdAt"] = info.created_at;
  j["updatedAt"] = info.updated_at;
  return j;
}

std::string identity_info_compact_json(const IdentityInfo& info) {
  // Indent -1 gives one line, and non-ASCII text stays as UTF-8. With replace, invalid UTF-8
  // becomes U+FFFD; the default handler would throw.
  return identity_info_to_json(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

codec::JsonResult<CreateIdentityRequest> read_create_identity_request(const nlohmann::json& value) {
  auto doc = codec::JsonDocument::from_value(value);
  if (!doc) return doc.error();
  CreateIdentityRequest req;
  // The order matters as well as the names: the array form is matched by position.
  codec::JsonField fields[] = {
      codec::json_field("displayName", req.display_name),
      codec::json_field("passphrase", req.passphrase),
      codec::json_field("bio", req.bio),
      codec::json_field("passphraseHint", req.passphrase_hint),
  };
  if (auto st = codec::read_json_record(*doc, doc->root(), "CreateIdentityRequest", fields); !st) return st.error();
  return req;
}

}  // namespace ostrel::records
