/*
 * Passes cache reads and writes to repository functions on the shared database and builds the
 * signed requests for the board protocol. Relay names, descriptions and author names are clipped
 * before they are handed to the store. The request builders share one path: read the local
 * identity, fill the request, sign a record made from the request's own fields, then attach the
 * signature. Posts in a relay's answer go through check_board_posts first, because
 * store_board_posts forwards its rows without looking at their signatures.
 */
#include "src/services/board_service.h"

#include <limits>

#include "netstack/core/peer_id.h"
#include "src/codec/peer_text.h"
#include "src/crypto/uuid.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/identity_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/db/sqlite.h"
#include "src/records/signed_record.h"
#include "src/services/posts_service.h"

namespace ostrel::services {
namespace {

// Passed on each read of the local identity here, so a missing row is reported with the same text
// whichever method was called.
constexpr std::string_view kNoIdentity = "No identity";

}  // namespace

BoardService::BoardService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity)
    : db_(std::move(db)), identity_(std::move(identity)) {}

Result<void> BoardService::record_relay_community(std::string_view relay_peer_id, std::string_view relay_address,
                                                  const std::optional<std::string>& community_name) {
  return db::record_relay_community(*db_, relay_peer_id, relay_address, community_name);
}

Result<std::vector<db::RelayCommunityRecord>> BoardService::list_communities() {
  auto rows = db::list_relay_communities(*db_);
  if (!rows) return rows.error();
  return std::move(*rows);
}

// The current time goes to the store with the leaving. community_left reads that state back, and
// join_relay_community ends it.
Result<void> BoardService::leave_community(std::string_view relay_peer_id) {
  if (auto r = db::leave_relay_community(*db_, relay_peer_id, db::unix_now()); !r) return r.error();
  return {};
}

Result<std::map<std::string, std::string>> BoardService::contact_names(std::span<const std::string> author_peer_ids) {
  std::map<std::string, std::string> names;
  for (const auto& author : author_peer_ids) {
    // Spares a second query for a contact who wrote several posts. Authors who are not contacts
    // never enter the map, so they are queried at each occurrence: for A, A, B, B with only A a
    // contact, three lookups run.
    if (names.contains(author)) continue;
    auto contact = db::get_contact_by_peer_id(*db_, author);
    if (!contact) return contact.error();
    // The outer result tells whether the query worked, the inner optional whether a contact
    // exists. A stranger is therefore skipped, while a failed query ends the whole call.
    if (*contact) names.emplace(author, (*contact)->display_name);
  }
  return names;
}

Result<bool> BoardService::community_left(std::string_view relay_peer_id) {
  auto left = db::is_relay_community_left(*db_, relay_peer_id);
  if (!left) return left.error();
  return *left;
}

Result<void> BoardService::join_relay_community(std::string_view relay_peer_id, std::string_view relay_address) {
  if (auto r = db::rejoin_relay_community(*db_, relay_peer_id, relay_address); !r) return r.error();
  return {};
}

Result<std::vector<db::BoardRecord>> BoardService::list_boards(std::string_view relay_peer_id) {
  auto rows = db::list_boards_for_relay(*db_, relay_peer_id);
  if (!rows) return rows.error();
  return std::move(*rows);
}

Result<std::vector<db::BoardPostRecord>> BoardService::list_board_posts(std::string_view relay_peer_id,
                                                                       std::string_view board_id, std::int64_t limit,
                                                                       std::optional<std::int64_t> before,
                                                                       std::optional<std::string> before_id) {
  // The store function takes the board id before the relay id, the reverse of this method. Both
  // are string views, so the compiler would not notice a swap.
  auto rows = db::list_board_posts(*db_, board_id, relay_peer_id, limit, before, std::move(before_id));
  if (!rows) return rows.error();
  return std::move(*rows);
}

Result<void> BoardService::store_relay_boards(std::string_view relay_peer_id,
                                              std::span<const records::BoardInfo> boards) {
  std::vector<db::BoardInput> rows;
  rows.reserve(boards.size());
  // A relay's names and descriptions are kept cut as any peer's text.
  for (const auto& b : boards) {
    std::optional<std::string> description;
    // An absent description stays absent instead of becoming an empty string.
    if (b.description) description = codec::clip_peer_text(*b.description);
    rows.push_back({b.board_id, codec::clip_peer_text(b.name), std::move(description), b.is_default});
  }
  return db::store_relay_boards(*db_, relay_peer_id, rows);
}

Result<void> BoardService::store_board_posts(std::string_view relay_peer_id,
                                             std::span<const db::BoardPostInput> posts) {
  return db::store_board_posts(*db_, relay_peer_id, posts);
}

Result<bool> BoardService::mark_own_board_post_deleted(std::string_view relay_peer_id, std::string_view post_id) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  // The local peer id is passed as the author, which limits the marking to the user's own posts.
  auto marked = db::mark_board_post_deleted(*db_, relay_peer_id, post_id, me->peer_id, db::unix_now());
  if (!marked) return marked.error();
  return *marked;
}

Result<bool> BoardService::add_wall_post_media(std::string_view post_id, const records::WallPostMediaItem& item) {
  // Both tests are needed: an empty or short string has no wrong character and would pass the
  // second one alone. Uppercase digits fail, so one hash has one spelling and the plain comparison
  // below finds duplicates.
  const bool hash_form = item.media_hash.size() == 64 &&
                         item.media_hash.find_first_not_of("0123456789abcdef") == std::string::npos;
  // The refused text may have any length, so it is clipped before it enters the error message.
  if (!hash_form) return AppError::validation("Invalid media hash: " + codec::clip_peer_text(item.media_hash));
  auto rows = db::list_post_media(*db_, post_id);
  if (!rows) return rows.error();
  // Makes repeated delivery harmless: an item whose hash the post already has adds no row and
  // gives false, not an error.
  for (const auto& r : *rows) {
    if (r.media_hash == item.media_hash) return false;
  }
  db::NewPostMedia m{std::string(post_id), item.media_hash, item.media_type, item.mime_type, item.file_name,
                     item.file_size, item.width, item.height, std::nullopt, item.sort_order};
  if (auto added = db::insert_post_media(*db_, m); !added) return added.error();
  return true;
}

Result<std::optional<std::pair<std::int64_t, std::string>>> BoardService::oldest_cached_board_post(
    std::string_view relay_peer_id, std::string_view board_id) {
  auto oldest = db::oldest_board_post(*db_, board_id, relay_peer_id);
  if (!oldest) return oldest.error();
  return std::move(*oldest);
}

Result<bool> BoardService::post_has_media(std::string_view post_id) {
  auto has = db::post_has_media(*db_, post_id);
  if (!has) return has.error();
  return *has;
}

Result<std::optional<std::int64_t>> BoardService::load_board_sync_cursor(std::string_view relay_peer_id,
                                                                         std::string_view board_id) {
  return db::load_board_sync_cursor(*db_, relay_peer_id, board_id);
}

Result<records::board_request::ListBoards> BoardService::create_list_boards_request() {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  // The signature starts empty and is filled in last. The clock is read once and the signable
  // takes the stored timestamp; a second reading could give 1001 in the signed record and 1000 in
  // the request, and the signature would not match.
  records::board_request::ListBoards r{me->peer_id, db::unix_now(), {}};
  auto sig = identity_->sign_with_identity(records::ListBoardsSignable{r.requester_peer_id, r.timestamp});
  if (!sig) return sig.error();
  r.signature = std::move(*sig);
  return r;
}

Result<records::board_request::GetBoardPosts> BoardService::create_get_board_posts_request(
    std::string board_id, std::optional<std::int64_t> after_timestamp, std::uint32_t limit,
    std::optional<std::pair<std::int64_t, std::string>> before) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  records::board_request::GetBoardPosts r{me->peer_id, std::move(board_id), after_timestamp, limit, db::unix_now(), {},
                                          std::nullopt, std::nullopt};
  // Time and post id are set together or both left absent. The pair has the shape that
  // oldest_cached_board_post returns, so its result can be passed on to ask for older posts.
  if (before) {
    r.before_timestamp = before->first;
    r.before_post_id = std::move(before->second);
  }
  // The signed record covers requester, board and time. The paging fields and the limit are
  // outside it, so they do not affect the signature.
  auto sig = identity_->sign_with_identity(records::GetBoardPostsSignable{r.requester_peer_id, r.board_id, r.timestamp});
  if (!sig) return sig.error();
  r.signature = std::move(*sig);
  return r;
}

Result<records::board_request::SubmitPost> BoardService::create_board_post_request(std::string board_id,
                                                                                  std::string content_text) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  records::board_request::SubmitPost r;
  r.post_id = crypto::uuid_v4();
  r.board_id = std::move(board_id);
  r.author_peer_id = me->peer_id;
  r.content_type = "text";
  r.content_text = std::move(content_text);
  r.created_at = db::unix_now();
  // The clock is part of the signed record, so it must be taken before signing. If signing then
  // fails, the number is already used up and the author's clocks show a gap.
  auto clock = db_->next_lamport_clock(r.author_peer_id);
  if (!clock) return clock.error();
  r.lamport_clock = static_cast<std::uint64_t>(*clock);
  auto sig = identity_->sign_with_identity(records::BoardPostSignable{
      r.post_id, r.board_id, r.author_peer_id, r.content_type, r.content_text, r.lamport_clock, r.created_at});
  if (!sig) return sig.error();
  r.signature = std::move(*sig);
  return r;
}

Result<records::board_request::RegisterPeer> BoardService::create_register_peer_request() {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  records::board_request::RegisterPeer r{me->peer_id, me->public_key, me->display_name, db::unix_now(), {}};
  // The public key is sent beside the signed fields, not among them.
  auto sig =
      identity_->sign_with_identity(records::RegisterPeerSignable{r.peer_id, r.display_name, r.timestamp});
  if (!sig) return sig.error();
  r.signature = std::move(*sig);
  return r;
}

Result<records::board_request::DeletePost> BoardService::create_delete_board_post_request(std::string post_id) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  records::board_request::DeletePost r{std::move(post_id), me->peer_id, db::unix_now(), {}};
  // post_id was moved into the request above, so the signable has to read it from there; the
  // parameter no longer holds a dependable value.
  auto sig =
      identity_->sign_with_identity(records::BoardPostDeleteSignable{r.post_id, r.author_peer_id, r.timestamp});
  if (!sig) return sig.error();
  r.signature = std::move(*sig);
  return r;
}

// Puts each post into exactly one of the three lists, keeping the input order within each. One bad
// post does not stop the rest.
CheckedBoardPosts check_board_posts(std::span<const records::BoardPostInfo> posts) {
  CheckedBoardPosts out;
  constexpr auto kMaxStoredClock = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const auto& p : posts) {
    // Tested before the signature, so a post failing both counts as out of range. A clock of
    // 9223372036854775807 passes; one more would not fit the signed 64-bit column value and is set
    // aside, which keeps the cast below exact.
    if (p.lamport_clock > kMaxStoredClock) {
      out.out_of_range_post_ids.push_back(p.post_id);
      continue;
    }
    // Stays false on each failing path: an unreadable peer id, an id that yields no key, a key of
    // another type, a record that cannot be encoded, or a signature that does not match.
    bool valid = false;
    if (auto author = netstack::PeerId::from_base58(p.author_peer_id)) {
      auto key = author->public_key();
      if (key && key->type() == netstack::KeyType::ed25519) {
        auto bytes = records::encode_signable(records::BoardPostSignable{
            p.post_id, p.board_id, p.author_peer_id, p.content_type, p.content_text, p.lamport_clock, p.created_at});
        valid = bytes && key->verify(*bytes, p.signature);
      }
    }
    if (!valid) {
      out.rejected_post_ids.push_back(p.post_id);
      continue;
    }
    // The name is the relay's word, not signed: kept cut as any peer's text.
    std::optional<std::string> name;
    if (p.author_display_name) name = codec::clip_peer_text(*p.author_display_name);
    // deleted_at is not part of the signed record either; it is copied as the relay gave it. The
    // signature is kept with the row.
    out.verified.push_back({p.post_id, p.board_id, p.author_peer_id, std::move(name), p.content_type, p.content_text,
                            static_cast<std::int64_t>(p.lamport_clock), p.created_at, p.deleted_at, p.signature});
  }
  return out;
}

}  // namespace ostrel::services
