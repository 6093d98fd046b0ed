/*
 * Lets the page publish, change and read posts through the posts service, and keeps the relay
 * queue in step with publishing and deletion. Handlers fetch their services first, then read
 * arguments, then act, so a bad request fails before anything is written. Changes go to the posts
 * service first, and the queue is touched only once that has succeeded. Records are turned into
 * the page's camelCase JSON by two converters that are also available to other code. The reader
 * for media parameters comes first because a template specialisation must be declared before its
 * first use.
 */
#include "src/commands/posts/posts_commands.h"

#include "src/commands/posts/post_page_args.h"
#include "src/commands/posts/wall_relay_queue.h"
#include "src/services/posts_service.h"

namespace ostrel::ipc {

// The argument `params` of add_post_media: postId, mediaHash, mediaType,
// mimeType and fileName (strings), fileSize (i64), and the optional width,
// height, durationSeconds and sortOrder (i32; absent or null alike). Other
// keys are ignored.
template <>
struct ArgReader<db::NewPostMedia> {
  // Fills `out` field by field and returns the first error, or an empty one on success. After an
  // error `out` may be partly filled, so callers must check the error before using it.
  static ArgError read(const Json& v, db::NewPostMedia& out) {
    if (!v.is_object()) return invalid_type(v, "struct AddPostMediaParams");
    ArgError err;
    // Once `err` is set, later calls do nothing, so the order of the calls below decides which
    // problem is reported. For example, an empty object yields "missing field `postId`", though
    // five other fields are missing too.
    auto required = [&](const char* key, auto& field) {
      if (err) return;
      auto it = v.find(key);
      if (it == v.end()) {
        err = fmt::format("missing field `{}`", key);
        return;
      }
      // The reader is chosen by the field's own type, with decay_t removing the reference. A null
      // is not treated as missing here: it goes to that reader like any other value.
      err = ArgReader<std::decay_t<decltype(field)>>::read(*it, field);
    };
    auto optional = [&](const char* key, std::optional<std::int32_t>& field) {
      if (err) return;
      auto it = v.find(key);
      if (it == v.end() || it->is_null()) return;
      // Read into a plain integer first, since the reader fills an int32 and not an optional.
      std::int32_t x = 0;
      err = ArgReader<std::int32_t>::read(*it, x);
      field = x;
    };
    // Read through a local optional because the record's sort_order gets a plain number, 0 when
    // the key is absent or null.
    std::optional<std::int32_t> sort_order;
    required("postId", out.post_id);
    required("mediaHash", out.media_hash);
    required("mediaType", out.media_type);
    required("mimeType", out.mime_type);
    required("fileName", out.file_name);
    required("fileSize", out.file_size);
    optional("width", out.width);
    optional("height", out.height);
    optional("durationSeconds", out.duration_seconds);
    optional("sortOrder", sort_order);
    out.sort_order = sort_order.value_or(0);
    return err;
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
using services::PostsService;

constexpr std::string_view kPostsKey = "postsService";
constexpr std::string_view kQueueKey = "wallRelayQueue";

// Gives the page an explicit null for an empty optional, so the key is still present in the
// object.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

CommandResult create_post(Call& call) {
  auto posts = call.state<PostsService>(kPostsKey);
  if (!posts) return posts.error();
  // Looked up before the post is created, so a missing queue fails the command while nothing has
  // been stored yet.
  auto queue = call.state<WallRelayQueue>(kQueueKey);
  if (!queue) return queue.error();
  auto content_type = call.arg<std::string>("contentType");
  if (!content_type) return content_type.error();
  auto content_text = call.optional_arg<std::string>("contentText");
  if (!content_text) return content_text.error();
  auto visibility = call.optional_arg<std::string>("visibility");
  if (!visibility) return visibility.error();

  // Exactly "public" is Public; anything else, or nothing, is Contacts.
  const auto chosen = visibility->value_or("") == "public" ? db::PostVisibility::Public : db::PostVisibility::Contacts;
  // The texts are moved into the service here and must not be read afterwards; the submission and
  // the answer below use the record that comes back.
  auto created = (*posts)->create_post(std::move(*content_type), std::move(*content_text), chosen);
  if (!created) return created.error();
  // A reference into `created`, which has to stay alive until the answer is built.
  const auto& post = created->post;
  // Contacts posts never go to a relay, where anyone may ask for a wall.
  if (chosen == db::PostVisibility::Public) {
    (*queue)->push(WallPostSubmission{
        .post_id = post.post_id,
        .content_type = post.content_type,
        .content_text = post.content_text,
        .visibility = post.visibility,
        .lamport_clock = static_cast<std::int64_t>(post.lamport_clock),
        .created_at = post.created_at,
        .signature = created->signature,
    });
  }
  // Only the id and creation time are returned; a page that needs the whole record asks get_post.
  Json out = Json::object();
  out["postId"] = post.post_id;
  out["createdAt"] = post.created_at;
  return out;
}

CommandResult update_post(Call& call) {
  auto posts = call.state<PostsService>(kPostsKey);
  if (!posts) return posts.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();
  auto content_text = call.optional_arg<std::string>("contentText");
  if (!content_text) return content_text.error();
  // An omitted contentText reaches the service as an empty optional, distinct from an empty
  // string. The relay queue is not involved in updates.
  auto updated = (*posts)->update_post(*post_id, std::move(*content_text));
  if (!updated) return updated.error();
  return Json(nullptr);
}

CommandResult delete_post(Call& call) {
  auto posts = call.state<PostsService>(kPostsKey);
  if (!posts) return posts.error();
  auto queue = call.state<WallRelayQueue>(kQueueKey);
  if (!queue) return queue.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();
  // The deletion comes before the queue call, so a post the service fails to delete is not
  // withdrawn from the relay. Visibility is not checked, so the queue is told of deleted contacts
  // posts as well.
  auto deleted = (*posts)->delete_post(*post_id);
  if (!deleted) return deleted.error();
  (*queue)->remove(*post_id);
  return Json(nullptr);
}

CommandResult get_post(Call& call) {
  auto posts = call.state<PostsService>(kPostsKey);
  if (!posts) return posts.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();
  auto post = (*posts)->get_post(*post_id);
  if (!post) return post.error();
  // Three outcomes are kept apart: a failed lookup returns its error, an unknown id answers null,
  // and a found post is converted.
  if (!*post) return Json(nullptr);
  return post_to_json(**post);
}

// Starting from an explicit array makes a result without rows reach the page as [] instead of
// null.
Json posts_to_json(const std::vector<db::PostRecord>& rows) {
  Json out = Json::array();
  for (const auto& p : rows) out.push_back(post_to_json(p));
  return out;
}

CommandResult get_my_posts(Call& call) {
  auto posts = call.state<PostsService>(kPostsKey);
  if (!posts) return posts.error();
  auto page = read_post_page(call);
  if (!page) return page.error();
  auto rows = (*posts)->get_my_posts(*page);
  if (!rows) return rows.error();
  return posts_to_json(*rows);
}

CommandResult get_posts_by_author(Call& call) {
  auto posts = call.state<PostsService>(kPostsKey);
  if (!posts) return posts.error();
  auto author = call.arg<std::string>("authorPeerId");
  // The author is read before the paging arguments, so when both are malformed the author's error
  // is the one reported.
  if (!author) return author.error();
  auto page = read_post_page(call);
  if (!page) return page.error();
  auto rows = (*posts)->get_posts_by_author(*author, *page);
  if (!rows) return rows.error();
  return posts_to_json(*rows);
}

CommandResult get_post_media(Call& call) {
  auto posts = call.state<PostsService>(kPostsKey);
  if (!posts) return posts.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();
  auto media = (*posts)->get_post_media(*post_id);
  if (!media) return media.error();
  Json out = Json::array();
  for (const auto& m : *media) out.push_back(post_media_to_json(m));
  return out;
}

CommandResult add_post_media(Call& call) {
  auto posts = call.state<PostsService>(kPostsKey);
  if (!posts) return posts.error();
  // Uses the ArgReader specialisation at the top, which checks the whole nested object in one
  // step.
  auto params = call.arg<db::NewPostMedia>("params");
  if (!params) return params.error();
  if (auto added = (*posts)->add_post_media(std::move(*params)); !added) return added.error();
  return Json(nullptr);
}

}  // namespace

Json post_to_json(const db::PostRecord& p) {
  Json j = Json::object();
  j["postId"] = p.post_id;
  j["authorPeerId"] = p.author_peer_id;
  j["contentType"] = p.content_type;
  j["contentText"] = nullable(p.content_text);
  // Converted to its text form, because the page works with visibility names and not enum values.
  j["visibility"] = db::post_visibility_text(p.visibility);
  j["lamportClock"] = p.lamport_clock;
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  // Null for a post that has not been deleted; the key is always present, so the page can test its
  // value directly.
  j["deletedAt"] = nullable(p.deleted_at);
  j["isLocal"] = p.is_local;
  return j;
}

Json post_media_to_json(const db::PostMediaRecord& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["postId"] = m.post_id;
  j["mediaHash"] = m.media_hash;
  j["mediaType"] = m.media_type;
  j["mimeType"] = m.mime_type;
  j["fileName"] = m.file_name;
  j["fileSize"] = m.file_size;
  // Width, height and duration are null when the record has none, as an attachment may be added
  // without them.
  j["width"] = nullable(m.width);
  j["height"] = nullable(m.height);
  j["durationSeconds"] = nullable(m.duration_seconds);
  j["sortOrder"] = m.sort_order;
  return j;
}

// Each name must match the one the page invokes. The handlers run synchronously inside the task
// that as_task wraps around them.
void register_posts_commands(ipc::CommandTable& table) {
  table.add_async("create_post", ErrorForm::Object, as_task<create_post>);
  table.add_async("update_post", ErrorForm::Object, as_task<update_post>);
  table.add_async("delete_post", ErrorForm::Object, as_task<delete_post>);
  table.add_async("get_post", ErrorForm::Object, as_task<get_post>);
  table.add_async("get_my_posts", ErrorForm::Object, as_task<get_my_posts>);
  table.add_async("get_posts_by_author", ErrorForm::Object, as_task<get_posts_by_author>);
  table.add_async("get_post_media", ErrorForm::Object, as_task<get_post_media>);
  table.add_async("add_post_media", ErrorForm::Object, as_task<add_post_media>);
}

}  // namespace ostrel::commands
