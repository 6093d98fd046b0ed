// Posts and their signed events (tables posts, post_events), the feed and wall
// reads, and the media rows of posts (table post_media). Signatures, payloads
// and clocks are the caller's; the repository stores and returns them.
//
// Paging: every "before" read orders by (created_at, id) descending. With
// `before` alone it returns rows created strictly before that second; with
// `before_id` as well it also returns rows of that very second whose row id is
// below before_id, so passing the last row's (created_at, id) never skips rows.
// A negative limit means no limit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

enum class PostVisibility { Contacts, Public };

// "contacts" or "public".
std::string_view post_visibility_text(PostVisibility visibility);
// Exactly "public" is Public; every other text is Contacts.
PostVisibility post_visibility_from_text(std::string_view text);

struct NewPost {
  std::string post_id;
  std::string author_peer_id;
  std::string content_type;
  std::optional<std::string> content_text;
  PostVisibility visibility = PostVisibility::Contacts;
  std::int64_t lamport_clock = 0;
  std::int64_t created_at = 0;  // also the new row's updated_at
  Bytes signature;
};

struct NewPostEvent {
  std::string event_id;
  std::string event_type;  // "created", "updated", "deleted"
  std::string post_id;
  std::string author_peer_id;
  std::int64_t lamport_clock = 0;
  std::int64_t timestamp = 0;
  Bytes payload_cbor;
  Bytes signature;
};

struct PostRecord {
  std::int64_t id = 0;
  std::string post_id;
  std::string author_peer_id;
  std::string content_type;
  std::optional<std::string> content_text;
  PostVisibility visibility = PostVisibility::Contacts;
  std::int64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  bool is_local = false;
  Bytes signature;

  friend bool operator==(const PostRecord&, const PostRecord&) = default;
};

struct PostVisibilityCounts {
  std::int64_t total = 0;  // public + contacts
  std::int64_t public_count = 0;
  std::int64_t contacts = 0;

  friend bool operator==(const PostVisibilityCounts&, const PostVisibilityCounts&) = default;
};

struct NewPostMedia {
  std::string post_id;
  std::string media_hash;
  std::string media_type;  // "image" is the kind the media preload looks for
  std::string mime_type;
  std::string file_name;
  std::int64_t file_size = 0;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> duration_seconds;
  std::int32_t sort_order = 0;
};

struct PostMediaRecord {
  std::int64_t id = 0;
  std::string post_id;
  std::string media_hash;
  std::string media_type;
  std::string mime_type;
  std::string file_name;
  std::int64_t file_size = 0;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> duration_seconds;
  std::int32_t sort_order = 0;

  friend bool operator==(const PostMediaRecord&, const PostMediaRecord&) = default;
};

// An image media row with the author of its post.
struct PostMediaRef {
  std::string media_hash;
  std::string media_type;
  std::string author_peer_id;
  // The row's type waits for the file's bytes.
  bool type_unknown = false;

  friend bool operator==(const PostMediaRef&, const PostMediaRef&) = default;
};

// ---- Writes ----

// A post created on this device (is_local 1); returns the row id. A known
// post id fails with the unique-constraint error.
DbResult<std::int64_t> insert_post(Database& db, const NewPost& post);
// A post of another author received from a peer or relay (is_local 0).
DbResult<std::int64_t> insert_post_copy(Database& db, const NewPost& post);
// Stores the event with received_at = now; a second event for the same author,
// post and clock fails with a constraint error.
DbResult<std::int64_t> insert_post_event(Database& db, const NewPostEvent& event);
// Marks the post deleted once; false when already deleted or unknown.
DbResult<bool> soft_delete_post(Database& db, std::int64_t deleted_at, std::string_view post_id);
// Replaces content_text, updated_at and lamport_clock (deleted posts too).
DbResult<bool> apply_post_update(Database& db, std::string_view post_id, const std::optional<std::string>& content_text,
                                 std::int64_t updated_at, std::int64_t lamport_clock);

// What storing a post of another author did.
enum class RemotePostWrite { Inserted, Updated, Unchanged, OtherAuthor, DeletedByAuthor };

// Stores a verified copy of another author's post in one transaction: an
// unknown post is inserted (is_local 0) unless its author's deletion of it at
// the post's clock or later is remembered (DeletedByAuthor); a held copy of the same author with
// a lower clock gets the received content type, text, visibility, clock,
// signature and updated_at = created_at; anything else is left alone (a post
// id held by another author gives OtherAuthor). An insert or replacement
// raises the author's Lamport clock to the post's.
DbResult<RemotePostWrite> store_remote_post_version(Database& db, const NewPost& post);
// The same for many posts in one transaction, one outcome per post in order;
// any failure writes none of them.
DbResult<std::vector<RemotePostWrite>> store_remote_post_versions(Database& db, std::span<const NewPost> posts);

// ---- A change together with its event: one transaction, all or nothing ----

// The new text of an own post and the signature over the post as it then stands.
struct PostUpdate {
  std::string post_id;
  std::optional<std::string> content_text;
  std::int64_t updated_at = 0;
  std::int64_t lamport_clock = 0;
  Bytes signature;
};

// Inserts the local post (is_local 1) and its event; returns the row id.
DbResult<std::int64_t> insert_post_with_event(Database& db, const NewPost& post, const NewPostEvent& event);
// Applies the update (text, updated_at, clock, signature) and stores its event;
// false, with nothing written, when no post has that id.
DbResult<bool> apply_post_update_with_event(Database& db, const PostUpdate& update, const NewPostEvent& event);
// Marks the post deleted, stores its event and queues its relay deletion;
// false, with nothing written, when the post is unknown or already deleted.
DbResult<bool> soft_delete_post_with_event(Database& db, std::int64_t deleted_at, std::string_view post_id,
                                           const NewPostEvent& event);

// A deletion as its author recorded it: the "deleted" event's fields.
struct DeletionEventRecord {
  std::string post_id;
  std::int64_t lamport_clock = 0;
  std::int64_t deleted_at = 0;  // the event's timestamp, as signed
  Bytes signature;

  friend bool operator==(const DeletionEventRecord&, const DeletionEventRecord&) = default;
};

// The author's "deleted" events with a clock above after_clock, lowest first.
DbResult<std::vector<DeletionEventRecord>> list_deletion_events_after(Database& db, std::string_view author_peer_id,
                                                                      std::int64_t after_clock, std::int64_t limit);

// What a verified deletion of another author's post did.
enum class RemoteDeletion { Deleted, Remembered, NotHeld, AlreadyDeleted, Stale };

// Applies a verified deletion of `event.post_id` by `event.author_peer_id` in
// one transaction: a standing copy of that author's post with a clock not
// above the deletion's is marked deleted at `deleted_at` and the event is
// stored; a post not held at all is remembered as deleted; anything else
// writes nothing (NotHeld for another author's or a local post).
DbResult<RemoteDeletion> apply_remote_deletion(Database& db, std::int64_t deleted_at, const NewPostEvent& event);

// ---- Reads ----

// Any post with that id, deleted ones included.
DbResult<std::optional<PostRecord>> get_post(Database& db, std::string_view post_id);
// The same for a caller that already holds the lock.
DbResult<std::optional<PostRecord>> get_post_on_conn(ConnGuard& conn, std::string_view post_id);
// The author's standing posts, newest first.
DbResult<std::vector<PostRecord>> list_posts_by_author(Database& db, std::string_view author_peer_id,
                                                       std::int64_t limit, std::optional<std::int64_t> before,
                                                       std::optional<std::int64_t> before_id = std::nullopt);
// The standing posts created on this device, newest first.
DbResult<std::vector<PostRecord>> list_local_posts(Database& db, std::int64_t limit, std::optional<std::int64_t> before,
                                                   std::optional<std::int64_t> before_id = std::nullopt);
// The author's standing posts with a clock above after_clock, lowest clock first.
DbResult<std::vector<PostRecord>> list_posts_after_clock(Database& db, std::string_view author_peer_id,
                                                         std::int64_t after_clock, std::int64_t limit);
// Counts of the author's standing posts; unknown visibility texts count nowhere.
DbResult<PostVisibilityCounts> count_posts_by_visibility(Database& db, std::string_view author_peer_id);

// What one feed read looked at: entries of the walk by time, and seeks of
// the per-author merge.
struct FeedReadCost {
  std::int64_t rows_walked = 0;
  std::int64_t seeks = 0;
};

// The standing posts of any of the authors, newest first, (created_at, id)
// descending, under one hold of the lock and one read transaction. Read by
// walking all posts by time while the followed authors wrote enough of them,
// then by merging the authors' index ranges (a seek per author and per row
// returned). An empty list gives an empty result. `cost`, when given, is set
// to what the read looked at.
DbResult<std::vector<PostRecord>> list_feed_posts(Database& db, std::span<const std::string> author_peer_ids,
                                                  std::int64_t limit, std::optional<std::int64_t> before,
                                                  std::optional<std::int64_t> before_id = std::nullopt,
                                                  FeedReadCost* cost = nullptr);
// The author's standing posts, only those of the given visibility when one is given.
DbResult<std::vector<PostRecord>> list_posts_by_author_and_visibility(
    Database& db, std::string_view author_peer_id, std::optional<PostVisibility> visibility,
    std::optional<std::int64_t> before, std::int64_t limit, std::optional<std::int64_t> before_id = std::nullopt);

// The statements of the feed, wall and own-post pages, each of which names
// its page index; for checking their query plans.
std::vector<std::string_view> post_page_statements();
// The feed's walk by time: no cursor, before a time, before a time and id.
std::vector<std::string_view> feed_walk_statements();

// ---- Media ----

// The post's media by sort order.
DbResult<std::vector<PostMediaRecord>> list_post_media(Database& db, std::string_view post_id);
// A post id not in posts fails with the foreign-key error.
DbResult<void> insert_post_media(Database& db, const NewPostMedia& media);
DbResult<std::vector<std::string>> list_post_media_hashes(Database& db, std::string_view post_id);
// The same for many posts in one statement: post id -> its hashes by sort
// order; posts without media are absent.
DbResult<std::map<std::string, std::vector<std::string>>> list_media_hashes_of_posts(
    Database& db, std::span<const std::string> post_ids);
// Every media row of type exactly "image", "video" or "audio", or whose type
// is not known yet, joined to its post's author, in no order.
DbResult<std::vector<PostMediaRef>> list_fetchable_media_with_author(Database& db);
// The media an author's signed listing names for a post, as rows of that post
// (sort order as listed; type, MIME type and size empty and 0 until the file
// is here): written in one transaction only when the post is held as the
// author's, standing, and has no media rows yet. Whether rows were written.
DbResult<bool> add_listed_post_media(Database& db, std::string_view post_id, std::string_view author_peer_id,
                                     std::span<const std::string> media_hashes);
// The rows of `media_hash` whose type is not known yet (an empty MIME type,
// or the wildcard one rows listed by hash once had) take this type; how many.
DbResult<std::int64_t> settle_listed_media_type(Database& db, std::string_view media_hash, std::string_view media_type,
                                                std::string_view mime_type);
// Whether the post has any media row.
DbResult<bool> post_has_media(Database& db, std::string_view post_id);
// Whether a media row with exactly this hash belongs to a standing post of `author_peer_id`.
DbResult<bool> is_media_of_standing_post(Database& db, std::string_view media_hash, std::string_view author_peer_id);

}  // namespace ostrel::db
