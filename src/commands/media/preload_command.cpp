/*
 * Finds listed media that the store lacks and asks its authors for it. One job on the file threads
 * collects the missing hashes by author; the command then takes one snapshot of connected peers
 * and relay addresses and walks the groups. A connected author is sent fetch requests, another is
 * dialled through the first relay that accepts. The answer counts the requests sent, not the
 * dials.
 */
#include "src/commands/media/preload_command.h"

#include <map>
#include <set>

#include "src/commands/network/network_state.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/logging/log.h"
#include "src/services/identity_service.h"
#include "src/services/media_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;
using ipc::Call;
using ipc::CommandFailure;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;

constexpr std::string_view kLog = kMediaCommandsLogTarget;
// Compared with the error's text below, so it must equal the text reported there; if the two drift
// apart, the loop goes on asking an author who is already at the limit.
constexpr std::string_view kTooManyFetches = "Too many media fetches in progress";

struct AuthorGroup {
  std::string author;
  std::vector<std::string> hashes;
};

// The missing media (images, videos, audio and files whose kind is not known
// yet) of other authors, grouped by author in row order; a blocked author's
// and malformed hashes are left out, each pair once. A file already here
// gives its type to rows that wait for it.
Result<std::vector<AuthorGroup>> missing_media(db::Database& db, services::MediaService& media,
                                               const std::optional<std::string>& own_peer_id, std::size_t& pairs) {
  auto rows = db::list_fetchable_media_with_author(db);
  if (!rows) return AppError::database_string(rows.error().text());
  std::vector<AuthorGroup> groups;
  // Maps an author to an index in groups; an index stays valid when the vector grows, a pointer
  // would not.
  std::map<std::string, std::size_t, std::less<>> group_of;
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string, std::less<>> settled;
  std::map<std::string, bool, std::less<>> blocked;
  for (auto& row : *rows) {
    if (own_peer_id && row.author_peer_id == *own_peer_id) continue;
    if (!services::is_lowercase_media_hash(row.media_hash)) continue;
    const bool first = seen.emplace(row.author_peer_id, row.media_hash).second;
    // A repeated pair needs no second fetch, but a row of unknown type may still need settling:
    // the pair may have come first in a row whose type was known.
    if (!first && !row.type_unknown) continue;
    // The answer is kept by author, so many rows of one author cost a single store lookup.
    auto b = blocked.find(row.author_peer_id);
    if (b == blocked.end()) {
      auto flag = db::get_contact_blocked_flag(db, row.author_peer_id);
      b = blocked.emplace(row.author_peer_id, flag && *flag).first;
    }
    if (b->second) continue;
    if (media.get_media_path(row.media_hash)) {
      // The hash is entered before the attempt, so a file listed by several authors is read once
      // in a run, and a failure is not tried again. It is only logged, as the file is here and
      // needs no fetch.
      if (row.type_unknown && settled.insert(row.media_hash).second) {
        auto bytes = media.get_media_bytes(row.media_hash);
        auto done = bytes ? media.settle_listed_type(row.media_hash, *bytes) : Result<void>(bytes.error());
        if (!done) OSTREL_WARN(kLog, "Failed to record the type of media {}: {}", row.media_hash, done.error().display());
      }
      continue;
    }
    // A repeated row came this far only for the settling above; its pair is already counted and
    // grouped.
    if (!first) continue;
    ++pairs;
    // groups.size() is the index the new group is about to get, so the push_back has to follow
    // directly. The first author gets 0, the second 1, and a later row of the first finds 0 again.
    auto [it, fresh] = group_of.emplace(row.author_peer_id, groups.size());
    if (fresh) groups.push_back(AuthorGroup{row.author_peer_id, {}});
    groups[it->second].hashes.push_back(std::move(row.media_hash));
  }
  return groups;
}

asio::awaitable<CommandResult> preload_missing_media(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) co_return db.error();
  auto media = call.state<services::MediaService>("mediaService");
  if (!media) co_return media.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) co_return identity.error();
  auto network = call.state<NetworkState>("networkState");
  if (!network) co_return network.error();

  std::optional<std::string> own_peer_id;
  // No peer id is no failure here; the lookup then leaves out no rows as the user's own.
  if (auto id = (*identity)->get_peer_id()) own_peer_id = std::move(*id);

  // The lookups are file and store work: off the command threads.
  std::size_t pairs = 0;
  auto service = *media;
  // pairs is captured by reference and lives in this coroutine's frame; it is read only after the
  // wait below.
  auto job = [db = *db, service, own_peer_id, &pairs] { return missing_media(*db, *service, own_peer_id, pairs); };
  auto groups = co_await services::run_file_work(*service, std::move(job));
  if (!groups) co_return CommandFailure::text("Failed to query post_media: " + groups.error().text());
  if (groups->empty()) co_return Json(0);

  // Without a running network there is nobody to ask, which is answered with 0 and not with an
  // error.
  auto handle = (*network)->get_network_handle();
  if (!handle) co_return Json(0);

  std::set<std::string, std::less<>> connected;
  // If this query fails, the set stays empty and the authors are treated as not connected.
  if (auto peers = co_await handle->get_connected_peers()) {
    for (const auto& p : *peers) {
      if (p.is_connected) connected.insert(p.peer_id);
    }
  }
  std::vector<std::string> relay_bases;
  if (auto stats = co_await handle->get_stats()) {
    // Keeps the part before the circuit: "R/p2p-circuit/p2p/X" gives "R". An address without that
    // part stays whole, because find then returns npos.
    for (const auto& a : stats->relay_addresses) relay_bases.push_back(a.substr(0, a.find("/p2p-circuit")));
  }

  std::uint32_t fetches = 0;
  std::uint32_t relay_dials = 0;
  for (const auto& group : *groups) {
    auto peer = p2p::PeerId::from_base58(group.author);
    // An author id that does not parse can be neither asked nor dialled; the other groups still
    // get their turn.
    if (!peer) continue;
    if (connected.contains(group.author)) {
      for (const auto& hash : group.hashes) {
        auto sent = co_await handle->fetch_media(*peer, hash);
        if (sent) {
          ++fetches;
          OSTREL_DEBUG(kLog, "Sent media fetch request for {} to {}", hash, group.author);
          continue;
        }
        OSTREL_WARN(kLog, "Failed to send media fetch for {}: {}", hash, sent.error().display());
        // The rest of this author's list waits for a later run.
        if (sent.error().text() == kTooManyFetches) break;
      }
      continue;
    }
    if (relay_bases.empty()) {
      OSTREL_DEBUG(kLog, "Cannot fetch media from {}: not connected and no relay available", group.author);
      continue;
    }
    // Relays are tried in order until one dial is accepted, so an author adds at most one to
    // relay_dials.
    for (const auto& base : relay_bases) {
      auto circuit = p2p::Multiaddr::from_string(fmt::format("{}/p2p-circuit/p2p/{}", base, group.author));
      if (!circuit) continue;
      std::vector<p2p::Multiaddr> addresses{*circuit};
      auto dialled = co_await handle->dial_peer(*peer, std::move(addresses));
      if (dialled) {
        OSTREL_INFO(kLog, "Dialing {} through relay for media fetch ({} images pending)", group.author,
                    group.hashes.size());
        ++relay_dials;
        break;
      }
      OSTREL_WARN(kLog, "Failed to dial {} through relay: {}", group.author, dialled.error().display());
    }
  }
  OSTREL_INFO(kLog,
              "Media preloader: {} missing from {} authors, {} peers connected, {} fetch requests sent, {} relay dials "
              "initiated",
              pairs, groups->size(), connected.size(), fetches, relay_dials);
  co_return Json(fetches);
}

}  // namespace

void register_preload_command(ipc::CommandTable& table) {
  table.add_async("preload_missing_media", ErrorForm::Text, preload_missing_media);
}

}  // namespace ostrel::commands
