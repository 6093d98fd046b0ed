// The messages of the content protocol: a signed manifest request, a signed
// post fetch request and a signed request for deletions, answered by a signed
// manifest, a post with its author's signature, the author's signed deletion
// records, or an error.
//
// On the wire each message is one CBOR map whose "type" entry names the
// variant and comes first, then the variant's fields in declaration order
// (canonical form of cbor_writer.h). Reading is strict in type and lenient
// in layout (cbor_value_reader.h): "type" anywhere, fields by name or
// position, unknown entries dropped, array form, any head width. A message
// either decodes whole or fails with a CborDecodeError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "src/codec/cbor_value_reader.h"
#include "src/records/signable_records.h"

namespace ostrel::records {

namespace content_request {
struct Manifest {
  std::string requester_peer_id;
  CursorMap cursor;
  std::uint32_t limit = 0;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};
struct FetchPost {
  std::string post_id;
  bool include_media = false;
  std::string requester_peer_id;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;

  friend bool operator==(const FetchPost&, const FetchPost&) = default;
};
// The author's deletions with a clock above since_clock.
struct Deletions {
  std::string requester_peer_id;
  std::uint64_t since_clock = 0;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;

  friend bool operator==(const Deletions&, const Deletions&) = default;
};
}  // namespace content_request

// One deletion as its author signed it (the PostDeleteSignable fields).
struct DeletionRecord {
  std::string post_id;
  std::string author_peer_id;
  std::uint64_t lamport_clock = 0;
  std::int64_t deleted_at = 0;
  std::vector<std::uint8_t> signature;

  friend bool operator==(const DeletionRecord&, const DeletionRecord&) = default;
};

namespace content_response {
struct Manifest {
  std::string responder_peer_id;
  std::vector<PostSummaryProto> posts;
  bool has_more = false;
  CursorMap next_cursor;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};
struct Post {
  std::string post_id;
  std::string author_peer_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::string visibility;
  std::uint64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::vector<std::uint8_t> signature;

  friend bool operator==(const Post&, const Post&) = default;
};
struct Error {
  std::string error;

  friend bool operator==(const Error&, const Error&) = default;
};
// The responder's deletion records, lowest clock first.
struct Deletions {
  std::string responder_peer_id;
  std::vector<DeletionRecord> deletions;
  bool has_more = false;

  friend bool operator==(const Deletions&, const Deletions&) = default;
};
}  // namespace content_response

using ContentSyncRequest =
    std::variant<content_request::Manifest, content_request::FetchPost, content_request::Deletions>;
using ContentSyncResponse = std::variant<content_response::Manifest, content_response::Post, content_response::Error,
                                         content_response::Deletions>;

std::vector<std::uint8_t> encode_content_request(const ContentSyncRequest& request);
std::vector<std::uint8_t> encode_content_response(const ContentSyncResponse& response);

// Both refuse a post id longer than kMaxRecordIdBytes.
codec::CborDecodeResult<ContentSyncRequest> decode_content_request(std::span<const std::uint8_t> bytes);
codec::CborDecodeResult<ContentSyncResponse> decode_content_response(std::span<const std::uint8_t> bytes);

// What each manifest's signature covers: its fields without "type" and "signature".
ManifestRequestSignable signable_of(const content_request::Manifest& m);
ManifestResponseSignable signable_of(const content_response::Manifest& m);
DeletionsRequestSignable signable_of(const content_request::Deletions& d);
PostDeleteSignable signable_of(const DeletionRecord& d);

// "fetch:<requester>:<post id>:<true|false>:<timestamp>", signed as its UTF-8 bytes.
std::string fetch_request_text(std::string_view requester_peer_id, std::string_view post_id, bool include_media,
                               std::int64_t timestamp);

// "manifest", "post", "error" or "deletions".
std::string_view content_response_tag(const ContentSyncResponse& response);
// The variant and the post it names, for log lines: never text or signatures.
std::string content_response_summary(const ContentSyncResponse& response);

}  // namespace ostrel::records
