/*
 * Decides whether a peer's identity record may be acted on, by running checks in a fixed order and
 * returning the text of the first that fails. The id is compared with the connection's peer first,
 * then the key is checked, then the signature over a text rebuilt from the record's fields. Size
 * checks come before the calls that rely on them.
 */
#include "src/p2p/identity_exchange_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/crypto/ed25519.h"
#include "src/services/crypto_service.h"

namespace ostrel::p2p {
namespace {

// The span borrows the string's bytes, so callers keep the text in a named variable until
// verification is over.
std::span<const std::uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_media_hash(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> identity_request_refusal(const PeerId& peer, const records::IdentityRequest& request) {
  const std::string sender = peer.to_base58();
  if (request.requester_peer_id != sender) return "requester is not the connection's peer";
  // The key is read from the connection's peer id, so a requester cannot choose the key it is
  // checked with.
  auto key = peer.public_key();
  if (!key || key->type() != netstack::KeyType::ed25519) return "peer has no Ed25519 key";
  auto verifying = crypto::Ed25519VerifyingKey::from_bytes(key->data());
  if (!verifying) return "peer key is not an Ed25519 point";
  // The fixed-size span below needs exactly 64 bytes; building it over a shorter signature would
  // be undefined behaviour.
  if (request.signature.size() != crypto::kEd25519SignatureSize) return "signature is not 64 bytes";
  const std::string text = records::identity_request_text(request.requester_peer_id, request.timestamp);
  if (!verifying->verify(text_bytes(text),
                         std::span<const std::uint8_t, crypto::kEd25519SignatureSize>(request.signature.data(), 64))) {
    return "signature does not verify";
  }
  return std::nullopt;
}

std::optional<std::string> identity_response_refusal(const PeerId& peer,
                                                     const records::IdentityExchangeResponse& r) {
  const std::string sender = peer.to_base58();
  // The claimed id is shown only once it is known to be the sender's.
  if (r.peer_id != sender) {
    // The precision .64 cuts a claimed id of any length to 64 characters in the log.
    return fmt::format("Identity response peer ID mismatch: expected {}, got {:.64}", sender, r.peer_id);
  }
  // Must precede the Key32 view below, which is built over exactly 32 bytes.
  if (r.public_key.size() != crypto::kEd25519PublicKeySize) {
    return fmt::format("Identity response from {} has invalid public key length (expected 32, got {})", sender,
                       r.public_key.size());
  }
  auto key = crypto::Ed25519VerifyingKey::from_bytes(r.public_key);
  if (!key) {
    return fmt::format("Identity response from {} has invalid Ed25519 public key: {}", sender, key.error().message);
  }
  auto derived = services::peer_id_from_public_key(services::Key32(r.public_key.data(), 32));
  if (!derived) {
    return fmt::format("Identity response from {}: failed to derive peer ID from public key: {}", sender,
                       derived.error().display());
  }
  // r.peer_id already equals the sender here, so a match ties the key to the connection's peer.
  if (*derived != r.peer_id) {
    return fmt::format("Identity response from {}: public key derives peer ID {} but response claims {} - rejecting "
                       "identity",
                       sender, *derived, r.peer_id);
  }
  if (r.signature.size() != crypto::kEd25519SignatureSize) {
    return fmt::format("Identity response from {} has invalid signature format: expected 64 bytes, got {}", sender,
                       r.signature.size());
  }
  const std::string text = records::identity_response_text(r.peer_id, r.display_name, r.timestamp);
  if (!key->verify(text_bytes(text),
                   std::span<const std::uint8_t, crypto::kEd25519SignatureSize>(r.signature.data(), 64))) {
    return fmt::format("Identity response from {} failed signature verification - rejecting identity", sender);
  }
  // The limits count bytes, not characters, and are inclusive: a name of 1024 bytes passes and one
  // of 1025 is refused. A missing bio passes.
  if (r.display_name.size() > kMaxPeerDisplayNameBytes || (r.bio && r.bio->size() > kMaxPeerBioBytes)) {
    return fmt::format("Identity response from {} has an oversized display name or bio - rejecting identity", sender);
  }
  // A missing hash passes, but one that is present and empty is refused.
  if (r.avatar_hash && !is_media_hash(*r.avatar_hash)) {
    return fmt::format("Identity response from {} has a malformed avatar hash - rejecting identity", sender);
  }
  return std::nullopt;
}

}  // namespace ostrel::p2p
