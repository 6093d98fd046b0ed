// The local user's posts: creating, editing and deleting them, each change
// signed with the identity's Ed25519 key and stored together with its signed
// post event in one transaction, and the reads of posts and their media.
//
// An edit also re-signs the post as it then stands (PostSignable over the new
// text and clock), so the stored signature always covers the stored fields.
// Deleting a post that is already deleted writes nothing and succeeds.
//
// Thread safety: every member may be called from any thread; the service keeps
// no state of its own. Errors: IdentityNotFound "No identity" without a local
// identity row, Database when that row cannot be read, DatabaseString for any
// other store failure, and the texts listed per operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/db/connection.h"
#include "src/db/repositories/identity_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/records/signable_records.h"
#include "src/services/identity_service.h"

namespace ostrel::services {

// Longest post text and content type, in bytes.
inline constexpr std::size_t kMaxPostTextBytes = 262'144;
inline constexpr std::size_t kMaxContentTypeBytes = 64;

// A new post as signed: the PostSignable fields and their signature.
struct SignedPost {
  records::PostSignable post;
  std::vector<std::uint8_t> signature;
};

// An edit as signed.
struct SignedPostUpdate {
  records::PostUpdateSignable update;
  std::vector<std::uint8_t> signature;
};

// A deletion as signed.
struct SignedPostDelete {
  records::PostDeleteSignable deletion;
  std::vector<std::uint8_t> signature;
};

// A page of posts: at most `limit` (negative: no limit), created before
// `before` when given; with `before_post_id` as well, posts of that very
// second that come after the named post in the page order are included.
struct PostPage {
  std::int64_t limit = 50;
  std::optional<std::int64_t> before;
  std::optional<std::string> before_post_id;
};

// The local identity row, or IdentityNotFound with `missing_text` when there
// is none; a failed read is passed on as Database.
Result<db::LocalIdentityRecord> read_local_identity(db::Database& db, std::string_view missing_text);
// A store error as DatabaseString carrying its text.
AppError store_error(const AppError& err);
// The row id that continues a page after `before_post_id` (none when the
// post is unknown); a failed read is DatabaseString.
Result<std::optional<std::int64_t>> page_row_id(db::Database& db, const std::optional<std::string>& before_post_id);

class PostsService {
 public:
  PostsService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity);

  // Creates a post of the local identity. Validation "Post text is too long"
  // / "Content type is too long" past the bounds (nothing is read or
  // written); IdentityLocked "Identity is locked" (the clock stays taken).
  Result<SignedPost> create_post(std::string content_type, std::optional<std::string> content_text,
                                 db::PostVisibility visibility);
  // Replaces the text of an own post (deleted ones too). NotFound "Post not
  // found" (before any clock is taken); PermissionDenied "Cannot update
  // another user's post"; IdentityLocked.
  Result<SignedPostUpdate> update_post(std::string_view post_id, std::optional<std::string> content_text);
  // Soft-deletes an own post. NotFound "Post not found"; PermissionDenied
  // "Cannot delete another user's post"; none when it was deleted already.
  Result<std::optional<SignedPostDelete>> delete_post(std::string_view post_id);

  // Own standing posts written on this device, newest first.
  Result<std::vector<db::PostRecord>> get_my_posts(const PostPage& page);
  // The local identity's newest standing public posts, at most `limit`.
  Result<std::vector<db::PostRecord>> get_my_public_posts(std::int64_t limit);
  // One author's standing posts of both visibilities, newest first. For
  // another author than the local identity, the author must be a contact
  // that is not blocked: PermissionDenied "No permission to view this
  // user's wall" otherwise.
  Result<std::vector<db::PostRecord>> get_posts_by_author(std::string_view author_peer_id, const PostPage& page);
  // Any post with that id, whoever wrote it, deleted or not. No identity needed.
  Result<std::optional<db::PostRecord>> get_post(std::string_view post_id);
  // The post's media by sort order. No identity needed.
  Result<std::vector<db::PostMediaRecord>> get_post_media(std::string_view post_id);
  // Attaches a media row to an own post (deleted ones too). Validation
  // "Invalid media hash: {}" unless the hash is 64 hexadecimal digits (it is
  // stored in lower case); NotFound "Post not found"; PermissionDenied
  // "Cannot add media to another user's post".
  Result<void> add_post_media(db::NewPostMedia media);

 private:
  // The post by id, owned by `local_peer_id`; `denied_text` when another wrote it.
  Result<db::PostRecord> own_post(std::string_view post_id, const std::string& local_peer_id,
                                  std::string_view denied_text);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
};

}  // namespace ostrel::services
