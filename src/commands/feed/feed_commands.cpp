/*
 * Reads posts a page at a time and renders each one as the page's FeedPost. get_feed and get_wall
 * leave the choice of posts to the FeedService, whose entries bring the author's name along. The
 * preview and the statistics query the store directly and cover only the local identity's own
 * posts, so both fail when there is none. Their notions of what a guest and a contact can see must
 * agree, since one shows the posts that the other counts.
 */
#include "src/commands/feed/feed_commands.h"

#include "src/commands/posts/post_page_args.h"
#include "src/services/identity_service.h"

namespace ostrel::ipc {

// The viewer a wall preview imitates.
enum class ViewPerspective { Guest, Contact, Owner };

// Exactly "guest", "contact" or "owner".
template <>
struct ArgReader<ViewPerspective> {
  // The match is case-sensitive, and out is left alone on an error. The message shows the value as
  // JSON, so Guest with a capital is reported in double quotes.
  static ArgError read(const Json& v, ViewPerspective& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    // Borrows the string without copying it. The type check above must come first, because get_ref
    // throws on a value of another type.
    const auto& s = v.get_ref<const std::string&>();
    if (s == "guest") {
      out = ViewPerspective::Guest;
    } else if (s == "contact") {
      out = ViewPerspective::Contact;
    } else if (s == "owner") {
      out = ViewPerspective::Owner;
    } else {
      return fmt::format("unknown variant {}, expected one of `guest`, `contact`, `owner`", v.dump());
    }
    return std::nullopt;
  }
};

}  // namespace ostrel::ipc

namespace ostrel::commands {
namespace {

using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::FeedService;
using services::read_local_identity;
using services::store_error;

constexpr std::string_view kNoIdentity = "No identity found";

// Keeps the order of the entries; an empty page gives an empty array.
Json entries_to_json(const std::vector<services::FeedEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(feed_post_to_json(e.post, e.author_display_name));
  return out;
}

CommandResult get_feed(Call& call) {
  auto feed = call.state<FeedService>("feedService");
  if (!feed) return feed.error();
  auto page = read_post_page(call);
  if (!page) return page.error();
  auto entries = (*feed)->get_feed(*page);
  if (!entries) return entries.error();
  return entries_to_json(*entries);
}

CommandResult get_wall(Call& call) {
  auto feed = call.state<FeedService>("feedService");
  if (!feed) return feed.error();
  auto author = call.arg<std::string>("authorPeerId");
  if (!author) return author.error();
  auto page = read_post_page(call);
  if (!page) return page.error();
  // The author comes from the page and is not compared with the local identity here, unlike the
  // preview, which has no author argument.
  auto entries = (*feed)->get_wall(*author, *page);
  if (!entries) return entries.error();
  return entries_to_json(*entries);
}

CommandResult get_wall_preview(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) return identity.error();
  auto perspective = call.arg<ipc::ViewPerspective>("perspective");
  if (!perspective) return perspective.error();
  auto page = read_post_page(call);
  if (!page) return page.error();

  auto me = read_local_identity(**db, kNoIdentity);
  if (!me) return me.error();
  // A guest sees public posts only; a contact sees what the owner sees.
  std::optional<db::PostVisibility> only;
  // For a contact or the owner the filter stays empty, which selects every visibility.
  if (*perspective == ipc::ViewPerspective::Guest) only = db::PostVisibility::Public;
  auto row_id = services::page_row_id(**db, page->before_post_id);
  if (!row_id) return row_id.error();
  // The row id counts only together with a "before" value. If the page gives a post id alone, the
  // id is still looked up, and can still fail, but the query gets no row id.
  auto rows = db::list_posts_by_author_and_visibility(**db, me->peer_id, only, page->before, page->limit,
                                                      page->before ? *row_id : std::nullopt);
  if (!rows) return store_error(rows.error());
  Json out = Json::array();
  // The rows share one author, so the name is wrapped once, in the optional that feed_post_to_json
  // takes, and reused for each post.
  const std::optional<std::string> name = me->display_name;
  for (const auto& p : *rows) out.push_back(feed_post_to_json(p, name));
  return out;
}

CommandResult get_wall_visibility_stats(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) return identity.error();
  auto me = read_local_identity(**db, kNoIdentity);
  if (!me) return me.error();
  auto counts = db::count_posts_by_visibility(**db, me->peer_id);
  if (!counts) return store_error(counts.error());
  Json j = Json::object();
  j["totalPosts"] = counts->total;
  j["publicPosts"] = counts->public_count;
  j["contactsOnlyPosts"] = counts->contacts;
  // These two repeat the counts above under the preview's rules. With 3 public and 4 contacts-only
  // posts out of 7, a guest sees 3 and a contact 7.
  j["guestVisible"] = counts->public_count;
  j["contactVisible"] = counts->total;
  return j;
}

}  // namespace

// The name is a separate parameter because callers get it from different places: a feed entry or
// the local identity. Absent names and texts keep their keys, with null as the value.
Json feed_post_to_json(const db::PostRecord& p, const std::optional<std::string>& author_display_name) {
  Json j = Json::object();
  j["postId"] = p.post_id;
  j["authorPeerId"] = p.author_peer_id;
  j["authorDisplayName"] = author_display_name ? Json(*author_display_name) : Json(nullptr);
  j["contentType"] = p.content_type;
  j["contentText"] = p.content_text ? Json(*p.content_text) : Json(nullptr);
  // Visibility goes out as text, so the page does not depend on the enum's numeric values.
  j["visibility"] = db::post_visibility_text(p.visibility);
  j["lamportClock"] = p.lamport_clock;
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  j["isLocal"] = p.is_local;
  return j;
}

// The command names and the JSON keys above are what the page relies on; renaming a handler
// function changes neither.
void register_feed_commands(ipc::CommandTable& table) {
  table.add_async("get_feed", ErrorForm::Object, as_task<get_feed>);
  table.add_async("get_wall", ErrorForm::Object, as_task<get_wall>);
  table.add_async("get_wall_preview", ErrorForm::Object, as_task<get_wall_preview>);
  table.add_async("get_wall_visibility_stats", ErrorForm::Object, as_task<get_wall_visibility_stats>);
}

}  // namespace ostrel::commands
