// The media protocol's decisions, apart from the loop that carries them out:
// whether an inbound request is served, the answer built for a served file,
// and what a fetched answer becomes. The last two do file work and run on
// the media service's file threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/p2p/network_command.h"
#include "src/records/media_records.h"

namespace ostrel::services {
class ContactsService;
class MediaService;
}  // namespace ostrel::services

namespace ostrel::p2p {

// Why a request from `sender` is answered with an error, in this order:
// "peer_id mismatch" unless it names the connection's peer; "Internal error"
// without a contacts service or when the check fails; "Not a contact" for a
// stranger or a blocked contact; "Media service unavailable"; "Media not
// found" unless the hash is 64 lowercase hex digits of a standing post of
// `local_peer_id` or named by a message it sent to `sender`. Nothing when it
// may be served. Lines go through the
// peer log limiter.
std::optional<std::string> media_request_refusal(const PeerId& sender, const records::MediaFetchRequest& request,
                                                 services::ContactsService* contacts, services::MediaService* media,
                                                 std::string_view local_peer_id,
                                                 std::optional<std::string_view> own_avatar_hash = std::nullopt);

// The answer to a request that passed: the file (named by the type of its
// extension: jpeg, png, gif and webp, else application/octet-stream), or
// "Failed to read media: {}", "Media not found" for a file whose bytes do
// not hash to its name, "Media too large" past records::kMaxMediaAnswerBytes.
struct MediaAnswer {
  std::vector<std::uint8_t> encoded;
  std::string mime_type;  // empty for an error answer
  std::size_t byte_count = 0;
  std::string error;  // an error answer's text
};
MediaAnswer prepare_media_answer(services::MediaService& media, const std::string& hash);

// What a fetched answer became. The bytes are stored only when they hash to
// the requested hash and are no more than the media store takes, under the answer's type if it is jpeg, png, gif or
// webp, else as application/octet-stream; post media rows that list the
// hash without a type then take the bytes' type.
struct FetchedMedia {
  enum class Kind { undecodable, refused, mismatch, stored, store_failed, no_store };
  Kind kind = Kind::undecodable;
  std::string text;  // the decode error, the refusal, the computed hash or the store error
  std::size_t byte_count = 0;
};
FetchedMedia take_media_answer(services::MediaService* media, const std::string& requested_hash,
                               std::span<const std::uint8_t> answer);

}  // namespace ostrel::p2p
