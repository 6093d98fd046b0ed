// Content synchronisation between contacts: both sides of the signed
// manifest exchange and of the signed post fetch, the per-peer sync cursors,
// and the checked store of posts received from peers or relays.
//
// The service never touches the network; the network service calls it with
// the fields of decoded messages and sends what it returns. It keeps no state
// of its own: cursors and posts live in the store.
//
// Peers are hostile: a requester or responder must be an unblocked contact
// with a valid key and a valid signature, and a requester must hold our
// wall_read grant. Lamport clocks above 2^63-1 do not fit the store and are
// refused; a manifest may list at most 1000 posts.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/db/connection.h"
#include "src/records/content_sync_records.h"

namespace ostrel::db {
struct NewPost;
}

namespace ostrel::services {

class IdentityService;
class ContactsService;
class PermissionsService;

// Most summaries a manifest is built with or accepted with.
inline constexpr std::uint32_t kMaxManifestPosts = 1000;
// A fetch request is served within this many seconds of its timestamp.
inline constexpr std::int64_t kFetchRequestWindowSeconds = 300;
inline constexpr std::string_view kPostsSyncType = "posts";
inline constexpr std::string_view kDeletionsSyncType = "deletions";
inline constexpr std::string_view kRelayWallSyncType = "relay_wall";
// Most deletion records one answer carries or is accepted with.
inline constexpr std::uint32_t kMaxDeletionsPerPage = 1000;

// A post as received, from a content fetch or from a relay's wall.
struct RemotePost {
  std::string post_id;
  std::string author_peer_id;
  std::string content_type;
  std::string visibility;  // as received; anything but "public" is stored as contacts
  std::vector<std::uint8_t> signature;
  std::optional<std::string> content_text;
  std::uint64_t lamport_clock = 0;
  std::int64_t created_at = 0;
};

// RemotePost of a received Post answer.
RemotePost remote_post_of(const records::content_response::Post& p);

enum class RemotePostOutcome { Inserted, Updated, Unchanged };

// Media hashes of one post a manifest's summary may name.
inline constexpr std::size_t kMaxListedMediaPerPost = 16;

// One post a checked manifest asks us to fetch, with the media its author listed.
struct WantedPost {
  std::string post_id;
  std::uint64_t lamport_clock = 0;
  std::vector<std::string> media_hashes = {};

  friend bool operator==(const WantedPost&, const WantedPost&) = default;
};

// What a checked page of deletions did.
struct DeletionsCheck {
  std::vector<std::string> deleted_post_ids;  // posts we held that are now deleted
  std::optional<std::uint64_t> highest;       // the highest clock the page listed
};

// A checked manifest: the posts to fetch (each id once, in manifest order),
// and how far the responder's cursor may rise once every one of them is
// settled. The stored cursor has already risen to just below the first
// wanted post (or to `settled_clock` when nothing is wanted).
struct ManifestCheck {
  std::vector<WantedPost> wanted;
  std::uint64_t settled_clock = 0;
};

class ContentSyncService {
 public:
  ContentSyncService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity,
                     std::shared_ptr<ContactsService> contacts, std::shared_ptr<PermissionsService> permissions);

  // Author -> highest clock stored for the source peer; {} when none.
  Result<records::CursorMap> load_sync_cursor(std::string_view source_peer_id);
  // Raises the stored cursor of (source, author) to `clock`; never lowers it.
  Result<void> raise_sync_cursor(std::string_view source_peer_id, std::string_view author_peer_id,
                                 std::uint64_t clock);

  // Signed requests of the local identity: IdentityNotFound "No identity",
  // IdentityLocked "Identity is locked".
  Result<records::content_request::Manifest> create_manifest_request(records::CursorMap cursor, std::uint32_t limit);
  Result<records::content_request::FetchPost> create_fetch_request(std::string post_id, bool include_media);
  // One fetch request per wanted post, in order, all stamped with one time.
  Result<std::vector<records::content_request::FetchPost>> create_fetch_requests(std::span<const WantedPost> wanted,
                                                                                bool include_media);

  // The highest clock of the author's wall read in order from the relay; 0 when none.
  Result<std::uint64_t> load_relay_wall_cursor(std::string_view relay_peer_id, std::string_view author_peer_id);
  Result<void> raise_relay_wall_cursor(std::string_view relay_peer_id, std::string_view author_peer_id,
                                       std::uint64_t clock);

  // A relay's answer to the deletion of a local post: settled (confirmed, or
  // no such post there) removes it from the pending ones; otherwise the next
  // deletion step sends it again.
  Result<void> answer_relay_deletion(std::string_view post_id, bool settled);

  // The deletions cursor of a peer: the highest clock of its deletions seen.
  Result<std::uint64_t> load_deletions_cursor(std::string_view source_peer_id);
  Result<records::content_request::Deletions> create_deletions_request(std::uint64_t since_clock);

  // The responder's answers; the caller has checked that the request came
  // from its requester_peer_id.
  Result<records::content_response::Manifest> handle_manifest_request(const records::content_request::Manifest& r);
  Result<records::content_response::Post> handle_fetch_request(const records::content_request::FetchPost& r);
  // The local identity's deletions above since_clock, at most
  // kMaxDeletionsPerPage, to a requester with the manifest's checks.
  Result<records::content_response::Deletions> handle_deletions_request(
      const records::content_request::Deletions& r);
  // The requester's side: NotFound "Responder not in contacts", InvalidData
  // "Too many deletions". Each record of the responder's own posts that
  // verifies with its key marks a held copy deleted and is stored with it,
  // or, for a post not held, is remembered so that a later copy is refused
  // (at most db::kMaxRememberedDeletionsPerAuthor per author); others change
  // nothing. The deletions cursor rises to the highest clock listed.
  Result<DeletionsCheck> handle_deletions_response(const records::content_response::Deletions& d);

  // The requester's check of a manifest from `responder` (already compared
  // with the answering peer): NotFound "Responder not in contacts", Crypto
  // "Invalid manifest response signature", InvalidData "Manifest too large"
  // or "Lamport clock out of range". Nothing is written on failure.
  Result<ManifestCheck> handle_manifest_response(const records::content_response::Manifest& m);

  // Checks and stores a received post: NotFound "Author not in contacts" or
  // "Post was deleted by its author" (a remembered deletion),
  // Crypto "Invalid post signature", PermissionDenied "Post id belongs to
  // another author", InvalidData "Lamport clock out of range". Media its
  // author's manifest listed become its media rows once it is stored, when it
  // has none yet.
  Result<RemotePostOutcome> store_remote_post(const RemotePost& post, std::span<const std::string> listed_media = {});
  // The same for many posts, one result per post in order. Posts that pass
  // the checks are written in one transaction; should that fail, each is
  // written on its own, so one post's store failure is its own.
  std::vector<Result<RemotePostOutcome>> store_remote_posts(std::span<const RemotePost> posts);

 private:
  Result<std::string> own_peer_id();
  // The local peer id, once the request is signed by a contact holding
  // WallRead: NotFound "Requester not in contacts", Crypto `invalid_signature`,
  // PermissionDenied.
  template <typename Request>
  Result<std::string> own_wall_reader(const Request& r, std::string_view invalid_signature);
  // The row of a received post that passes the contact, clock and signature checks.
  Result<db::NewPost> checked_remote_post(const RemotePost& post);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  std::shared_ptr<ContactsService> contacts_;
  std::shared_ptr<PermissionsService> permissions_;
};

// Whether a refusal of store_remote_post comes from our checks of the post
// (settles it) rather than from the store.
bool is_refusal_of_post(const AppError& e);

}  // namespace ostrel::services
