/*
 * Builds the feed and a single author's wall as pages of posts paired with display names. Both
 * calls first read the local identity, then settle whose posts may be read, and only after that
 * resolve the page cursor and query the store. Names come from the contacts, or from the identity
 * row for the user's own wall. Nothing is kept between calls.
 */
#include "src/services/feed_service.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/permissions_repo.h"

namespace ostrel::services {
namespace {

constexpr std::string_view kNoIdentity = "No identity";
constexpr std::string_view kWallRead = "wall_read";

}  // namespace

FeedService::FeedService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

Result<std::vector<FeedEntry>> FeedService::get_feed(const PostPage& page) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  auto grants = db::list_active_grants_for_subject(*db_, me->peer_id);
  if (!grants) return store_error(grants.error());
  auto contacts = db::list_contacts(*db_);
  if (!contacts) return store_error(contacts.error());

  // One pass over the contacts gives both the blocked set and every name.
  std::unordered_set<std::string> blocked;
  std::unordered_map<std::string, std::string> names;
  std::vector<std::string> authors;
  for (auto& c : *contacts) {
    if (c.is_blocked) {
      blocked.insert(c.peer_id);
    } else {
      authors.push_back(c.peer_id);
    }
    names.emplace(c.peer_id, std::move(c.display_name));
  }
  for (const auto& g : *grants) {
    if (g.capability == kWallRead && !g.revoked_at) authors.push_back(g.issuer_peer_id);
  }
  // With contact A, blocked contact B and wall_read grants from A, B and C, the list here is A, A,
  // B, C. This drops B, the sort brings equal ids together as std::unique needs, and A, C remain.
  // A block therefore outweighs a grant.
  std::erase_if(authors, [&](const std::string& a) { return a == me->peer_id || blocked.contains(a); });
  std::sort(authors.begin(), authors.end());
  authors.erase(std::unique(authors.begin(), authors.end()), authors.end());
  // Having nobody to follow gives an empty feed, not an error, and the page cursor is then not
  // looked up.
  if (authors.empty()) return std::vector<FeedEntry>{};

  auto row_id = page_row_id(*db_, page.before_post_id);
  if (!row_id) return row_id.error();
  auto rows = db::list_feed_posts(*db_, authors, page.limit, page.before, page.before ? *row_id : std::nullopt);
  if (!rows) return store_error(rows.error());
  std::vector<FeedEntry> out;
  out.reserve(rows->size());
  for (auto& post : *rows) {
    // The lookup reads the post's author, so it must come before the post is moved into the entry.
    // A grant issuer who is not a contact has no name here, and the entry goes out without one.
    auto name = names.find(post.author_peer_id);
    std::optional<std::string> display = name == names.end() ? std::nullopt : std::optional(name->second);
    out.push_back(FeedEntry{std::move(post), std::move(display)});
  }
  return out;
}

Result<std::vector<FeedEntry>> FeedService::get_wall(std::string_view author_peer_id, const PostPage& page) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  std::optional<std::string> name;
  if (author_peer_id == me->peer_id) {
    name = me->display_name;
  } else {
    auto contact = db::get_contact_by_peer_id(*db_, author_peer_id);
    if (!contact) return store_error(contact.error());
    // An unknown author and a blocked one get the same answer.
    if (!*contact || (*contact)->is_blocked) return AppError::permission_denied("No permission to view this wall");
    name = (*contact)->display_name;
  }
  auto row_id = page_row_id(*db_, page.before_post_id);
  if (!row_id) return row_id.error();
  auto rows = db::list_posts_by_author(*db_, author_peer_id, page.limit, page.before,
                                       page.before ? *row_id : std::nullopt);
  if (!rows) return store_error(rows.error());
  std::vector<FeedEntry> out;
  out.reserve(rows->size());
  for (auto& post : *rows) out.push_back(FeedEntry{std::move(post), name});
  return out;
}

}  // namespace ostrel::services
