// The messages of the board protocol "/ostrel/board/1.0.0": the requests this
// installation sends to a community relay (BoardSyncRequest), the relay's
// answers (BoardSyncResponse) and the plain records they carry.
//
// Writing: a tagged message is a definite map with "type" and the variant's
// snake-case tag first, then every field in declaration order; a record is a
// definite map of its fields in order; absent optionals are null; byte
// vectors are arrays of integers; shortest heads.
//
// Reading goes through the lenient value-tree reader (cbor_value_reader.h):
// strict in type, lenient in layout (tag anywhere, keys by name or position,
// array form, unknown entries skipped). Every failure fails the whole
// message with a text such as "missing field `name`".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/codec/cbor_value_reader.h"
#include "src/codec/cbor_writer.h"

namespace ostrel::records {

struct BoardInfo {
  std::string board_id;
  std::string name;
  std::optional<std::string> description;
  bool is_default = false;
  friend bool operator==(const BoardInfo&, const BoardInfo&) = default;
};

struct BoardPostInfo {
  std::string post_id;
  std::string board_id;
  std::string author_peer_id;
  std::optional<std::string> author_display_name;
  std::string content_type;
  std::optional<std::string> content_text;
  std::uint64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> deleted_at;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const BoardPostInfo&, const BoardPostInfo&) = default;
};

struct WallPostMediaItem {
  std::string media_hash;
  std::string media_type;
  std::string mime_type;
  std::string file_name;
  std::int64_t file_size = 0;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::int32_t sort_order = 0;
  friend bool operator==(const WallPostMediaItem&, const WallPostMediaItem&) = default;
};

struct WallPostData {
  std::string post_id;
  std::string author_peer_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::string visibility;
  std::int64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::vector<std::uint8_t> signature;
  std::int64_t stored_at = 0;
  std::vector<WallPostMediaItem> media_items;
  friend bool operator==(const WallPostData&, const WallPostData&) = default;
};

namespace board_request {
struct ListBoards {
  std::string requester_peer_id;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const ListBoards&, const ListBoards&) = default;
};
struct GetBoardPosts {
  std::string requester_peer_id;
  std::string board_id;
  std::optional<std::int64_t> after_timestamp;
  std::uint32_t limit = 0;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;
  // Only posts ordered before (before_timestamp, before_post_id); written
  // after the signature and only when set, so a request without them keeps
  // its form.
  std::optional<std::int64_t> before_timestamp = std::nullopt;
  std::optional<std::string> before_post_id = std::nullopt;
  friend bool operator==(const GetBoardPosts&, const GetBoardPosts&) = default;
};
struct SubmitPost {
  std::string post_id;
  std::string board_id;
  std::string author_peer_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::uint64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const SubmitPost&, const SubmitPost&) = default;
};
struct RegisterPeer {
  std::string peer_id;
  std::vector<std::uint8_t> public_key;
  std::string display_name;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const RegisterPeer&, const RegisterPeer&) = default;
};
struct DeletePost {
  std::string post_id;
  std::string author_peer_id;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const DeletePost&, const DeletePost&) = default;
};
struct SubmitWallPost {
  std::string author_peer_id;
  std::string post_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::string visibility;
  std::int64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::vector<std::uint8_t> signature;  // the post's own
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> request_signature;
  std::vector<WallPostMediaItem> media_items;
  friend bool operator==(const SubmitWallPost&, const SubmitWallPost&) = default;
};
struct GetWallPosts {
  std::string requester_peer_id;
  std::string author_peer_id;
  std::int64_t since_lamport_clock = 0;
  std::uint32_t limit = 0;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const GetWallPosts&, const GetWallPosts&) = default;
};
struct DeleteWallPost {
  std::string author_peer_id;
  std::string post_id;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const DeleteWallPost&, const DeleteWallPost&) = default;
};
}  // namespace board_request

using BoardSyncRequest =
    std::variant<board_request::ListBoards, board_request::GetBoardPosts, board_request::SubmitPost,
                 board_request::RegisterPeer, board_request::DeletePost, board_request::SubmitWallPost,
                 board_request::GetWallPosts, board_request::DeleteWallPost>;

namespace board_response {
struct BoardList {
  std::vector<BoardInfo> boards;
  std::string relay_peer_id;
  friend bool operator==(const BoardList&, const BoardList&) = default;
};
struct BoardPosts {
  std::string board_id;
  std::vector<BoardPostInfo> posts;
  bool has_more = false;
  friend bool operator==(const BoardPosts&, const BoardPosts&) = default;
};
struct PostAccepted {
  std::string post_id;
  friend bool operator==(const PostAccepted&, const PostAccepted&) = default;
};
struct PeerRegistered {
  std::string peer_id;
  friend bool operator==(const PeerRegistered&, const PeerRegistered&) = default;
};
struct PostDeleted {
  std::string post_id;
  friend bool operator==(const PostDeleted&, const PostDeleted&) = default;
};
struct WallPosts {
  std::vector<WallPostData> posts;
  bool has_more = false;
  friend bool operator==(const WallPosts&, const WallPosts&) = default;
};
struct WallPostStored {
  std::string post_id;
  friend bool operator==(const WallPostStored&, const WallPostStored&) = default;
};
struct WallPostDeleted {
  std::string post_id;
  friend bool operator==(const WallPostDeleted&, const WallPostDeleted&) = default;
};
struct Error {
  std::string error;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace board_response

using BoardSyncResponse =
    std::variant<board_response::BoardList, board_response::BoardPosts, board_response::PostAccepted,
                 board_response::PeerRegistered, board_response::PostDeleted, board_response::WallPosts,
                 board_response::WallPostStored, board_response::WallPostDeleted, board_response::Error>;

// The tag texts, in variant order.
std::string_view board_request_tag(const BoardSyncRequest& r);
std::string_view board_response_tag(const BoardSyncResponse& r);

std::vector<std::uint8_t> serialize_board_sync_request(const BoardSyncRequest& request);
std::vector<std::uint8_t> serialize_board_sync_response(const BoardSyncResponse& response);
codec::CborDecodeResult<BoardSyncRequest> read_board_sync_request(std::span<const std::uint8_t> in);
codec::CborDecodeResult<BoardSyncResponse> read_board_sync_response(std::span<const std::uint8_t> in);

// The plain records, one map each.
void serialize_board_info(codec::CborWriter& w, const BoardInfo& r);
void serialize_board_post_info(codec::CborWriter& w, const BoardPostInfo& r);
void serialize_wall_post_data(codec::CborWriter& w, const WallPostData& r);
void serialize_wall_post_media_item(codec::CborWriter& w, const WallPostMediaItem& r);
codec::CborDecodeResult<BoardInfo> deserialize_board_info(const codec::CborValue& v);
codec::CborDecodeResult<BoardPostInfo> deserialize_board_post_info(const codec::CborValue& v);
codec::CborDecodeResult<WallPostData> deserialize_wall_post_data(const codec::CborValue& v);
codec::CborDecodeResult<WallPostMediaItem> deserialize_wall_post_media_item(const codec::CborValue& v);

}  // namespace ostrel::records
