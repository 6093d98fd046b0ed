// The in-process half of the board and wall syncs against a relay: what the
// program does with a relay's answer once it has its bytes, into a database
// file as the program keeps it.
//
//   BM_BoardPageVerifyStore  a 50-post BoardPosts answer: decode, check every
//                            author's signature, store the page.
//   BM_WallVerifyStore       a 1,000-post WallPosts answer of a contact's wall:
//                            decode, then verify each post and store them
//                            in one transaction.
//
// Every iteration stores posts not seen before. bench/board_relay_bench.mjs
// sets these beside `sync_board` and `fetch_contact_wall_from_relay` of the
// real program against the relay double.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_store_path.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/records/board_records.h"
#include "src/records/signed_record.h"
#include "src/services/board_service.h"
#include "src/services/contacts_service.h"
#include "src/services/content_sync_service.h"
#include "src/services/identity_service.h"
#include "src/services/permissions_service.h"

namespace {

using namespace ostrel;

constexpr std::size_t kBoardPage = 50;
constexpr std::size_t kWallPage = 1000;
const std::string kText(200, 'w');

// Ends the whole run, so a failed step never turns into a fast-looking result. std::exit still
// destroys static objects, among them the root of bench_store_path(), which removes the temporary
// folder; std::abort would leave it behind.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Takes its own share of the database, so the caller's pointer stays usable after the move here.
// Reader and Author both keep theirs.
std::shared_ptr<services::IdentityService> new_identity(std::shared_ptr<db::Database> db, const std::string& name) {
  auto identity = std::make_shared<services::IdentityService>(std::move(db));
  records::CreateIdentityRequest request;
  request.display_name = name;
  request.passphrase = "bench passphrase";
  check(identity->create_identity(request).has_value(), "identity");
  return identity;
}

// The reading installation, with the posts' author among its contacts.
struct Reader {
  // Members are initialized in the order declared, and each later one uses `db` or `identity`, so
  // these two must stay first. The path helper counts up, so every Reader gets a new, empty file.
  std::shared_ptr<db::Database> db = db::Database::open(bench::bench_store_path("reader")).value();
  std::shared_ptr<services::IdentityService> identity = new_identity(db, "reader");
  services::BoardService boards{db, identity};
  services::ContentSyncService sync{db, identity, std::make_shared<services::ContactsService>(db, identity),
                                    std::make_shared<services::PermissionsService>(db, identity)};
};

// The author, whose keys sign the posts.
struct Author {
  // In memory, since the author only supplies keys and a peer id; its posts are never stored here
  // and its database adds no file work to the measured side.
  std::shared_ptr<db::Database> db = db::Database::open(":memory:").value();
  std::shared_ptr<services::IdentityService> identity = new_identity(db, "author");
  services::IdentityKeys keys = identity->get_keys().value();
  std::string peer_id = identity->get_identity_info().value()->peer_id;

  // Puts the author's peer id and public key into the reader's contacts. Only the wall benchmark
  // calls it: check_board_posts() is handed the posts alone, without a database to look contacts
  // up in.
  void befriend(Reader& r) const {
    db::Bytes key(keys.public_key().begin(), keys.public_key().end());
    check(db::insert_contact(*r.db, peer_id, key, db::Bytes(32, 9), "author", std::nullopt, std::nullopt).has_value(),
          "contact");
  }
};

// Builds posts `first` to `first` + 49, so first = 51 gives board-post-51 to board-post-100, with
// lamport clocks 51 to 100.
std::vector<std::uint8_t> board_page(const Author& a, std::int64_t first) {
  records::board_response::BoardPosts page{"general", {}, false};
  for (std::int64_t i = first; i < first + static_cast<std::int64_t>(kBoardPage); ++i) {
    records::BoardPostSignable s{"board-post-" + std::to_string(i), "general", a.peer_id, "text", kText,
                                 static_cast<std::uint64_t>(i), 1700000000 + i};
    // The signed fields are copied from `s`, not written out again, because the signature covers
    // exactly those values and a difference in one would make the check fail. The name "author" is
    // not part of `s`, so it is unsigned.
    page.posts.push_back({s.post_id, s.board_id, s.author_peer_id, "author", s.content_type, s.content_text,
                          s.lamport_clock, s.created_at, std::nullopt,
                          records::sign_record(a.keys.signing_key(), s).value()});
  }
  return records::serialize_board_sync_response(page);
}

std::vector<std::uint8_t> wall_answer(const Author& a, std::int64_t first) {
  records::board_response::WallPosts wall;
  for (std::int64_t i = first; i < first + static_cast<std::int64_t>(kWallPage); ++i) {
    records::PostSignable s{"wall-post-" + std::to_string(i), a.peer_id, "text", kText, {}, "public",
                            static_cast<std::uint64_t>(i), 1700000000 + i};
    // The clock is unsigned in the signed record but signed in the wall record, hence the cast;
    // BM_WallVerifyStore casts it back. The stored_at value and the empty media list lie outside
    // the signature.
    wall.posts.push_back({s.post_id, s.author_peer_id, s.content_type, s.content_text, s.visibility,
                          static_cast<std::int64_t>(s.lamport_clock), s.created_at,
                          records::sign_record(a.keys.signing_key(), s).value(), 1700000100 + i, {}});
  }
  return records::serialize_board_sync_response(wall);
}

void BM_BoardPageVerifyStore(benchmark::State& state) {
  Reader reader;
  const Author author;
  std::int64_t next = 1;
  for (auto _ : state) {
    // Building and signing the page is the relay's and author's side of the exchange, so it stays
    // out of the time. Moving `next` on by a page gives each iteration new ids.
    state.PauseTiming();
    const auto bytes = board_page(author, next);
    next += kBoardPage;
    state.ResumeTiming();
    auto answer = records::read_board_sync_response(bytes);
    check(answer.has_value(), "board page decodes");
    auto& page = std::get<records::board_response::BoardPosts>(*answer);
    auto checked = services::check_board_posts(page.posts);
    // Requires the full page, since posts dropped here would make the storing step look cheaper
    // than it is.
    check(checked.verified.size() == kBoardPage, "board posts verify");
    check(reader.boards.store_board_posts("relay", checked.verified).has_value(), "board posts stored");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBoardPage));
}
// The count is fixed because the store grows as it runs: 40 pages of 50 end at 2,000 posts, so
// results from different runs compare the same amount of stored data.
BENCHMARK(BM_BoardPageVerifyStore)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_WallVerifyStore(benchmark::State& state) {
  Reader reader;
  const Author author;
  // Done before the loop, so adding the contact is not timed.
  author.befriend(reader);
  std::int64_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const auto bytes = wall_answer(author, next);
    next += kWallPage;
    state.ResumeTiming();
    auto answer = records::read_board_sync_response(bytes);
    check(answer.has_value(), "wall answer decodes");
    std::vector<services::RemotePost> posts;
    for (const auto& p : std::get<records::board_response::WallPosts>(*answer).posts) {
      // Filled by position, in another order than the wall record: visibility and signature come
      // before the text. Several neighbours are strings, so a swap would still compile. This
      // copying is timed as part of handling the answer.
      posts.push_back({p.post_id, p.author_peer_id, p.content_type, p.visibility, p.signature, p.content_text,
                       static_cast<std::uint64_t>(p.lamport_clock), p.created_at});
    }
    for (const auto& stored : reader.sync.store_remote_posts(posts)) {
      // Tests first that the post has a result at all, then that it was newly inserted; another
      // outcome would mean the iteration measured something other than storing new posts.
      check(stored && *stored == services::RemotePostOutcome::Inserted, "wall post stored");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWallPage));
}
// Four iterations of 1,000 posts leave 4,000 in the store at the end.
BENCHMARK(BM_WallVerifyStore)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
