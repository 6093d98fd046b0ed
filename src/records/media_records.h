// The records of the media protocol ("/ostrel/media/1.0.0"): a signed request
// for a file by its hash, and the answer carrying the file or why it was
// refused. One canonical CBOR item per stream; bytes travel as arrays of
// integers, except an answer's file where that array would not fit what
// older readers take: there a byte string. Readers take map entries in any
// order, skip keys they do not know and refuse a known key given twice; the
// answer may also come as an array (tag first, then the variant's fields in
// order), and its file in either form. Hashes, signatures and MIME types are
// not checked here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "src/codec/cbor_reader.h"

namespace ostrel::records {

struct MediaFetchRequest {
  std::string media_hash;
  std::string requester_peer_id;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;  // over the MediaFetchSignable of the three fields

  friend bool operator==(const MediaFetchRequest&, const MediaFetchRequest&) = default;
};

struct MediaData {
  std::string media_hash;
  std::string mime_type;
  std::vector<std::uint8_t> data;

  friend bool operator==(const MediaData&, const MediaData&) = default;
};

struct MediaError {
  std::string error;

  friend bool operator==(const MediaError&, const MediaError&) = default;
};

using MediaFetchResponse = std::variant<MediaData, MediaError>;

// What a reader takes of an answer: the largest file the media store keeps
// (10 MiB) as a byte string, with room for the rest of the answer.
inline constexpr std::size_t kMaxMediaFileBytes = 10'485'760;
inline constexpr std::size_t kMaxMediaAnswerBytes = kMaxMediaFileBytes + 64 * 1024;
// What older readers take of an answer: the file goes as an array of
// integers while the whole answer stays within this, as a byte string beyond.
inline constexpr std::size_t kMaxArrayMediaAnswerBytes = 10'485'760;

// Appends the canonical map (4 entries; 4 or 2 with "type" first) to `out`.
void encode_media_fetch_request(const MediaFetchRequest& r, std::vector<std::uint8_t>& out);
void encode_media_fetch_response(const MediaFetchResponse& r, std::vector<std::uint8_t>& out);
// The encoded size of a MediaData answer, without building it.
std::size_t encoded_media_data_size(std::string_view media_hash, std::string_view mime_type,
                                    std::span<const std::uint8_t> data);
// The least it can be for `data_size` bytes (those of a byte string), without reading them.
std::size_t least_encoded_media_data_size(std::string_view media_hash, std::string_view mime_type,
                                          std::size_t data_size);

codec::CborResult<MediaFetchRequest> decode_media_fetch_request(std::span<const std::uint8_t> bytes);
codec::CborResult<MediaFetchResponse> decode_media_fetch_response(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::records
