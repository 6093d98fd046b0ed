/*
 * Answers the feed commands: two of them load an author's posts from the local database, keep the
 * public ones and hand them with a channel heading to render_rss_document, and the third builds a
 * feed address from the local peer id. Handlers return at the first failed lookup, argument or
 * query, so rendering starts with complete input. The reader for RssFeedConfig lives in the ipc
 * namespace because it specialises a template declared there.
 */
#include "src/commands/rss/rss_commands.h"

#include <chrono>
#include <limits>

#include "src/commands/rss/rss_document.h"
#include "src/db/repositories/identity_repo.h"
#include "src/services/identity_service.h"

namespace ostrel::ipc {

// Reads the keys in the order below and stops at the first error: later field() calls see `err`
// set and return. Fields read before the error stay written in `out`, so use it only when no error
// comes back. Unknown keys are ignored.
ArgError ArgReader<commands::RssFeedConfig>::read(const Json& v, commands::RssFeedConfig& out) {
  if (!v.is_object()) return invalid_type(v, "struct RssFeedConfig");
  ArgError err;
  auto field = [&](const char* key, auto& target) {
    if (err) return;
    auto it = v.find(key);
    if (it == v.end()) {
      err = fmt::format("missing field `{}`", key);
      return;
    }
    // The target's own type picks the reader, std::string for the texts and std::uint64_t for
    // max_items.
    err = ArgReader<std::decay_t<decltype(target)>>::read(*it, target);
  };
  field("base_url", out.base_url);
  field("title", out.title);
  field("description", out.description);
  field("max_items", out.max_items);
  return err;
}

}  // namespace ostrel::ipc

namespace ostrel::commands {
namespace {

using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;

constexpr std::uint64_t kDefaultItems = 50;
constexpr std::size_t kPeerTitleBytes = 12;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The public posts among the author's newest `max_items` (above the signed
// range: all of them).
Result<std::vector<db::PostRecord>> public_posts(db::Database& db, const std::string& author, std::uint64_t max_items) {
  // The query takes a signed limit. A value such as 2^63 does not fit, so it becomes -1, which
  // SQLite reads as no limit.
  const std::int64_t limit =
      max_items > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                       : static_cast<std::int64_t>(max_items);
  auto rows = db::list_posts_by_author(db, author, limit, std::nullopt);
  if (!rows) return AppError::database_string(rows.error().text());
  std::vector<db::PostRecord> out;
  for (auto& p : *rows) {
    // The filter runs after the limit, so a feed can be shorter than asked: if 20 of the newest 50
    // posts are not public, 30 remain.
    if (p.visibility == db::PostVisibility::Public) out.push_back(std::move(p));
  }
  return out;
}

CommandResult generate_rss_feed(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) return identity.error();
  auto config = call.optional_arg<RssFeedConfig>("config");
  if (!config) return config.error();
  auto me = db::get_local_identity(**db);
  if (!me) return me.error();
  // Two layers: `me` fails when the query failed, while an empty `*me` means that no identity has
  // been stored yet.
  if (!*me) return AppError::identity_not_found("No identity found");
  const std::string& peer_id = (*me)->peer_id;
  RssChannel channel;
  std::uint64_t max_items = kDefaultItems;
  if (*config) {
    // A config replaces the three channel texts and the item limit together; nothing is mixed with
    // the defaults below.
    channel = RssChannel{(*config)->title, (*config)->base_url, (*config)->description};
    max_items = (*config)->max_items;
  } else {
    channel = RssChannel{fmt::format("{}'s Wall", (*me)->display_name), "ostrel://peer/" + peer_id,
                         "Posts from my Ostrel wall"};
  }
  auto posts = public_posts(**db, peer_id, max_items);
  if (!posts) return posts.error();
  return Json(render_rss_document(channel, *posts, peer_id, now_seconds()));
}

CommandResult get_peer_rss_feed(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto peer_id = call.arg<std::string>("peerId");
  if (!peer_id) return peer_id.error();
  auto max_items = call.optional_arg<std::uint64_t>("maxItems");
  if (!max_items) return max_items.error();
  // Just the title shortens the id; the link carries it in full. The cut respects character
  // borders, because half a character would be dropped later as invalid UTF-8.
  RssChannel channel{fmt::format("Ostrel Wall - {}", cut_on_character(*peer_id, kPeerTitleBytes)),
                     "ostrel://peer/" + *peer_id, "Public posts from a Ostrel user"};
  auto posts = public_posts(**db, *peer_id, max_items->value_or(kDefaultItems));
  if (!posts) return posts.error();
  return Json(render_rss_document(channel, *posts, *peer_id, now_seconds()));
}

CommandResult get_rss_feed_url(Call& call) {
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) return identity.error();
  auto peer_id = (*identity)->get_peer_id();
  if (!peer_id) return peer_id.error();
  // Uses the "feed" path, unlike the "peer" path that the channel links above carry.
  return Json("ostrel://feed/" + *peer_id);
}

}  // namespace

void register_rss_commands(ipc::CommandTable& table) {
  // The handlers are plain functions, so as_task adapts them to the asynchronous table.
  table.add_async("generate_rss_feed", ErrorForm::Object, as_task<generate_rss_feed>);
  table.add_async("get_peer_rss_feed", ErrorForm::Object, as_task<get_peer_rss_feed>);
  table.add_async("get_rss_feed_url", ErrorForm::Object, as_task<get_rss_feed_url>);
}

}  // namespace ostrel::commands
