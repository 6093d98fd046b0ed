// The board cache service: the communities joined on relays, their boards
// and board posts as the store caches them, and the signed requests the
// network service sends to a relay on the board protocol (the wall requests
// are signed by the network service itself).
//
// Every builder reads the local identity row (IdentityNotFound "No identity"
// without one), stamps the current time, signs its signable record with the
// unlocked key (IdentityLocked "Identity is locked"; the key copy is wiped
// after signing) and returns the request. Nothing is stored but the Lamport
// clock a board post takes.
//
// Thread safety: every member may be called from any thread; no state of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/db/connection.h"
#include "src/db/repositories/boards_repo.h"
#include "src/records/board_records.h"
#include "src/services/identity_service.h"

namespace ostrel::services {

// Board posts of one relay answer, split by their signatures and clocks.
struct CheckedBoardPosts {
  std::vector<db::BoardPostInput> verified;
  std::vector<std::string> rejected_post_ids;
  std::vector<std::string> out_of_range_post_ids;  // clock at or past 2^63
};

class BoardService {
 public:
  BoardService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity);

  // ---- the cache ----
  // Records the community joined now; a relay already recorded keeps its
  // joined time, last sync and (when none is given) its name.
  Result<void> record_relay_community(std::string_view relay_peer_id, std::string_view relay_address,
                                      const std::optional<std::string>& community_name);
  Result<std::vector<db::RelayCommunityRecord>> list_communities();
  // Removes the community and its boards; posts and cursors stay.
  Result<void> leave_community(std::string_view relay_peer_id);
  Result<std::vector<db::BoardRecord>> list_boards(std::string_view relay_peer_id);
  Result<std::vector<db::BoardPostRecord>> list_board_posts(std::string_view relay_peer_id, std::string_view board_id,
                                                           std::int64_t limit, std::optional<std::int64_t> before,
                                                           std::optional<std::string> before_id);
  Result<void> store_relay_boards(std::string_view relay_peer_id, std::span<const records::BoardInfo> boards);
  // Stores the posts (and raises the cursors and the community's last sync).
  Result<void> store_board_posts(std::string_view relay_peer_id, std::span<const db::BoardPostInput> posts);
  // Marks an own cached post deleted on that relay; false when there was none.
  Result<bool> mark_own_board_post_deleted(std::string_view relay_peer_id, std::string_view post_id);
  // Adds a relay's media item to a stored post unless a row with its hash is
  // there; false when it was. Validation "Invalid media hash: {}" unless the
  // hash is 64 lowercase hexadecimal digits.
  Result<bool> add_wall_post_media(std::string_view post_id, const records::WallPostMediaItem& item);
  // Whether a stored post has any media row.
  Result<bool> post_has_media(std::string_view post_id);
  // The local contact name of each author that is a contact; others are absent.
  Result<std::map<std::string, std::string>> contact_names(std::span<const std::string> author_peer_ids);
  // Whether the user left the relay's community (no automatic join then).
  Result<bool> community_left(std::string_view relay_peer_id);
  // The user's own join: recorded, and a former leaving forgotten.
  Result<void> join_relay_community(std::string_view relay_peer_id, std::string_view relay_address);
  Result<std::optional<std::int64_t>> load_board_sync_cursor(std::string_view relay_peer_id,
                                                             std::string_view board_id);

  // ---- the signed requests ----
  Result<records::board_request::ListBoards> create_list_boards_request();
  Result<records::board_request::GetBoardPosts> create_get_board_posts_request(
      std::string board_id, std::optional<std::int64_t> after_timestamp, std::uint32_t limit,
      std::optional<std::pair<std::int64_t, std::string>> before = std::nullopt);
  // The (created_at, post_id) of the board's oldest cached post of the relay.
  Result<std::optional<std::pair<std::int64_t, std::string>>> oldest_cached_board_post(std::string_view relay_peer_id,
                                                                                       std::string_view board_id);
  // A new post id and the author's next Lamport clock, taken before signing.
  Result<records::board_request::SubmitPost> create_board_post_request(std::string board_id,
                                                                       std::string content_text);
  Result<records::board_request::RegisterPeer> create_register_peer_request();
  Result<records::board_request::DeletePost> create_delete_board_post_request(std::string post_id);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
};

// Keeps the posts whose signature holds over their signable record with the
// Ed25519 key inside the author's peer id and whose clock fits the store.
CheckedBoardPosts check_board_posts(std::span<const records::BoardPostInfo> posts);

}  // namespace ostrel::services
