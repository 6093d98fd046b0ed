/*
 * Turns a contact bundle into a shareable link and back. Encoding goes from the bundle to JSON
 * text, then to URL-safe Base64, then puts the scheme in front; decoding undoes these steps in
 * reverse and stops at the first that fails. Failures come back as AppError values. The key and
 * address texts travel as plain strings, so taking them apart is a separate step, done with
 * decode_key_text and peer_id_after_last_p2p.
 */
#include "src/records/contact_bundle.h"

#include <nlohmann/json.hpp>

#include "src/codec/json_reader.h"
#include "src/crypto/base64.h"

namespace ostrel::records {
namespace {

constexpr std::string_view kP2p = "/p2p/";

}  // namespace

std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out = crypto::base64_encode_unpadded(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64url_decode_unpadded(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // The standard alphabet's own "+" and "/", and padding, are not URL-safe.
    if (c == '+' || c == '/') return AppError::validation("invalid character '" + std::string(1, c) + "'");
    if (c == '=') return AppError::validation("padding is not allowed");
    // The swaps come after the checks on purpose: once "-" has become "+", it could not be told
    // from a "+" that was in the input.
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto bytes = crypto::base64_decode_unpadded(standard);
  if (!bytes) return AppError::validation(bytes.error().message);
  return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> decode_key_text(std::string_view text) {
  auto outer = crypto::base64_decode(text);
  if (!outer) return AppError::validation("not canonical padded Base64");
  const std::string inner_text(outer->begin(), outer->end());
  // A failed second decoding is not an error: the bytes were then the key itself and the first
  // result stands. At most one extra layer is removed.
  if (auto inner = crypto::base64_decode(inner_text)) return std::move(*inner);
  return std::move(*outer);
}

std::optional<std::string> peer_id_after_last_p2p(std::string_view multiaddr) {
  // Searching from the end picks the final peer of a relayed address: "/p2p/R/p2p-circuit/p2p/B"
  // gives "B". An address that ends in "/p2p/" gives an empty string, not nullopt.
  const auto at = multiaddr.rfind(kP2p);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(multiaddr.substr(at + kP2p.size()));
}

Result<std::string> contact_bundle_json(const ContactBundle& b) {
  auto nullable = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["multiaddr"] = b.multiaddr;
  j["displayName"] = b.display_name;
  j["publicKey"] = b.public_key;
  j["x25519Public"] = b.x25519_public;
  j["bio"] = nullable(b.bio);
  j["avatarHash"] = nullable(b.avatar_hash);
  try {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return AppError::serialization(std::string("Failed to serialize contact: ") + e.what());
  }
}

Result<std::string> encode_contact_string(const ContactBundle& bundle) {
  auto json = contact_bundle_json(bundle);
  if (!json) return json.error();
  return std::string(kContactStringScheme) +
         base64url_encode_unpadded({reinterpret_cast<const std::uint8_t*>(json->data()), json->size()});
}

Result<ContactBundle> decode_contact_string(std::string_view text) {
  if (!text.starts_with(kContactStringScheme)) return AppError::validation("Invalid contact string format");
  auto bytes = base64url_decode_unpadded(text.substr(kContactStringScheme.size()));
  // A link cut short while copying is the usual cause; the decoder's own
  // words ("missing closing quote") would not tell the person that.
  constexpr std::string_view kDamaged = "the link is cut short or damaged; copy it again whole";
  if (!bytes) return AppError::validation("Invalid contact encoding: " + std::string(kDamaged));
  auto doc = codec::JsonDocument::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc) return AppError::validation("Invalid contact data: " + std::string(kDamaged));
  ContactBundle b;
  codec::JsonField fields[] = {
      codec::json_field("multiaddr", b.multiaddr),
      codec::json_field("displayName", b.display_name),
      codec::json_field("publicKey", b.public_key),
      codec::json_field("x25519Public", b.x25519_public),
      codec::json_field("bio", b.bio),
      codec::json_field("avatarHash", b.avatar_hash),
  };
  // The reader's own words are kept here because the text did parse as JSON, so they can say what
  // is wrong with its content.
  if (auto st = codec::read_json_record(*doc, doc->root(), "ContactBundle", fields); !st) {
    return AppError::validation("Invalid contact data: " + st.error().text());
  }
  return b;
}

}  // namespace ostrel::records
