/*
 * Decides what is served to a peer, builds the encoded answer and judges the answers to our own
 * fetches. An inbound request goes through media_request_refusal(), and prepare_media_answer() is
 * for those it lets pass; a fetched answer goes through take_media_answer(), which stores bytes
 * only after their hash matches. Failures come back as values: a refusal text, an encoded error
 * answer or a FetchedMedia kind. Both directions check the SHA-256 of the bytes against the hash
 * that was asked for.
 */
#include "src/p2p/media_exchange.h"

#include <fmt/format.h>

#include "src/crypto/sha256.h"
#include "src/logging/log.h"
#include "src/logging/log_rate_limiter.h"
#include "src/p2p/network.h"
#include "src/services/contacts_service.h"
#include "src/services/media_service.h"

namespace ostrel::p2p {
namespace {

constexpr std::string_view kLog = kNetworkLogTarget;

// The comparison is case-sensitive, so a name ending in .JPG is served as
// application/octet-stream.
std::string_view served_mime_type(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

// Returns the literal from the list and not the argument, so the result outlives the answer it was
// read from.
std::string_view stored_mime_type(std::string_view answered) {
  for (std::string_view t : {"image/jpeg", "image/png", "image/gif", "image/webp"}) {
    if (answered == t) return t;
  }
  return "application/octet-stream";
}

MediaAnswer error_answer(std::string text) {
  MediaAnswer out;
  // Encodes a copy of the text, before the text itself is moved into out.error.
  records::encode_media_fetch_response(records::MediaError{text}, out.encoded);
  out.error = std::move(text);
  return out;
}

// Every file the store takes fits an answer, whatever its bytes.
static_assert(records::kMaxMediaFileBytes == services::kMaxMediaBytes);

}  // namespace

std::optional<std::string> media_request_refusal(const PeerId& sender, const records::MediaFetchRequest& request,
                                                 services::ContactsService* contacts, services::MediaService* media,
                                                 std::string_view local_peer_id,
                                                 std::optional<std::string_view> own_avatar_hash) {
  const std::string peer = sender.to_base58();
  // The requester must be this connection's peer before anything is looked up.
  if (request.requester_peer_id != peer) return "peer_id mismatch";
  if (!contacts) return "Internal error";
  auto contact = contacts->get_contact(peer);
  if (!contact) {
    OSTREL_PEER_WARN(kLog, peer, "media-contact-check", "Error checking contact status: {}",
                     contact.error().display());
    return "Internal error";
  }
  // The outer result, handled above, says whether the lookup worked; the inner one is empty for a
  // stranger.
  if (!*contact || (*contact)->is_blocked) {
    OSTREL_PEER_INFO(kLog, peer, "media-denied", "Media fetch denied: {} is not a contact", peer);
    return "Not a contact";
  }
  if (!media) return "Media service unavailable";
  // Runs before the lookups below, so a malformed hash never reaches the media service.
  if (!services::is_lowercase_media_hash(request.media_hash)) return "Media not found";
  // Our profile photo and our standing posts' media go to any contact; a
  // chat attachment only to the contact we sent it to.
  if (own_avatar_hash && *own_avatar_hash == request.media_hash) return std::nullopt;
  auto attached = media->is_attached_to_standing_post(request.media_hash, local_peer_id);
  // Runs only when the first lookup succeeded and said no. Its result replaces the first, so an
  // error from either lookup ends in the same branch below.
  if (attached && !*attached) attached = media->is_attached_to_message_sent_to(request.media_hash, peer);
  if (!attached) {
    OSTREL_PEER_WARN(kLog, peer, "media-lookup", "Error checking media {}: {}", request.media_hash,
                     attached.error().display());
    return "Internal error";
  }
  if (!*attached) return "Media not found";
  return std::nullopt;
}

MediaAnswer prepare_media_answer(services::MediaService& media, const std::string& hash) {
  auto bytes = media.get_media_bytes(hash);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::Io) return error_answer("Failed to read media: " + bytes.error().display());
    return error_answer("Media not found");
  }
  // A damaged file is not the media that was asked for.
  if (crypto::sha256_hex(*bytes) != hash) return error_answer("Media not found");
  auto path = media.get_media_path(hash);
  const std::string mime(path ? served_mime_type(*path) : "application/octet-stream");
  // Worked out from sizes before encoding, so an answer known to be past the limit is never built.
  if (records::least_encoded_media_data_size(hash, mime, bytes->size()) > records::kMaxMediaAnswerBytes) {
    return error_answer("Media too large");
  }
  MediaAnswer out;
  out.mime_type = mime;
  // The size is read here because the bytes are moved into the encoder's record next.
  out.byte_count = bytes->size();
  records::encode_media_fetch_response(records::MediaData{hash, mime, std::move(*bytes)}, out.encoded);
  return out;
}

FetchedMedia take_media_answer(services::MediaService* media, const std::string& requested_hash,
                               std::span<const std::uint8_t> answer) {
  using Kind = FetchedMedia::Kind;
  auto decoded = records::decode_media_fetch_response(answer);
  if (!decoded) return {Kind::undecodable, decoded.error().message, 0};
  if (auto* e = std::get_if<records::MediaError>(&*decoded)) return {Kind::refused, std::move(e->error), 0};
  auto& data = std::get<records::MediaData>(*decoded);
  // Checked before hashing, so no time is spent on bytes the store would not take.
  if (data.data.size() > services::kMaxMediaBytes) {
    return {Kind::undecodable, fmt::format("{} bytes of media, past the largest file", data.data.size()), 0};
  }
  std::string computed = crypto::sha256_hex(data.data);
  if (computed != requested_hash) return {Kind::mismatch, std::move(computed), 0};
  // Comes after the hash check, so a mismatch is reported even without a media store.
  if (!media) return {Kind::no_store, {}, 0};
  auto stored = media->store_media(data.data, stored_mime_type(data.mime_type));
  if (!stored) return {Kind::store_failed, stored.error().display(), 0};
  // Rows that name the file by hash alone learn what it is.
  if (auto settled = media->settle_listed_type(requested_hash, data.data); !settled) {
    OSTREL_WARN(kLog, "Failed to record the type of media {}: {}", requested_hash, settled.error().display());
  }
  return {Kind::stored, {}, data.data.size()};
}

}  // namespace ostrel::p2p
