/*
 * Turns requests on the local user's posts into signed rows and events, and answers the reads of
 * posts and media. A create, edit or delete runs in a fixed order: check the input, read the
 * identity row, take the next Lamport clock, fill a signable, sign it, then hand row and event to
 * one store call. Signing comes before storing, so a locked identity leaves the posts untouched.
 * The row, the event and the returned struct are all filled from the same signed values. Reads
 * share the identity lookup and the page cursor lookup defined here.
 */
#include "src/services/posts_service.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "src/crypto/uuid.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/records/signed_record.h"
#include "src/services/store_errors.h"

namespace ostrel::services {
namespace {

constexpr std::string_view kNoIdentity = "No identity";

// The length is compared first, so an empty or short string fails without looking at its
// characters. Both letter cases pass here; add_post_media folds them afterwards.
bool is_media_hash(std::string_view hash) {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char above 127 can be.
void to_lowercase(std::string& s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Sizes are bytes, not characters. A text of exactly 262144 bytes passes and 262145 fails, so a
// text made of four-byte UTF-8 characters may hold 65536 of them. An absent text is not checked.
Result<void> check_text_bounds(std::string_view content_type, const std::optional<std::string>& content_text) {
  if (content_text && content_text->size() > kMaxPostTextBytes) return AppError::validation("Post text is too long");
  if (content_type.size() > kMaxContentTypeBytes) return AppError::validation("Content type is too long");
  return {};
}

// Encodes the same signable that the caller signed, so the payload and the signature kept in the
// event belong together. Pass the clock and timestamp that are inside the signable, as the event
// repeats them as columns.
template <records::Signable T>
db::NewPostEvent make_event(std::string event_id, std::string event_type, const T& signable, std::string_view post_id,
                            std::string_view author, std::int64_t clock, std::int64_t timestamp,
                            std::vector<std::uint8_t> signature) {
  auto payload = records::encode_signable(signable);
  return db::NewPostEvent{
      .event_id = std::move(event_id),
      .event_type = std::move(event_type),
      .post_id = std::string(post_id),
      .author_peer_id = std::string(author),
      .lamport_clock = clock,
      .timestamp = timestamp,
      .payload_cbor = payload ? std::move(*payload) : std::vector<std::uint8_t>{},
      .signature = std::move(signature),
  };
}

}  // namespace

// The result has two layers: the outer one says whether the read worked, the inner optional
// whether a row exists. The read error goes out unconverted, unlike other store errors in this
// file, so callers can tell it apart by kind.
Result<db::LocalIdentityRecord> read_local_identity(db::Database& db, std::string_view missing_text) {
  auto row = db::get_local_identity(db);
  if (!row) return row.error();
  if (!*row) return AppError::identity_not_found(std::string(missing_text));
  return std::move(**row);
}

// No post id and an unknown post id both give an empty optional, not an error, so a stale cursor
// falls back to paging by time alone.
Result<std::optional<std::int64_t>> page_row_id(db::Database& db, const std::optional<std::string>& before_post_id) {
  if (!before_post_id) return std::optional<std::int64_t>{};
  auto post = db::get_post(db, *before_post_id);
  if (!post) return store_error(post.error());
  if (!*post) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>((*post)->id);
}

PostsService::PostsService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity)
    : db_(std::move(db)), identity_(std::move(identity)) {}

Result<SignedPost> PostsService::create_post(std::string content_type, std::optional<std::string> content_text,
                                             db::PostVisibility visibility) {
  if (auto bounds = check_text_bounds(content_type, content_text); !bounds) return bounds.error();
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();

  // The id is made here, before signing, because it is part of the signed fields and also of the
  // event id.
  std::string post_id = crypto::uuid_v4();
  auto clock = db_->next_lamport_clock(me->peer_id);
  if (!clock) return store_error(clock.error());
  const std::int64_t created_at = db::unix_now();

  records::PostSignable signable{
      .post_id = post_id,
      .author_peer_id = me->peer_id,
      .content_type = std::move(content_type),
      .content_text = std::move(content_text),
      .media_hashes = {},
      .visibility = std::string(db::post_visibility_text(visibility)),
      .lamport_clock = static_cast<std::uint64_t>(*clock),
      .created_at = created_at,
  };
  // The clock was taken above, as it has to be inside the signed data. When signing fails that
  // number is simply skipped: with clock 8 taken and lost, the next post gets a later one.
  auto signature = identity_->sign_with_identity(signable);
  if (!signature) return signature.error();

  // Fields are copied rather than moved, since signable and signature are still needed for the
  // event and for the return value.
  const db::NewPost row{
      .post_id = post_id,
      .author_peer_id = me->peer_id,
      .content_type = signable.content_type,
      .content_text = signable.content_text,
      .visibility = visibility,
      .lamport_clock = *clock,
      .created_at = created_at,
      .signature = *signature,
  };
  // One post is created once, so its id alone makes the event id distinct. Post "p1" gives
  // "created:p1".
  auto event = make_event("created:" + post_id, "created", signable, post_id, me->peer_id, *clock, created_at,
                          *signature);
  if (auto stored = db::insert_post_with_event(*db_, row, event); !stored) return store_error(stored.error());
  return SignedPost{std::move(signable), std::move(*signature)};
}

// Existence is tested before ownership, so an unknown id is reported as not found and never as
// denied. Deleted posts are returned too; a caller that cares must look at deleted_at itself, as
// delete_post does.
Result<db::PostRecord> PostsService::own_post(std::string_view post_id, const std::string& local_peer_id,
                                              std::string_view denied_text) {
  auto post = db::get_post(*db_, post_id);
  if (!post) return store_error(post.error());
  if (!*post) return AppError::not_found("Post not found");
  if ((*post)->author_peer_id != local_peer_id) return AppError::permission_denied(std::string(denied_text));
  return std::move(**post);
}

Result<SignedPostUpdate> PostsService::update_post(std::string_view post_id, std::optional<std::string> content_text) {
  if (content_text && content_text->size() > kMaxPostTextBytes) return AppError::validation("Post text is too long");
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  auto post = own_post(post_id, me->peer_id, "Cannot update another user's post");
  if (!post) return post.error();

  // The clock is taken only after the ownership check, so a refused edit uses up no number.
  auto clock = db_->next_lamport_clock(me->peer_id);
  if (!clock) return store_error(clock.error());
  const std::int64_t updated_at = db::unix_now();
  records::PostUpdateSignable update{
      .post_id = std::string(post_id),
      .author_peer_id = me->peer_id,
      .content_text = std::move(content_text),
      .lamport_clock = static_cast<std::uint64_t>(*clock),
      .updated_at = updated_at,
  };
  // The post as it stands after the edit, so its stored signature keeps
  // holding for whoever receives the post later.
  const records::PostSignable edited{
      .post_id = update.post_id,
      .author_peer_id = me->peer_id,
      .content_type = post->content_type,
      .content_text = update.content_text,
      .media_hashes = {},
      .visibility = std::string(db::post_visibility_text(post->visibility)),
      .lamport_clock = update.lamport_clock,
      .created_at = post->created_at,
  };
  // Two records need signing, so the keys are fetched once and used for both instead of calling
  // sign_with_identity twice.
  auto keys = identity_->get_keys();
  if (!keys) return keys.error();
  auto update_signature = records::sign_record(keys->signing_key(), update);
  auto post_signature = records::sign_record(keys->signing_key(), edited);
  // Wiping comes before the two error checks, so the key copy is cleared on the failure paths as
  // well.
  keys->wipe();
  if (!update_signature) return update_signature.error();
  if (!post_signature) return post_signature.error();

  // The two signatures go to different places: the one over the whole edited post replaces the
  // signature of the row, while the one over the edit goes into the event and back to the caller.
  const db::PostUpdate change{
      .post_id = update.post_id,
      .content_text = update.content_text,
      .updated_at = updated_at,
      .lamport_clock = *clock,
      .signature = std::move(*post_signature),
  };
  // A post can be edited many times, so the clock is added to keep event ids apart. Edits of "p1"
  // at clocks 7 and 9 give "updated:p1:7" and "updated:p1:9".
  auto event = make_event(fmt::format("updated:{}:{}", update.post_id, *clock), "updated", update, update.post_id,
                          me->peer_id, *clock, updated_at, *update_signature);
  if (auto stored = db::apply_post_update_with_event(*db_, change, event); !stored) {
    return store_error(stored.error());
  }
  return SignedPostUpdate{std::move(update), std::move(*update_signature)};
}

Result<std::optional<SignedPostDelete>> PostsService::delete_post(std::string_view post_id) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  auto post = own_post(post_id, me->peer_id, "Cannot delete another user's post");
  if (!post) return post.error();
  // Returning here, before the clock is taken, keeps a repeated delete from using a number or
  // signing anything.
  if (post->deleted_at) return std::optional<SignedPostDelete>{};

  auto clock = db_->next_lamport_clock(me->peer_id);
  if (!clock) return store_error(clock.error());
  const std::int64_t deleted_at = db::unix_now();
  records::PostDeleteSignable deletion{
      .post_id = std::string(post_id),
      .author_peer_id = me->peer_id,
      .lamport_clock = static_cast<std::uint64_t>(*clock),
      .deleted_at = deleted_at,
  };
  auto signature = identity_->sign_with_identity(deletion);
  if (!signature) return signature.error();
  auto event = make_event("deleted:" + deletion.post_id, "deleted", deletion, deletion.post_id, me->peer_id, *clock,
                          deleted_at, *signature);
  // The store reports whether it deleted the post. The check of deleted_at above ran earlier,
  // outside this call, so this result is the one that decides.
  auto stored = db::soft_delete_post_with_event(*db_, deleted_at, post_id, event);
  if (!stored) return store_error(stored.error());
  // A deletion that ran in between leaves this one with nothing to do.
  if (!*stored) return std::optional<SignedPostDelete>{};
  return std::optional<SignedPostDelete>(SignedPostDelete{std::move(deletion), std::move(*signature)});
}

// The identity is only a precondition here; its peer id is not part of the query.
Result<std::vector<db::PostRecord>> PostsService::get_my_posts(const PostPage& page) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  auto row_id = page_row_id(*db_, page.before_post_id);
  if (!row_id) return row_id.error();
  // The row id only breaks ties within the second given by before, so it is dropped when before is
  // absent. With before 100 and a cursor post in row 7 the query gets 100 and 7; without before it
  // gets neither. A failed cursor lookup still fails the call in both cases.
  auto rows = db::list_local_posts(*db_, page.limit, page.before, page.before ? *row_id : std::nullopt);
  if (!rows) return store_error(rows.error());
  return std::move(*rows);
}

Result<std::vector<db::PostRecord>> PostsService::get_my_public_posts(std::int64_t limit) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  auto rows = db::list_posts_by_author_and_visibility(*db_, me->peer_id, db::PostVisibility::Public, std::nullopt,
                                                      limit);
  if (!rows) return store_error(rows.error());
  return std::move(*rows);
}

Result<std::vector<db::PostRecord>> PostsService::get_posts_by_author(std::string_view author_peer_id,
                                                                     const PostPage& page) {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  // The own wall skips the contact lookup. For others, a missing contact and a blocked one get the
  // same answer, so the caller cannot tell which it was.
  if (author_peer_id != me->peer_id) {
    auto contact = db::get_contact_by_peer_id(*db_, author_peer_id);
    if (!contact) return store_error(contact.error());
    if (!*contact || (*contact)->is_blocked) {
      return AppError::permission_denied("No permission to view this user's wall");
    }
  }
  auto row_id = page_row_id(*db_, page.before_post_id);
  if (!row_id) return row_id.error();
  auto rows = db::list_posts_by_author(*db_, author_peer_id, page.limit, page.before,
                                       page.before ? *row_id : std::nullopt);
  if (!rows) return store_error(rows.error());
  return std::move(*rows);
}

Result<std::optional<db::PostRecord>> PostsService::get_post(std::string_view post_id) {
  auto post = db::get_post(*db_, post_id);
  if (!post) return store_error(post.error());
  return std::move(*post);
}

Result<std::vector<db::PostMediaRecord>> PostsService::get_post_media(std::string_view post_id) {
  auto media = db::list_post_media(*db_, post_id);
  if (!media) return store_error(media.error());
  return std::move(*media);
}

Result<void> PostsService::add_post_media(db::NewPostMedia media) {
  // The check runs before the hash is folded to lower case, so the error text shows the hash as
  // the caller wrote it.
  if (!is_media_hash(media.media_hash)) {
    return AppError::validation(fmt::format("Invalid media hash: {}", media.media_hash));
  }
  // Folding gives one spelling per hash, so the same digits sent as "AB" or "ab" are stored alike.
  to_lowercase(media.media_hash);
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  // The post itself is not used further; the call only proves that it exists and belongs to the
  // local identity.
  auto post = own_post(media.post_id, me->peer_id, "Cannot add media to another user's post");
  if (!post) return post.error();
  if (auto stored = db::insert_post_media(*db_, media); !stored) return store_error(stored.error());
  return {};
}

}  // namespace ostrel::services
