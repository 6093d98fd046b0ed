// The read-only views of posts outside the user's own editor: the feed (the
// posts of every author the user follows) and one author's wall, each entry
// with its author's display name.
//
// Feed authors are the contacts that are not blocked and the issuers of
// active wall_read grants received, less blocked contacts and the local
// identity. Another author's wall is readable when that author is a contact
// that is not blocked.
//
// Thread safety: every member may be called from any thread; the service
// keeps no state of its own. Errors: IdentityNotFound "No identity", Database
// when the identity row cannot be read, DatabaseString for other store
// failures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/db/connection.h"
#include "src/db/repositories/posts_repo.h"
#include "src/services/posts_service.h"

namespace ostrel::services {

struct FeedEntry {
  db::PostRecord post;
  std::optional<std::string> author_display_name;
};

class FeedService {
 public:
  explicit FeedService(std::shared_ptr<db::Database> db);

  // The followed authors' standing posts of both visibilities, newest first.
  Result<std::vector<FeedEntry>> get_feed(const PostPage& page);
  // One author's standing posts, newest first. PermissionDenied "No
  // permission to view this wall" for another author who is no contact or is
  // blocked.
  Result<std::vector<FeedEntry>> get_wall(std::string_view author_peer_id, const PostPage& page);

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace ostrel::services
