/*
 * Both sides of post synchronisation between contacts: it builds signed requests, answers those of
 * peers from the local store, and checks and stores what peers send back. A requester must be an
 * unblocked contact with a valid signature and the WallRead grant before own posts or deletions
 * are handed out. On the receiving side a manifest is compared with the posts held, giving a list
 * of wanted posts; these are requested, verified against their author's key and stored. Cursors in
 * the database record per source how far this has come, and move only after the work they stand
 * for, so an interrupted sync asks again.
 */
#include "src/services/content_sync_service.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "src/crypto/ed25519.h"
#include "src/db/repositories/post_deletions_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/records/signed_record.h"
#include "src/services/contacts_service.h"
#include "src/services/identity_service.h"
#include "src/services/media_service.h"
#include "src/services/permissions_service.h"
#include "src/services/posts_service.h"
#include "src/services/store_errors.h"

namespace ostrel::services {
namespace {

using namespace records;

constexpr std::string_view kNoIdentity = "No identity";
// Clocks travel as unsigned 64-bit numbers but are stored signed. Values above this limit would
// turn negative in the cast, so they are refused or clamped before one.
constexpr std::uint64_t kMaxStoredClock = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The span only points into the string, which must outlive it. A temporary passed within a single
// call expression lasts long enough.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

AppError out_of_range() { return AppError::invalid_data("Lamport clock out of range"); }

// |a - b| without overflow, saturated at the largest signed value.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // The peer chooses one of the timestamps, so a 64-bit subtraction could overflow. In 128 bits
  // even the two extremes give 2^64 - 1, which still fits the result.
  const auto d = static_cast<__int128>(a) - static_cast<__int128>(b);
  const auto m = d < 0 ? -d : d;
  return static_cast<std::uint64_t>(std::min<__int128>(m, std::numeric_limits<std::uint64_t>::max()));
}

// The summary's media hashes of the stored form (lowercase hex SHA-256), each
// once, at most kMaxListedMediaPerPost of them.
std::vector<std::string> listed_media(const PostSummaryProto& s) {
  std::vector<std::string> out;
  for (const auto& h : s.media_hashes) {
    // The limit counts accepted hashes; malformed and repeated ones use up no place. It also keeps
    // the linear search for duplicates short.
    if (out.size() >= kMaxListedMediaPerPost) break;
    if (!is_lowercase_media_hash(h)) continue;
    if (std::find(out.begin(), out.end(), h) != out.end()) continue;
    out.push_back(h);
  }
  return out;
}

}  // namespace

// The fields are matched by position and several are strings, so a swapped pair would still
// compile. Keep this order in step with RemotePost.
RemotePost remote_post_of(const content_response::Post& p) {
  return RemotePost{p.post_id,    p.author_peer_id, p.content_type,  p.visibility,
                    p.signature, p.content_text,   p.lamport_clock, p.created_at};
}

// Store and internal errors tell of trouble on our side and say nothing about the post, so they do
// not count as its refusal. Other kinds do, such as a bad signature or an id belonging to another
// author.
bool is_refusal_of_post(const AppError& e) {
  return e.kind() != ErrorKind::Database && e.kind() != ErrorKind::DatabaseString && e.kind() != ErrorKind::Internal;
}

ContentSyncService::ContentSyncService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity,
                                       std::shared_ptr<ContactsService> contacts,
                                       std::shared_ptr<PermissionsService> permissions)
    : db_(std::move(db)),
      identity_(std::move(identity)),
      contacts_(std::move(contacts)),
      permissions_(std::move(permissions)) {}

Result<std::string> ContentSyncService::own_peer_id() {
  auto me = read_local_identity(*db_, kNoIdentity);
  if (!me) return me.error();
  return std::move(me->peer_id);
}

// Verifies `signature` over `record` (or raw bytes) with `key`; `invalid` when it does not hold.
template <class Verify>
static Result<void> check_signature(Verify verify, std::string_view invalid) {
  // There are two ways to fail: an error from the verification itself is passed on unchanged,
  // while a clean "does not match" becomes the caller's message.
  auto valid = verify();
  if (!valid) return valid.error();
  if (!*valid) return AppError::crypto(std::string(invalid));
  return {};
}

Result<CursorMap> ContentSyncService::load_sync_cursor(std::string_view source_peer_id) {
  auto rows = store_result(db_->get_sync_cursors(source_peer_id, kPostsSyncType));
  if (!rows) return rows.error();
  CursorMap cursor;
  // A negative stored clock is read as 0, since the cast would otherwise make it a huge number and
  // skip the author's posts.
  for (const auto& [author, clock] : *rows) cursor.emplace(author, static_cast<std::uint64_t>(std::max<std::int64_t>(clock, 0)));
  return cursor;
}

Result<void> ContentSyncService::raise_sync_cursor(std::string_view source_peer_id, std::string_view author_peer_id,
                                                   std::uint64_t clock) {
  // Tested before the cast below, which would store a larger clock as a negative one.
  if (clock > kMaxStoredClock) return out_of_range();
  return store_result(db_->upsert_sync_cursor(source_peer_id, kPostsSyncType, author_peer_id,
                                              static_cast<std::int64_t>(clock)));
}

// Relay wall cursors have their own sync type, so progress made through a relay does not mix with
// what load_sync_cursor returns for the same peer. An author without a row starts at 0.
Result<std::uint64_t> ContentSyncService::load_relay_wall_cursor(std::string_view relay_peer_id,
                                                                 std::string_view author_peer_id) {
  auto rows = store_result(db_->get_sync_cursors(relay_peer_id, kRelayWallSyncType));
  if (!rows) return rows.error();
  auto it = rows->find(std::string(author_peer_id));
  if (it == rows->end()) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(it->second, 0));
}

Result<void> ContentSyncService::raise_relay_wall_cursor(std::string_view relay_peer_id,
                                                         std::string_view author_peer_id, std::uint64_t clock) {
  if (clock > kMaxStoredClock) return out_of_range();
  return store_result(db_->upsert_sync_cursor(relay_peer_id, kRelayWallSyncType, author_peer_id,
                                              static_cast<std::int64_t>(clock)));
}

// A settled deletion is closed in the store, an unsettled one is released there. Whether settling
// removed a row is of no interest to the caller, so just a failure is reported.
Result<void> ContentSyncService::answer_relay_deletion(std::string_view post_id, bool settled) {
  if (!settled) return store_result(db::release_relay_deletion(*db_, post_id));
  auto removed = store_result(db::settle_relay_deletion(*db_, post_id));
  if (!removed) return removed.error();
  return {};
}

// The source stands as its own author here, because handle_deletions_response takes nothing but
// the responder's own deletions. That method writes the row under the same pair of ids.
Result<std::uint64_t> ContentSyncService::load_deletions_cursor(std::string_view source_peer_id) {
  auto rows = store_result(db_->get_sync_cursors(source_peer_id, kDeletionsSyncType));
  if (!rows) return rows.error();
  auto it = rows->find(std::string(source_peer_id));
  if (it == rows->end()) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(it->second, 0));
}

Result<content_request::Deletions> ContentSyncService::create_deletions_request(std::uint64_t since_clock) {
  auto me = own_peer_id();
  if (!me) return me.error();
  content_request::Deletions d{std::move(*me), since_clock, db::unix_now(), {}};
  // The record is signed while its signature field is still empty and complete in its other
  // fields; a field changed after this point would make the signature fail at the peer.
  auto signature = identity_->sign_with_identity(signable_of(d));
  if (!signature) return signature.error();
  d.signature = std::move(*signature);
  return d;
}

Result<content_request::Manifest> ContentSyncService::create_manifest_request(CursorMap cursor, std::uint32_t limit) {
  auto me = own_peer_id();
  if (!me) return me.error();
  // The id is moved into the record, so me must not be read after this line.
  content_request::Manifest m{std::move(*me), std::move(cursor), limit, db::unix_now(), {}};
  auto signature = identity_->sign_with_identity(signable_of(m));
  if (!signature) return signature.error();
  m.signature = std::move(*signature);
  return m;
}

Result<content_request::FetchPost> ContentSyncService::create_fetch_request(std::string post_id, bool include_media) {
  auto me = own_peer_id();
  if (!me) return me.error();
  content_request::FetchPost f{std::move(post_id), include_media, std::move(*me), db::unix_now(), {}};
  // A fetch request is signed over a text line, not over an encoded record as the other requests
  // are. handle_fetch_request rebuilds the same text from the received fields, so both must use
  // fetch_request_text. The values come from f because the arguments were moved into it.
  auto signature =
      identity_->sign(as_bytes(fetch_request_text(f.requester_peer_id, f.post_id, f.include_media, f.timestamp)));
  if (!signature) return signature.error();
  f.signature = std::move(*signature);
  return f;
}

Result<std::vector<content_request::FetchPost>> ContentSyncService::create_fetch_requests(
    std::span<const WantedPost> wanted, bool include_media) {
  auto me = own_peer_id();
  if (!me) return me.error();
  // Identity and keys are read once for the whole batch instead of once per post as in
  // create_fetch_request. The signed text has the same form, so the receiver handles both alike.
  auto keys = identity_->get_keys();
  if (!keys) return keys.error();
  // The requests share one timestamp, and the receiver's time window counts from it. A batch sent
  // slowly can therefore have its last requests refused as too old.
  const std::int64_t now = db::unix_now();
  std::vector<content_request::FetchPost> requests;
  requests.reserve(wanted.size());
  for (const auto& w : wanted) {
    content_request::FetchPost f{w.post_id, include_media, *me, now, {}};
    const auto signature =
        keys->signing_key().sign(as_bytes(fetch_request_text(f.requester_peer_id, f.post_id, include_media, now)));
    f.signature.assign(signature.begin(), signature.end());
    requests.push_back(std::move(f));
  }
  return requests;
}

// Common gate of the manifest and deletions handlers; on success it returns our own peer id, which
// both use as the author to list. The signature is checked before the grant, so that the grant is
// looked up for a requester that has proved its id.
template <typename Request>
Result<std::string> ContentSyncService::own_wall_reader(const Request& r, std::string_view invalid_signature) {
  auto me = own_peer_id();
  if (!me) return me.error();
  auto key = contacts_->contact_verifying_key(r.requester_peer_id, "Requester not in contacts");
  if (!key) return key.error();
  if (auto ok = check_signature([&] { return verify_record(*key, signable_of(r), r.signature); }, invalid_signature);
      !ok) {
    return ok.error();
  }
  auto granted = permissions_->peer_has_capability(r.requester_peer_id, Capability::WallRead);
  if (!granted) return granted.error();
  if (!*granted) return AppError::permission_denied("Requester doesn't have WallRead permission");
  return me;
}

Result<content_response::Manifest> ContentSyncService::handle_manifest_request(const content_request::Manifest& r) {
  auto me = own_wall_reader(r, "Invalid manifest request signature");
  if (!me) return me.error();

  std::uint64_t since = 0;
  // Just the entry under our own id matters, as nothing but own posts are listed. It is clamped,
  // not refused: a cursor beyond the stored range simply finds nothing newer.
  if (auto it = r.cursor.find(*me); it != r.cursor.end()) since = std::min(it->second, kMaxStoredClock);
  const std::uint32_t limit = std::min(r.limit, kMaxManifestPosts);
  auto posts = store_result(
      db::list_posts_after_clock(*db_, *me, static_cast<std::int64_t>(since), static_cast<std::int64_t>(limit)));
  if (!posts) return posts.error();

  // The media of every listed post in one read; a failed read lists the posts without media.
  std::vector<std::string> ids;
  ids.reserve(posts->size());
  // The ids are moved out of the rows here, so p.post_id is empty in the loop below and ids[i]
  // takes its place. Both lists keep the same order.
  for (auto& p : *posts) ids.push_back(std::move(p.post_id));
  auto media = db::list_media_hashes_of_posts(*db_, ids);
  content_response::Manifest m;
  m.responder_peer_id = *me;
  m.posts.reserve(posts->size());
  for (std::size_t i = 0; i < posts->size(); ++i) {
    auto& p = (*posts)[i];
    PostSummaryProto s{std::move(ids[i]), std::move(p.author_peer_id), static_cast<std::uint64_t>(p.lamport_clock),
                       std::move(p.content_type), false, {}, p.created_at};
    if (media) {
      if (auto it = media->find(s.post_id); it != media->end()) s.media_hashes = std::move(it->second);
    }
    s.has_media = !s.media_hashes.empty();
    m.posts.push_back(std::move(s));
  }
  // A full page is taken as a sign of more. With a limit of 5 and exactly 5 posts left this is
  // true, and the following request then gets an empty page.
  m.has_more = m.posts.size() >= limit;
  m.next_cursor = r.cursor;
  // The last post's clock is where the next request continues, so the page has to be in rising
  // clock order. An empty page leaves the requester's entry as it was, and entries for other
  // authors are echoed unchanged.
  if (!m.posts.empty()) m.next_cursor[*me] = m.posts.back().lamport_clock;
  m.timestamp = db::unix_now();
  auto signature = identity_->sign_with_identity(signable_of(m));
  if (!signature) return signature.error();
  m.signature = std::move(*signature);
  return m;
}

Result<content_response::Post> ContentSyncService::handle_fetch_request(const content_request::FetchPost& r) {
  auto me = own_peer_id();
  if (!me) return me.error();
  // The signed timestamp limits how long a captured request can be used again. The window reaches
  // both ways to allow for clocks that differ, and a difference of exactly the window still
  // passes.
  if (const auto d = distance(db::unix_now(), r.timestamp); d > kFetchRequestWindowSeconds) {
    return AppError::crypto(fmt::format("Request timestamp too old or in future: {} seconds difference", d));
  }
  auto key = contacts_->contact_verifying_key(r.requester_peer_id, "Requester not in contacts");
  if (!key) return key.error();
  const std::string text = fetch_request_text(r.requester_peer_id, r.post_id, r.include_media, r.timestamp);
  if (auto ok = check_signature([&] { return verify_bytes(*key, as_bytes(text), r.signature); },
                                "Invalid fetch request signature");
      !ok) {
    return ok.error();
  }
  // Decided before the post is looked up, so a requester without the grant gets the same answer
  // whether or not the id exists.
  auto granted = permissions_->peer_has_capability(r.requester_peer_id, Capability::WallRead);
  if (!granted) return granted.error();
  if (!*granted) return AppError::permission_denied("Requester doesn't have WallRead permission");
  auto post = store_result(db::get_post(*db_, r.post_id));
  if (!post) return post.error();
  // A deleted post is answered like an unknown one.
  if (!*post || (*post)->deleted_at) return AppError::not_found(fmt::format("Post {} not found", r.post_id));
  const auto& p = **post;
  // The store also holds posts received from contacts. These are not passed on, even to a
  // requester who may read our wall.
  if (p.author_peer_id != *me) return AppError::permission_denied("Can only serve own posts");
  // The signature is the stored one from when the post was made, so the fields must go out exactly
  // as stored for it to verify.
  return content_response::Post{p.post_id,
                                p.author_peer_id,
                                p.content_type,
                                p.content_text,
                                std::string(db::post_visibility_text(p.visibility)),
                                static_cast<std::uint64_t>(p.lamport_clock),
                                p.created_at,
                                p.signature};
}

Result<content_response::Deletions> ContentSyncService::handle_deletions_request(const content_request::Deletions& r) {
  auto me = own_wall_reader(r, "Invalid deletions request signature");
  if (!me) return me.error();

  // Clamped like the manifest cursor, so that the cast cannot yield a negative clock and list
  // everything again.
  const auto since = static_cast<std::int64_t>(std::min(r.since_clock, kMaxStoredClock));
  // One more than a page tells whether more remain.
  auto rows = store_result(db::list_deletion_events_after(*db_, *me, since, kMaxDeletionsPerPage + 1));
  if (!rows) return rows.error();
  content_response::Deletions d;
  d.responder_peer_id = *me;
  d.has_more = rows->size() > kMaxDeletionsPerPage;
  // If the query returned one row beyond the page, that row is dropped here and comes first in the
  // next page. Exactly one full page leaves has_more false.
  if (d.has_more) rows->resize(kMaxDeletionsPerPage);
  d.deletions.reserve(rows->size());
  for (auto& row : *rows) {
    // The response as a whole is not signed here; each record carries the signature stored with
    // its deletion, and the receiver checks them one by one.
    d.deletions.push_back(DeletionRecord{std::move(row.post_id), *me, static_cast<std::uint64_t>(row.lamport_clock),
                                         row.deleted_at, std::move(row.signature)});
  }
  return d;
}

// A record that fails its checks is skipped and the rest still count, while a store failure ends
// the call. The cursor is written last, so after such a failure the same page is asked for again;
// deletions already applied stay applied.
Result<DeletionsCheck> ContentSyncService::handle_deletions_response(const content_response::Deletions& d) {
  auto key = contacts_->contact_verifying_key(d.responder_peer_id, "Responder not in contacts");
  if (!key) return key.error();
  if (d.deletions.size() > kMaxDeletionsPerPage) return AppError::invalid_data("Too many deletions");
  DeletionsCheck check;
  bool remembered = false;
  for (const auto& record : d.deletions) {
    // Only the responder's own deletions, each verified with its key.
    if (record.author_peer_id != d.responder_peer_id || record.lamport_clock > kMaxStoredClock) continue;
    // Raised before the signature is checked, so a record that does not verify still counts
    // towards the cursor and does not hold it back.
    check.highest = std::max(check.highest.value_or(0), record.lamport_clock);
    auto valid = verify_record(*key, signable_of(record), record.signature);
    if (!valid || !*valid) continue;
    auto payload = encode_signable(signable_of(record));
    if (!payload) return payload.error();
    const db::NewPostEvent event{
        .event_id = "deleted:" + record.post_id,
        .event_type = "deleted",
        .post_id = record.post_id,
        .author_peer_id = record.author_peer_id,
        .lamport_clock = static_cast<std::int64_t>(record.lamport_clock),
        .timestamp = record.deleted_at,
        .payload_cbor = std::move(*payload),
        .signature = record.signature,
    };
    auto applied = store_result(db::apply_remote_deletion(*db_, db::unix_now(), event));
    if (!applied) return applied.error();
    // Just the posts deleted by this call are reported. Deletions that the store merely remembered
    // set the flag that leads to the pruning below.
    if (*applied == db::RemoteDeletion::Deleted) check.deleted_post_ids.push_back(record.post_id);
    remembered = remembered || *applied == db::RemoteDeletion::Remembered;
  }
  // What one author can make us remember stays bounded.
  if (remembered) {
    if (auto r = store_result(db::prune_remembered_deletions(*db_, d.responder_peer_id,
                                                             db::kMaxRememberedDeletionsPerAuthor));
        !r) {
      return r.error();
    }
  }
  if (check.highest) {
    if (auto r = store_result(db_->upsert_sync_cursor(d.responder_peer_id, kDeletionsSyncType, d.responder_peer_id,
                                                      static_cast<std::int64_t>(*check.highest)));
        !r) {
      return r.error();
    }
  }
  return check;
}

// Sizes, clocks and signature are checked before anything is written, so a refused manifest leaves
// no trace. The posts are then sorted into held and wanted, and the cursor rises only as far as no
// wanted post is passed.
Result<ManifestCheck> ContentSyncService::handle_manifest_response(const content_response::Manifest& m) {
  auto key = contacts_->contact_verifying_key(m.responder_peer_id, "Responder not in contacts");
  if (!key) return key.error();
  if (m.posts.size() > kMaxManifestPosts) return AppError::invalid_data("Manifest too large");
  for (const auto& s : m.posts) {
    if (s.lamport_clock > kMaxStoredClock) return out_of_range();
  }
  for (const auto& [author, clock] : m.next_cursor) {
    if (clock > kMaxStoredClock) return out_of_range();
  }
  if (auto ok = check_signature([&] { return verify_record(*key, signable_of(m), m.signature); },
                                "Invalid manifest response signature");
      !ok) {
    return ok.error();
  }

  // Only the responder's own posts are taken, each id once at its highest listed clock.
  ManifestCheck check;
  std::unordered_map<std::string, std::size_t> index;
  std::optional<std::uint64_t> highest;
  for (const auto& s : m.posts) {
    if (s.author_peer_id != m.responder_peer_id) continue;
    highest = std::max(highest.value_or(0), s.lamport_clock);
    auto held = store_result(db::get_post(*db_, s.post_id));
    if (!held) return held.error();
    auto media = listed_media(s);
    // Held at clock 7, a post listed at 7 or 5 needs no fetch, while one listed at 9 is wanted as
    // a newer version.
    if (*held && static_cast<std::uint64_t>((*held)->lamport_clock) >= s.lamport_clock) {
      // A post already held gains the media its author lists, when it has none.
      if (!media.empty() && (*held)->author_peer_id == m.responder_peer_id) {
        if (auto added = store_result(db::add_listed_post_media(*db_, s.post_id, m.responder_peer_id, media));
            !added) {
          return added.error();
        }
      }
      continue;
    }
    if (auto it = index.find(s.post_id); it != index.end()) {
      auto& w = check.wanted[it->second];
      // Compared with the old clock, so this must stay ahead of the line that raises it. Listed at
      // 4 with media A and then at 6 with media B, the post is wanted at 6 with B; a further entry
      // at 5 changes nothing. An empty media list does not replace one already noted.
      if (s.lamport_clock >= w.lamport_clock && !media.empty()) w.media_hashes = std::move(media);
      w.lamport_clock = std::max(w.lamport_clock, s.lamport_clock);
      continue;
    }
    index.emplace(s.post_id, check.wanted.size());
    check.wanted.push_back({s.post_id, s.lamport_clock, std::move(media)});
  }

  // How far the responder's entry may rise once all is settled: its
  // next_cursor entry, never past the highest post it listed.
  std::optional<std::uint64_t> target;
  if (auto it = m.next_cursor.find(m.responder_peer_id); it != m.next_cursor.end()) target = it->second;
  // With a next_cursor entry of 12 and 9 as the highest listed clock the target is 9. Without an
  // entry it is 9 as well; with an entry but no post of the responder, the entry stands.
  if (highest) target = std::min(target.value_or(*highest), *highest);

  if (!target) {
    // Nothing to go on: record the time of the sync under our own id.
    auto me = own_peer_id();
    if (!me) return me.error();
    if (auto r = raise_sync_cursor(m.responder_peer_id, *me, 0); !r) return r.error();
    return check;
  }
  check.settled_clock = *target;
  std::optional<std::uint64_t> bound = *target;
  for (const auto& w : check.wanted) {
    // A wanted post at clock 0 has no clock before it, and 0 - 1 would wrap to the largest value.
    // The cursor is then left alone.
    if (w.lamport_clock == 0) {
      bound.reset();
      break;
    }
    // The cursor stops just below the lowest wanted clock. With target 9 and wanted posts at 9 and
    // 5 the bound falls to 8 and then to 4, so if the fetch of 5 fails, the next manifest can list
    // it again. settled_clock keeps the 9 for when the wanted posts are settled.
    bound = std::min(*bound, w.lamport_clock - 1);
  }
  if (bound) {
    if (auto r = raise_sync_cursor(m.responder_peer_id, m.responder_peer_id, *bound); !r) return r.error();
  }
  return check;
}

// Nothing is written here; the result is a row ready to store, which both storing methods rely on.
// The key is that of the named author, whoever delivered the post. Listed media hashes are no part
// of RemotePost, so this signature check does not cover them.
Result<db::NewPost> ContentSyncService::checked_remote_post(const RemotePost& post) {
  auto key = contacts_->contact_verifying_key(post.author_peer_id, "Author not in contacts");
  if (!key) return key.error();
  if (post.lamport_clock > kMaxStoredClock) return out_of_range();
  const PostSignable signable{post.post_id,    post.author_peer_id, post.content_type,  post.content_text, {},
                              post.visibility, post.lamport_clock,  post.created_at};
  if (auto ok = check_signature([&] { return verify_record(*key, signable, post.signature); }, "Invalid post signature");
      !ok) {
    return ok.error();
  }
  return db::NewPost{post.post_id,
                     post.author_peer_id,
                     post.content_type,
                     post.content_text,
                     db::post_visibility_from_text(post.visibility),
                     static_cast<std::int64_t>(post.lamport_clock),
                     post.created_at,
                     post.signature};
}

// The first three results are successes, Unchanged included. The other two become errors of kinds
// that is_refusal_of_post counts as refusals.
static Result<RemotePostOutcome> outcome_of(db::RemotePostWrite written) {
  switch (written) {
    case db::RemotePostWrite::Inserted:
      return RemotePostOutcome::Inserted;
    case db::RemotePostWrite::Updated:
      return RemotePostOutcome::Updated;
    case db::RemotePostWrite::Unchanged:
      return RemotePostOutcome::Unchanged;
    case db::RemotePostWrite::DeletedByAuthor:
      return AppError::not_found("Post was deleted by its author");
    case db::RemotePostWrite::OtherAuthor:
      break;
  }
  return AppError::permission_denied("Post id belongs to another author");
}

Result<RemotePostOutcome> ContentSyncService::store_remote_post(const RemotePost& post,
                                                                std::span<const std::string> listed_media) {
  auto row = checked_remote_post(post);
  if (!row) return row.error();
  auto written = store_result(db::store_remote_post_version(*db_, *row));
  if (!written) return written.error();
  auto outcome = outcome_of(*written);
  // Media are added for an unchanged post too, but not for a refused one. This is a separate store
  // call after the post's own, so if it fails the error is returned although the post has been
  // stored.
  if (outcome && !listed_media.empty()) {
    auto added = store_result(db::add_listed_post_media(*db_, post.post_id, post.author_peer_id, listed_media));
    if (!added) return added.error();
  }
  return outcome;
}

// Results match the input by index, and a post that fails its check takes its error there without
// stopping the others. With three posts of which the second is bad, rows holds the first and third
// and row_of is 0, 2, so the second row's outcome lands in results[2].
std::vector<Result<RemotePostOutcome>> ContentSyncService::store_remote_posts(std::span<const RemotePost> posts) {
  std::vector<Result<RemotePostOutcome>> results;
  results.reserve(posts.size());
  std::vector<db::NewPost> rows;
  std::vector<std::size_t> row_of;  // index in `posts` of each checked row
  for (std::size_t i = 0; i < posts.size(); ++i) {
    auto row = checked_remote_post(posts[i]);
    if (!row) {
      results.emplace_back(row.error());
      continue;
    }
    // A placeholder that keeps the indexes aligned; both paths below overwrite it with the real
    // outcome.
    results.emplace_back(RemotePostOutcome::Unchanged);
    rows.push_back(std::move(*row));
    row_of.push_back(i);
  }
  if (rows.empty()) return results;
  if (auto written = db::store_remote_post_versions(*db_, rows)) {
    for (std::size_t k = 0; k < rows.size(); ++k) results[row_of[k]] = outcome_of((*written)[k]);
    return results;
  }
  // The batch failed as a whole: each post again on its own, so that one
  // failing post leaves the others stored.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // The batch's own error is dropped, since these single writes show which posts really fail and
    // why.
    auto written = store_result(db::store_remote_post_version(*db_, rows[k]));
    results[row_of[k]] = written ? outcome_of(*written) : Result<RemotePostOutcome>(written.error());
  }
  return results;
}

}  // namespace ostrel::services
