// Page queries of the store on a filled profile database, each beside the same
// query forced to a full table scan (NOT INDEXED), as a ratio.
//
//   bench_db_queries [runs] [posts]
//
// Fill: 100,000 posts by 500 authors, 1,000 contacts, 200,000 messages in
// 1,000 conversations with the local peer, written in one transaction to a
// temporary database file. The conversation list is then also measured against
// the plain grouping statement on a copy without the list's indexes, and on
// stores of 1,000,000 messages and of 10 conversations; then what the triggers
// that keep the list's summaries add to each stored message.
//
// Post pages: the feed (500 and 5 authors, first page and a page below a
// time and post), and own posts (200 of them) read through their page
// indexes, beside the plain statements on a copy of the file without those
// indexes; then the feed's first page with 500 and 5 authors on 100,000 and
// 1,000,000 posts beside one statement walking idx_posts_created, against
// the goal of at most 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "src/db/connection.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/messages_repo.h"
#include "src/db/repositories/posts_repo.h"

namespace {

using namespace ostrel::db;
using Clock = std::chrono::steady_clock;

constexpr int kAuthors = 500;
constexpr int kPosts = 100'000;
constexpr int kContacts = 1'000;
constexpr int kMessages = 200'000;
constexpr std::int64_t kPage = 50;
constexpr const char* kMe = "12D3KooWLocalPeer";

std::string author(int i) { return "12D3KooWAuthor" + std::to_string(i); }
std::string contact(int i) { return "12D3KooWContact" + std::to_string(i); }
std::string conversation(int i) { return "conv-" + std::to_string(i); }

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Messages in `conversations` conversations with the local peer, written in
// turn; every other round goes out, and one received message in seven among
// the newest `unread_window` is unread (older ones have been read).
void fill_messages(Connection& conn, int count, int conversations, int unread_window) {
  auto st = conn.prepare(
      "INSERT INTO messages (message_id, conversation_id, sender_peer_id, recipient_peer_id, content_encrypted, "
      "content_type, nonce_counter, lamport_clock, sent_at, status) VALUES (?, ?, ?, ?, ?, 'text', ?, ?, ?, ?)");
  check(bool(st), "prepare messages");
  const Bytes content(80, 0x5a);
  for (int i = 0; i < count; ++i) {
    const int c = i % conversations;
    const bool outgoing = (i / conversations) % 2 == 0;
    st->bind_all(std::string("msg-") + std::to_string(i), conversation(c), outgoing ? std::string(kMe) : contact(c),
                 outgoing ? contact(c) : std::string(kMe), content, std::int64_t{i}, std::int64_t{i},
                 std::int64_t{1'700'000'000 + i / 2}, outgoing ? "sent" : (i % 7 == 0 && i >= count - unread_window ? "delivered" : "read"));
    check(bool(st->execute()), "insert message");
    st->reset();
  }
}

void fill(Database& db) {
  auto guard = db.conn();
  check(guard->exec("BEGIN").has_value(), "begin");
  {
    auto st = guard->prepare(
        "INSERT INTO posts (post_id, author_peer_id, content_type, content_text, visibility, lamport_clock, "
        "created_at, updated_at, is_local, signature) VALUES (?, ?, 'text', ?, ?, ?, ?, ?, 0, ?)");
    check(bool(st), "prepare posts");
    const Bytes sig(64, 0xab);
    for (int i = 0; i < kPosts; ++i) {
      // Creation times interleave the authors; some seconds hold several posts.
      const std::int64_t created = 1'700'000'000 + i / 3;
      st->bind_all(std::string("post-") + std::to_string(i), author(i % kAuthors), std::string("post text ") + std::to_string(i),
                   i % 4 == 0 ? "public" : "contacts", std::int64_t{i / kAuthors + 1}, created, created, sig);
      check(bool(st->execute()), "insert post");
      st->reset();
    }
  }
  {
    auto st = guard->prepare(
        "INSERT INTO contacts (peer_id, public_key, x25519_public, display_name, added_at, updated_at) "
        "VALUES (?, ?, ?, ?, 1, 1)");
    check(bool(st), "prepare contacts");
    for (int i = 0; i < kContacts; ++i) {
      st->bind_all(contact(i), Bytes(32, 1), Bytes(32, 2), std::string("Contact ") + std::to_string(i));
      check(bool(st->execute()), "insert contact");
      st->reset();
    }
  }
  fill_messages(*guard, kMessages, kContacts, kMessages);
  check(guard->exec("COMMIT").has_value(), "commit");
}

// A profile database holding only messages, for the conversation list at other sizes.
std::shared_ptr<Database> open_with_messages(const std::filesystem::path& file, int count, int conversations,
                                             int unread_window) {
  auto db = Database::open(file);
  check(bool(db), "open messages store");
  auto guard = (*db)->conn();
  check(guard->exec("BEGIN").has_value(), "begin");
  fill_messages(*guard, count, conversations, unread_window);
  check(guard->exec("COMMIT").has_value(), "commit");
  return *db;
}

// Runs a statement to the end, reading every column, as the repositories do.
std::size_t run_raw(Database& db, const std::string& sql, const std::function<void(Stmt&)>& bind) {
  auto guard = db.conn();
  auto st = guard->prepare(sql);
  check(bool(st), sql.c_str());
  bind(*st);
  std::size_t rows = 0;
  for (;;) {
    auto more = st->step();
    check(bool(more), "step");
    if (!*more) break;
    ++rows;
  }
  return rows;
}

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  fn();  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs each function once per round, in turn, after one warm-up round; the
// median ms of each.
std::vector<double> interleaved_medians(int rounds, const std::vector<std::function<void()>>& fns) {
  std::vector<std::vector<double>> times(fns.size());
  for (const auto& fn : fns) fn();
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t f = 0; f < fns.size(); ++f) {
      const auto start = Clock::now();
      fns[f]();
      times[f].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}

void print_plan(Database& db, const char* name, const std::string& sql, int params) {
  auto guard = db.conn();
  auto st = guard->prepare("EXPLAIN QUERY PLAN " + sql);
  check(bool(st), "plan");
  for (int i = 1; i <= params; ++i) st->bind(i, Null{});
  std::printf("  plan of %s:", name);
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    std::printf(" [%s]", st->column_text(3).c_str());
  }
  std::printf("\n");
}

constexpr const char* kPostColumns =
    "SELECT id, post_id, author_peer_id, content_type, content_text, visibility, lamport_clock, created_at, "
    "updated_at, deleted_at, is_local, signature FROM posts ";
constexpr const char* kMessageColumns =
    "SELECT id, message_id, conversation_id, sender_peer_id, recipient_peer_id, content_encrypted, content_type, "
    "reply_to_message_id, nonce_counter, lamport_clock, sent_at, received_at, delivered_at, read_at, status, "
    "edited_at ";

// ---- post pages through their indexes, beside the plain statements ----

// The plain page statements, without the page indexes.
std::string plain_feed_sql(std::size_t authors, bool before) {
  return std::string(kPostColumns) + "WHERE author_peer_id IN (" + sql_placeholders(authors) +
         ") AND deleted_at IS NULL" + (before ? " AND created_at < ?" : "") + " ORDER BY created_at DESC LIMIT ?";
}
constexpr const char* kPlainOwnPosts =
    "SELECT id, post_id, author_peer_id, content_type, content_text, visibility, lamport_clock, created_at, "
    "updated_at, deleted_at, is_local, signature FROM posts WHERE is_local = 1 AND deleted_at IS NULL "
    "ORDER BY created_at DESC LIMIT ?";

// A copy of the database file with the page indexes dropped.
std::shared_ptr<Database> copy_without_page_indexes(Database& db, const std::filesystem::path& path) {
  {
    auto guard = db.conn();
    check(bool(guard->exec("VACUUM INTO '" + path.string() + "'")), "vacuum into");
  }
  auto copy = Database::open(path);
  check(bool(copy), "open copy");
  auto guard = (*copy)->conn();
  check(bool(guard->exec("DROP INDEX IF EXISTS idx_posts_author_created; DROP INDEX IF EXISTS idx_posts_local_created")),
        "drop page indexes");
  return *copy;
}

// Posts of `authors` authors (kMe's among them are local), interleaved in time.
void fill_posts(Database& db, int posts, int authors, int own) {
  auto guard = db.conn();
  check(bool(guard->exec("BEGIN")), "begin");
  auto st = guard->prepare(
      "INSERT INTO posts (post_id, author_peer_id, content_type, content_text, visibility, lamport_clock, "
      "created_at, updated_at, is_local, signature) VALUES (?, ?, 'text', ?, 'contacts', ?, ?, ?, ?, ?)");
  check(bool(st), "prepare posts");
  const Bytes sig(64, 0xab);
  for (int i = 0; i < posts; ++i) {
    const std::int64_t created = 1'700'000'000 + i / 3;
    const bool mine = i % (posts / own) == 0;
    st->bind_all("p-" + std::to_string(i), mine ? std::string(kMe) : author(i % authors), "text " + std::to_string(i),
                 std::int64_t{i + 1}, created, created, mine, sig);
    check(bool(st->execute()), "insert post");
    st->reset();
  }
  check(bool(guard->exec("COMMIT")), "commit");
}

void bind_feed(Stmt& st, const std::vector<std::string>& authors, std::optional<std::int64_t> before) {
  int i = 0;
  for (const auto& a : authors) st.bind(++i, a);
  if (before) st.bind(++i, *before);
  st.bind(++i, kPage);
}

// The feed and own-post pages read through migration 012's indexes, each
// beside the plain statement on a copy without them; then the feed on a
// store ten times larger and with 5 instead of 500 followed authors.
void bench_post_pages(int runs, const std::filesystem::path& dir) {
  const auto open_fresh = [&](const char* name) {
    auto db = Database::open(dir / name);
    check(bool(db), name);
    return *db;
  };
  auto db = open_fresh("posts.db");
  fill_posts(*db, kPosts, kAuthors, 200);
  auto plain = copy_without_page_indexes(*db, dir / "posts-plain.db");
  std::vector<std::string> authors, few;
  for (int i = 0; i < kAuthors; ++i) authors.push_back(author(i));
  for (int i = 0; i < 5; ++i) few.push_back(author(i * 97));

  // A cursor half way down, on a second that holds several posts.
  auto deep = list_feed_posts(*db, authors, kPosts / 2, std::nullopt).value();
  const std::int64_t before = deep.back().created_at;
  const std::int64_t before_id = deep.back().id;

  struct Figure {
    const char* name;
    std::function<void()> ours;
    std::function<void()> plain;
  };
  const Figure figures[] = {
      {"feed first page (500 authors)",
       [&] { check(list_feed_posts(*db, authors, kPage, std::nullopt)->size() == kPage, "feed"); },
       [&] { run_raw(*plain, plain_feed_sql(authors.size(), false), [&](Stmt& st) { bind_feed(st, authors, {}); }); }},
      {"feed page before time+id",
       [&] { check(list_feed_posts(*db, authors, kPage, before, before_id)->size() == kPage, "feed before"); },
       [&] {
         run_raw(*plain, plain_feed_sql(authors.size(), true), [&](Stmt& st) { bind_feed(st, authors, before); });
       }},
      {"get_my_posts (200 own posts)",
       [&] { check(list_local_posts(*db, kPage, std::nullopt)->size() == kPage, "own"); },
       [&] { run_raw(*plain, kPlainOwnPosts, [&](Stmt& st) { st.bind(1, kPage); }); }},
      {"feed first page (5 authors)",
       [&] { check(list_feed_posts(*db, few, kPage, std::nullopt)->size() == kPage, "feed 5"); },
       [&] { run_raw(*plain, plain_feed_sql(few.size(), false), [&](Stmt& st) { bind_feed(st, few, {}); }); }},
  };
  std::printf("\n%-32s %14s %14s %10s\n", "post pages (median)", "indexes ms", "plain ms", "plain/ours");
  std::vector<double> ours_ms;
  for (const auto& f : figures) {
    const double ours = median_ms(runs, f.ours);
    const double base = median_ms(std::max(1, runs / 5), f.plain);
    ours_ms.push_back(ours);
    std::printf("%-32s %14.3f %14.3f %9.1fx\n", f.name, ours, base, base / ours);
  }
  std::printf("feed with 5 authors / with 500: %.2f\n", ours_ms[3] / ours_ms[0]);

  // The feed's first page beside the same page read by one statement that
  // walks idx_posts_created newest first with the authors as a filter, in
  // turn in the same rounds; on this store and on one ten times larger.
  auto big = open_fresh("posts-big.db");
  fill_posts(*big, 10 * kPosts, kAuthors, 200);
  const auto walk_sql = [](std::size_t count) {
    return std::string(kPostColumns) + "INDEXED BY idx_posts_created WHERE +author_peer_id IN (" +
           sql_placeholders(count) + ") AND deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?";
  };
  struct Goal {
    const char* name;
    Database& store;
    const std::vector<std::string>& followed;
  };
  const Goal goals[] = {{"100,000 posts, 500 authors", *db, authors},
                        {"100,000 posts, 5 authors", *db, few},
                        {"1,000,000 posts, 500 authors", *big, authors},
                        {"1,000,000 posts, 5 authors", *big, few}};
  std::printf("\n%-36s %10s %10s %10s   %s\n", "feed first page (median)", "ours ms", "walk ms", "ours/walk",
              "goal");
  for (const auto& g : goals) {
    const auto sql = walk_sql(g.followed.size());
    const auto m = interleaved_medians(runs, {
        [&] { check(list_feed_posts(g.store, g.followed, kPage, std::nullopt)->size() == kPage, "feed"); },
        [&] {
          check(run_raw(g.store, sql, [&](Stmt& st) { bind_feed(st, g.followed, {}); }) == kPage, "feed by time");
        },
    });
    std::printf("%-36s %10.3f %10.3f %9.2fx   at most 1 ms: %s\n", g.name, m[0], m[1], m[0] / m[1],
                m[0] <= 1.0 ? "met" : "NOT MET");
  }
}

// What the triggers that keep the conversation summaries cost per stored
// message: the same batch written to a store with them and to one without,
// in turn, median of the rounds.
void bench_summary_insert_cost(int rounds, const std::filesystem::path& dir) {
  constexpr int kBatch = 50'000;
  std::vector<double> with, without;
  for (int round = 0; round < rounds; ++round) {
    for (const bool triggers : {true, false}) {
      const auto file = dir / ("inserts-" + std::to_string(round) + (triggers ? "-with.db" : "-without.db"));
      auto db = Database::open(file);
      check(bool(db), "open insert store");
      auto guard = (*db)->conn();
      if (!triggers) {
        for (const auto& name : {"messages_latest_insert", "messages_latest_delete", "messages_latest_update",
                                 "messages_unread_insert", "messages_unread_delete", "messages_unread_leave",
                                 "messages_unread_enter"}) {
          check(guard->exec(std::string("DROP TRIGGER ") + name).has_value(), "drop trigger");
        }
      }
      check(guard->exec("BEGIN").has_value(), "begin");
      const auto start = Clock::now();
      fill_messages(*guard, kBatch, kContacts, kBatch);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatch;
      check(guard->exec("COMMIT").has_value(), "commit");
      (triggers ? with : without).push_back(us);
    }
  }
  std::sort(with.begin(), with.end());
  std::sort(without.begin(), without.end());
  const double w = with[with.size() / 2], wo = without[without.size() / 2];
  std::printf("\nmessage insert, %d in one transaction (median of %d rounds):\n", kBatch, rounds);
  std::printf("  with the summary triggers %.2f us, without %.2f us: +%.2f us per message (%.2fx)\n", w, wo, w - wo,
              w / wo);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 51;
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-db-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // "posts" as the second argument: the post pages alone.
  if (argc > 2 && std::string(argv[2]) == "posts") {
    bench_post_pages(runs, dir);
    std::filesystem::remove_all(dir);
    return 0;
  }
  auto opened = Database::open(dir / "ostrel.db");
  check(bool(opened), "open");
  Database& db = **opened;

  const auto fill_start = Clock::now();
  fill(db);
  std::printf("fill: %d posts, %d contacts, %d messages in %.0f ms\n", kPosts, kContacts, kMessages,
              std::chrono::duration<double, std::milli>(Clock::now() - fill_start).count());

  std::vector<std::string> authors;
  for (int i = 0; i < kAuthors; ++i) authors.push_back(author(i));
  const std::string in_list = sql_placeholders(authors.size());
  const auto bind_authors = [&](Stmt& st) {
    int i = 0;
    for (const auto& a : authors) st.bind(++i, a);
    st.bind(++i, kPage);
  };

  const std::string feed_scan = std::string(kPostColumns).replace(std::string(kPostColumns).find("FROM posts "), 11,
                                                                  "FROM posts NOT INDEXED ") +
                                "WHERE author_peer_id IN (" + in_list +
                                ") AND deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?";
  const std::string wall_scan =
      std::string(kPostColumns).replace(std::string(kPostColumns).find("FROM posts "), 11, "FROM posts NOT INDEXED ") +
      "WHERE author_peer_id = ? AND deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?";
  const std::string page_scan = std::string(kMessageColumns) +
                                "FROM (SELECT * FROM messages NOT INDEXED WHERE conversation_id = ? "
                                "ORDER BY sent_at DESC, id DESC LIMIT ?) ORDER BY sent_at ASC, id ASC";
  const std::string list_scan =
      "SELECT m.conversation_id, CASE WHEN m.sender_peer_id = ? THEN m.recipient_peer_id ELSE m.sender_peer_id END "
      "as peer_id, MAX(m.sent_at) as last_message_at, (SELECT COUNT(*) FROM messages m2 "
      "WHERE m2.conversation_id = m.conversation_id AND m2.recipient_peer_id = ? AND m2.status IN ('sent', "
      "'delivered')) as unread_count FROM messages m NOT INDEXED WHERE m.sender_peer_id = ? OR m.recipient_peer_id = ? "
      "GROUP BY m.conversation_id ORDER BY last_message_at DESC";

  struct Row {
    const char* name;
    std::function<void()> indexed;
    std::function<void()> scan;
    int runs;
  };
  const std::string wall_author = author(123);
  const std::string conv = conversation(321);
  const Row rows[] = {
      {"feed first page (500 authors)",
       [&] { check(list_feed_posts(db, authors, kPage, std::nullopt)->size() == kPage, "feed"); },
       [&] { check(run_raw(db, feed_scan, bind_authors) == kPage, "feed scan"); }, runs},
      {"wall page (one author)",
       [&] { check(list_posts_by_author(db, wall_author, kPage, std::nullopt)->size() == kPage, "wall"); },
       [&] {
         check(run_raw(db, wall_scan, [&](Stmt& st) { st.bind_all(wall_author, kPage); }) == kPage, "wall scan");
       },
       runs},
      {"conversation page",
       [&] { check(list_messages_page(db, conv, kPage, std::nullopt)->size() == kPage, "page"); },
       [&] { check(run_raw(db, page_scan, [&](Stmt& st) { st.bind_all(conv, kPage); }) == kPage, "page scan"); },
       runs},
      // Only the outer scan is forced; the per-conversation unread counts keep their index.
      {"conversation list",
       [&] { check(list_conversations(db, kMe)->size() == kContacts, "list"); },
       [&] {
         check(run_raw(db, list_scan, [&](Stmt& st) { st.bind_all(kMe, kMe, kMe, kMe); }) == kContacts, "list scan");
       },
       std::max(1, runs / 5)},
      // The same feed statement with the author index disabled ("+author_peer_id"), so
      // SQLite walks idx_posts_created newest first and stops after one page.
      {"feed via idx_posts_created",
       [&] {
         const std::string sql = std::string(kPostColumns) + "WHERE +author_peer_id IN (" + in_list +
                                 ") AND deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?";
         check(run_raw(db, sql, bind_authors) == kPage, "feed by time");
       },
       [&] { check(run_raw(db, feed_scan, bind_authors) == kPage, "feed scan"); }, runs},
  };

  std::printf("\n%-32s %14s %14s %10s\n", "query (median)", "indexed ms", "full scan ms", "scan/idx");
  for (const auto& r : rows) {
    const double idx = median_ms(r.runs, r.indexed);
    const double scan = median_ms(std::max(1, r.runs / 5), r.scan);
    std::printf("%-32s %14.3f %14.3f %9.1fx\n", r.name, idx, scan, scan / idx);
  }

  std::printf("\nquery plans of the repository statements:\n");
  print_plan(db, "feed", std::string(kPostColumns) + "WHERE author_peer_id IN (" + in_list +
                             ") AND deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?",
             kAuthors + 1);
  print_plan(db, "wall",
             std::string(kPostColumns) +
                 "WHERE author_peer_id = ? AND deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?",
             2);
  print_plan(db, "conversation page",
             std::string(kMessageColumns) + "FROM (SELECT * FROM messages WHERE conversation_id = ? "
                                            "ORDER BY sent_at DESC, id DESC LIMIT ?) ORDER BY sent_at ASC, id ASC",
             2);
  print_plan(db, "conversation list", std::string(conversation_list_statement()), 1);

  // The conversation list against the plain grouping statement (one pass over
  // every message, an unread count per row) on a copy without the list's indexes.
  std::string grouping_sql = list_scan;
  for (auto pos = grouping_sql.find(" NOT INDEXED"); pos != std::string::npos;
       pos = grouping_sql.find(" NOT INDEXED")) {
    grouping_sql.erase(pos, 12);
  }
  const auto copy_file = dir / "baseline.db";
  {
    auto guard = db.conn();
    check(guard->exec("VACUUM INTO '" + copy_file.string() + "'").has_value(), "copy");
  }
  auto copy = Database::open(copy_file);
  check(bool(copy), "open copy");
  {
    auto guard = (*copy)->conn();
    check(guard->exec("DROP INDEX idx_messages_latest; DROP INDEX idx_messages_unread").has_value(), "drop indexes");
  }
  print_plan(**copy, "grouping statement on the copy", grouping_sql, 4);

  const auto list_of = [&](Database& store, std::size_t expected) {
    return [&store, expected] { check(list_conversations(store, kMe)->size() == expected, "list"); };
  };
  // Ours and the grouping statement in turn, so a change in machine load hits both.
  const auto against_grouping = interleaved_medians(std::max(1, runs / 5), {
      list_of(db, kContacts),
      [&] {
        check(run_raw(**copy, grouping_sql, [&](Stmt& st) { st.bind_all(kMe, kMe, kMe, kMe); }) == kContacts,
              "grouping");
      },
  });
  const double grouping = against_grouping[1];
  copy->reset();
  // A longer history: the same unread messages, then five times as many; and
  // few conversations. Measured in turn with the 200,000 message store.
  auto million = open_with_messages(dir / "million.db", 1'000'000, kContacts, kMessages);
  auto million_unread = open_with_messages(dir / "million-unread.db", 1'000'000, kContacts, 1'000'000);
  auto few = open_with_messages(dir / "ten.db", kMessages, 10, kMessages);
  const auto sizes = interleaved_medians(runs, {list_of(db, kContacts), list_of(*million, kContacts),
                                                list_of(*million_unread, kContacts), list_of(*few, 10)});
  const double ours = sizes[0], ours_million = sizes[1], ours_million_unread = sizes[2], ours_ten = sizes[3];
  million.reset();
  million_unread.reset();
  few.reset();

  std::printf("\nconversation list (median ms):\n");
  std::printf("  %-58s %10.3f\n", "ours, 200,000 messages in 1,000 conversations", ours);
  std::printf("  %-58s %10.3f  (%.1fx ours, %.3f ms in that turn)\n",
              "grouping statement, copy without the list's indexes", grouping, grouping / against_grouping[0],
              against_grouping[0]);
  std::printf("  %-58s %10.3f  (%.2fx of 200,000)\n", "ours, 1,000,000 messages, the same unread ones", ours_million,
              ours_million / ours);
  std::printf("  %-58s %10.3f  (%.2fx of 200,000)\n", "ours, 1,000,000 messages, five times the unread ones",
              ours_million_unread, ours_million_unread / ours);
  std::printf("  %-58s %10.3f  (%.2fx of 1,000)\n", "ours, 200,000 messages in 10 conversations", ours_ten,
              ours_ten / ours);

  bench_summary_insert_cost(5, dir);
  bench_post_pages(runs, dir);

  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
