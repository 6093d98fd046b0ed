// The accounts registry service: the file form, list order, changes, safety
// of concurrent and interrupted writes, data deletion and the legacy migration.
#include "src/services/accounts_service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/db/repositories/identity_repo.h"
#include "src/platform/single_instance.h"
#include "tests/db/db_test_util.h"
#include "tests/support/expect_app_error.h"

namespace ostrel::services {
namespace {

namespace fs = std::filesystem;
using db::test::TempDir;
using records::AccountInfo;
using records::AccountsRegistry;

// A file that cannot be opened also reads as empty text, so a comparison with "" does not prove
// that the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held and creates its folders first. The stream closes on return, so
// the text is on disk before the next call reads it.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void touch(const fs::path& p) { write_text(p, "x"); }

// Id and peer id are the same, and without a data_path the folder follows from the id:
// account("b", -5, std::nullopt) gets "profile-b".
AccountInfo account(std::string id, std::int64_t created, std::optional<std::int64_t> accessed,
                    std::optional<std::string> data_path = std::nullopt) {
  AccountInfo a;
  a.id = id;
  a.display_name = "Name " + id;
  a.peer_id = id;
  a.created_at = created;
  a.last_accessed_at = accessed;
  a.data_path = data_path.value_or("profile-" + id);
  return a;
}

// The failure of a call that must fail.
template <class T>
AppError failure(const Result<T>& r) {
  // An unexpected success becomes an Internal error, so the caller's check of the kind fails with
  // a readable message and error() is not called on a success.
  return r ? AppError::internal("unexpected success") : r.error();
}

using ostrel::test::expect_error;

// A service over a fresh application data folder, running the "work" profile.
class AccountsServiceTest : public ::testing::Test {
 protected:
  AccountsServiceTest() : service_(dir_.path(), dir_.path() / "profile-work") {}
  fs::path registry() const { return dir_.path() / "accounts.json"; }
  // A failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but runs
  // on.
  void save(const AccountsRegistry& r) { ASSERT_TRUE(service_.save_registry(r)); }

  // Declared before the service because members are built in this order and destroyed in reverse:
  // the folder exists before the service gets its path and outlives it.
  TempDir dir_;
  AccountsService service_;
};

// ---- the file ----

TEST_F(AccountsServiceTest, no_file_reads_as_empty_and_nothing_is_written) {
  EXPECT_TRUE(service_.list_accounts().value().empty());
  EXPECT_FALSE(service_.has_accounts().value());
  EXPECT_FALSE(service_.get_active_account().value());
  EXPECT_FALSE(service_.get_account("a").value());
  // The whole folder must be empty, which rules out not just accounts.json but also a lock file or
  // a profile-work folder made as a side effect of reading.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(AccountsServiceTest, writes_the_golden_file_and_reads_it_back) {
  AccountsRegistry r;
  // Inserted before the other account, yet it comes second in the file, because entries are
  // written in key order.
  r.accounts["b"] = account("b", -5, std::nullopt);
  // This id holds a quote, a backslash and a newline, and it is used as an object key as well as a
  // value, so the escaping is checked in both places.
  auto a = account("a\"\\\n", 100, 200, "default");
  a.bio = "bio/é";
  a.avatar_hash = "ff";
  r.accounts[a.id] = a;
  r.active_account_id = "b";
  save(r);
  // The form is exact: two spaces of indent, absent values written as null, é and the slash left
  // unescaped, and no newline at the end.
  const std::string golden =
      "{\n"
      "  \"accounts\": {\n"
      "    \"a\\\"\\\\\\n\": {\n"
      "      \"id\": \"a\\\"\\\\\\n\",\n"
      "      \"displayName\": \"Name a\\\"\\\\\\n\",\n"
      "      \"avatarHash\": \"ff\",\n"
      "      \"bio\": \"bio/é\",\n"
      "      \"peerId\": \"a\\\"\\\\\\n\",\n"
      "      \"createdAt\": 100,\n"
      "      \"lastAccessedAt\": 200,\n"
      "      \"dataPath\": \"default\"\n"
      "    },\n"
      "    \"b\": {\n"
      "      \"id\": \"b\",\n"
      "      \"displayName\": \"Name b\",\n"
      "      \"avatarHash\": null,\n"
      "      \"bio\": null,\n"
      "      \"peerId\": \"b\",\n"
      "      \"createdAt\": -5,\n"
      "      \"lastAccessedAt\": null,\n"
      "      \"dataPath\": \"profile-b\"\n"
      "    }\n"
      "  },\n"
      "  \"activeAccountId\": \"b\"\n"
      "}";
  EXPECT_EQ(read_text(registry()), golden);
  EXPECT_EQ(service_.load_registry().value(), r);
  // The text goes to this temporary name first and is then renamed over the registry, so nothing
  // may be left under it after a successful save.
  EXPECT_FALSE(fs::exists(registry().string() + ".tmp"));

  // Removing the last account leaves an empty registry in the file.
  ASSERT_TRUE(service_.remove_account("b", false));
  ASSERT_TRUE(service_.remove_account(a.id, false));
  EXPECT_EQ(read_text(registry()), "{\n  \"accounts\": {},\n  \"activeAccountId\": null\n}");
}

TEST_F(AccountsServiceTest, corrupt_or_truncated_file_fails_every_operation_and_stays_untouched) {
  AccountsRegistry r;
  r.accounts["a"] = account("a", 1, 2);
  save(r);
  const std::string good = read_text(registry());
  // Only the start of the message is compared, as the parser may append details such as a
  // position.
  struct Case {
    const char* name;
    std::string text;
    const char* message_start;
  };
  // A file of zero length is a parse failure, unlike a missing file, which reads as an empty
  // registry. The trailing case is a complete registry followed by one stray character.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "Failed to parse accounts registry: "},
      {"empty", "", "Failed to parse accounts registry: "},
      {"no accounts", "{\"activeAccountId\":null}", "Failed to parse accounts registry: missing field `accounts`"},
      {"trailing", good + "x", "Failed to parse accounts registry: trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(registry(), c.text);
    // Even save_registry, which is handed a whole new registry, must fail here: it may not replace
    // a file it cannot read, or the accounts in it would be lost.
    const AppError errors[] = {
        failure(service_.list_accounts()),
        failure(service_.get_account("a")),
        failure(service_.register_account("new", "New", std::nullopt, std::nullopt)),
        failure(service_.set_active_account("a")),
        failure(service_.update_account_metadata("a", "x", std::nullopt, std::nullopt)),
        failure(service_.remove_account("a", true)),
        failure(service_.save_registry(AccountsRegistry{})),
    };
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind(), ErrorKind::Serialization) << e.debug();
      EXPECT_TRUE(e.text().starts_with(c.message_start)) << e.text();
    }
    // Compared after all seven calls, so a write by any one of them would show.
    EXPECT_EQ(read_text(registry()), c.text);
  }
}

// The byte 0xff cannot occur in UTF-8. The text is refused as unreadable, with kind Io, and not as
// malformed JSON, which would give Serialization.
TEST_F(AccountsServiceTest, file_that_is_not_utf8_is_an_io_error) {
  write_text(registry(), "{\"accounts\":{}, \"x\": \"\xff\"}");
  EXPECT_EQ(service_.list_accounts().error().kind(), ErrorKind::Io);
}

// ---- list order ----

TEST_F(AccountsServiceTest, lists_accessed_first_then_by_creation_ties_by_id) {
  // Expected order: a and b share the latest access time, 200, and a goes first although b was
  // created later; then A with 100. The accounts never accessed follow, newest first: D and E,
  // both created at 60 and ordered by id, then C from 50.
  AccountsRegistry r;
  for (auto a : {account("A", 10, 100), account("b", 5, 200), account("a", 1, 200), account("C", 50, std::nullopt),
                 account("D", 60, std::nullopt), account("E", 60, std::nullopt)}) {
    r.accounts[a.id] = a;
  }
  save(r);
  std::vector<std::string> ids;
  for (const auto& a : service_.list_accounts().value()) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "A", "D", "E", "C"}));
}

// ---- register, activate, update, remove ----

TEST_F(AccountsServiceTest, register_adds_an_active_account_and_refuses_a_duplicate) {
  auto first = service_.register_account("peer1", "One", "bio", std::nullopt).value();
  EXPECT_EQ(first.id, "peer1");
  EXPECT_EQ(first.peer_id, "peer1");
  EXPECT_EQ(first.bio, "bio");
  // Both times are equal, so a new account counts as accessed at the moment it is created.
  EXPECT_EQ(first.last_accessed_at, first.created_at);
  EXPECT_EQ(first.data_path, "profile-work");  // the data folder in use
  EXPECT_EQ(service_.get_active_account().value(), first);

  auto second = service_.register_account("peer2", "Two", std::nullopt, "hash").value();
  // Registering also activates: peer2 takes over from peer1 without a call to set_active_account.
  EXPECT_EQ(service_.get_active_account().value(), second);
  EXPECT_TRUE(service_.has_accounts().value());

  const std::string before = read_text(registry());
  expect_error(service_.register_account("peer1", "Again", std::nullopt, std::nullopt).error(),
               ErrorKind::AlreadyExists, "Account with ID peer1 already exists");
  // The refused call must leave the file alone, including the active id, which still names peer2.
  EXPECT_EQ(read_text(registry()), before);
}

// The folder in use is recorded as "default" when it is the application folder itself, or by its
// name when it is a profile folder directly inside. Any other place falls back to "profile-" and
// the account id. The path ending in "." shows that it is normalized before its name is taken.
TEST(AccountsDataPath, registered_account_names_the_data_folder_in_use) {
  TempDir dir;
  struct Case {
    fs::path data_dir;
    std::string expected;
  };
  const Case cases[] = {
      {dir.path(), "default"},
      {dir.path() / "profile-alice", "profile-alice"},
      {dir.path() / "profile-alice" / ".", "profile-alice"},
      {dir.path() / "elsewhere", "profile-peer"},       // not a form the registry writes
      {dir.path().parent_path() / "other", "profile-peer"},  // outside the application data folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir.string());
    // Each case registers the id "peer" again, which would fail as a duplicate if the previous
    // registry were still there.
    fs::remove(dir.path() / "accounts.json");
    AccountsService service(dir.path(), c.data_dir);
    EXPECT_EQ(service.register_account("peer", "P", std::nullopt, std::nullopt).value().data_path, c.expected);
  }
}

TEST_F(AccountsServiceTest, activate_update_and_remove) {
  AccountsRegistry r;
  r.accounts["old"] = account("old", 1, 5);
  r.accounts["new"] = account("new", 2, 10);
  r.active_account_id = "new";
  save(r);

  expect_error(service_.set_active_account("none").error(), ErrorKind::NotFound, "Account none not found");
  auto active = service_.set_active_account("old").value();
  // Activation refreshes the access time. It was 5 and must now be at least the 10 of the other
  // account, which is also what moves "old" to the front of the list below.
  EXPECT_GE(*active.last_accessed_at, 10);
  EXPECT_EQ(service_.list_accounts().value().front().id, "old");
  EXPECT_EQ(service_.get_active_account().value()->id, "old");

  // Nothing passed: unchanged. Empty texts replace.
  const auto stored = service_.get_account("new").value().value();
  // The whole record is compared, so an update with nothing to change may not touch the access
  // time either.
  EXPECT_EQ(service_.update_account_metadata("new", std::nullopt, std::nullopt, std::nullopt).value(), stored);
  auto updated = service_.update_account_metadata("new", "", "", "").value();
  EXPECT_EQ(updated.display_name, "");
  EXPECT_EQ(updated.bio, "");
  EXPECT_EQ(updated.avatar_hash, std::nullopt);  // an empty hash removes the photo
  // Editing is not accessing: neither the list position nor the active account may move because of
  // an update.
  EXPECT_EQ(updated.last_accessed_at, stored.last_accessed_at);
  EXPECT_EQ(service_.get_active_account().value()->id, "old");
  expect_error(service_.update_account_metadata("none", "x", std::nullopt, std::nullopt).error(),
               ErrorKind::NotFound, "Account none not found");

  // Removing another account keeps the active one; removing the active one clears it.
  ASSERT_TRUE(service_.remove_account("new", false));
  EXPECT_EQ(service_.get_active_account().value()->id, "old");
  ASSERT_TRUE(service_.remove_account("old", false));
  EXPECT_FALSE(service_.get_active_account().value());
  expect_error(service_.remove_account("old", false).error(), ErrorKind::NotFound, "Account old not found");
}

// The registry can be saved with an active id that no entry has. Reading it gives no active
// account instead of an error.
TEST_F(AccountsServiceTest, active_id_naming_no_entry_reads_as_none) {
  AccountsRegistry r;
  r.accounts["a"] = account("a", 1, 2);
  r.active_account_id = "ghost";
  save(r);
  EXPECT_FALSE(service_.get_active_account().value());
}

// ---- concurrent and interrupted writes ----

TEST_F(AccountsServiceTest, concurrent_registers_from_threads_lose_nothing) {
  // Eighty registrations in all, through one shared service. Each one reads the registry, adds an
  // entry and writes it back, so two that overlapped without a lock would drop one of the entries.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The ids, such as "t3-7", differ between threads and rounds, so a failure here cannot be
        // a legitimate duplicate.
        if (!service_.register_account("t" + std::to_string(t) + "-" + std::to_string(i), "x", std::nullopt,
                                       std::nullopt)) {
          ++failures;
        }
        if (!service_.list_accounts()) ++failures;  // a reader never meets half a file
      }
    });
  }
  // All threads must be joined before the counter and the list are read; destroying a thread that
  // is still joinable would also end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(service_.list_accounts().value().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(AccountsServiceTest, concurrent_registers_from_two_processes_lose_nothing) {
  constexpr int kEach = 25;
  // Each process builds its own service, so the two share only the folder, and a mutex inside the
  // object could not keep them apart. Failures are counted and returned because an expectation
  // that fails in the child would not reach the parent's test result.
  const auto run = [&](const std::string& prefix) {
    AccountsService own(dir_.path(), dir_.path() / "profile-work");
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      if (!own.register_account(prefix + std::to_string(i), "x", std::nullopt, std::nullopt)) ++failures;
    }
    return failures;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status. _exit skips destructors and the rest of the test
  // program, so the child neither runs the fixture's cleanup on the shared folder nor goes on to
  // other tests.
  if (child == 0) _exit(run("child-") == 0 ? 0 : 1);
  EXPECT_EQ(run("parent-"), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 25 from each process, so 50 when no write has overwritten the other side's.
  EXPECT_EQ(service_.list_accounts().value().size(), static_cast<std::size_t>(2 * kEach));
}

TEST_F(AccountsServiceTest, crash_between_write_and_rename_leaves_the_old_file) {
  ASSERT_TRUE(service_.register_account("first", "F", std::nullopt, std::nullopt));
  const std::string before = read_text(registry());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AccountsService own(dir_.path(), dir_.path() / "profile-work");
    // The hook runs once the temporary file is written and before the rename; ending the process
    // there stands for a crash at that point.
    own.set_before_rename_hook_for_test([] { _exit(42); });
    (void)own.register_account("second", "S", std::nullopt, std::nullopt);
    // Reached only if the hook did not end the process. Status 0 then fails the check for 42 in
    // the parent, so the test cannot pass without the interruption.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);

  // The new text waits in the temporary file; the registry is the old one.
  EXPECT_TRUE(fs::exists(registry().string() + ".tmp"));
  EXPECT_EQ(read_text(registry()), before);
  // Readers ignore the temporary file: "second" was never committed and does not count.
  EXPECT_EQ(service_.list_accounts().value().size(), 1u);
  // The next change goes through (the lock died with the process).
  ASSERT_TRUE(service_.register_account("third", "T", std::nullopt, std::nullopt));
  // These are "first" and "third". The leftover temporary text is overwritten by the new save, and
  // the interrupted registration is not picked up later.
  EXPECT_EQ(service_.list_accounts().value().size(), 2u);
  EXPECT_FALSE(fs::exists(registry().string() + ".tmp"));
}

// ---- deleting an account's data ----

class AccountDataTest : public AccountsServiceTest {
 protected:
  // Files that must survive every deletion but the one aimed at them.
  void SetUp() override {
    // Covers both kinds of account data, profile folders and the files lying directly in the
    // application folder, along with a log and an unrelated file that belong to no account.
    for (const auto* name : {"logs/ostrel.log.2024-01-01", "profile-work/ostrel.db", "profile-other/ostrel.db",
                             "profile-other/media/aa", "ostrel.db", "ostrel.db-wal", "ostrel.db-shm",
                             "ostrel.db-journal", "media/bb", "keep.txt"}) {
      touch(dir_.path() / name);
    }
  }
  // Goes through load and save rather than register_account, which picks the data path itself.
  // This way an entry can carry any path, even one that deletion must refuse. An entry with the
  // same id is replaced.
  void add(const std::string& id, const std::string& data_path) {
    auto r = service_.load_registry().value();
    r.accounts[id] = account(id, 1, 1, data_path);
    save(r);
  }
  bool exists(const char* name) const { return fs::exists(dir_.path() / name); }
};

// The path names a folder of its own, so it goes as a whole. The data lying directly in the
// application folder and the profile in use stay.
TEST_F(AccountDataTest, profile_folder_is_deleted_with_everything_in_it) {
  add("other", "profile-other");
  ASSERT_TRUE(service_.remove_account("other", true));
  EXPECT_FALSE(exists("profile-other"));
  EXPECT_TRUE(exists("profile-work/ostrel.db"));
  EXPECT_TRUE(exists("ostrel.db"));
  EXPECT_FALSE(service_.get_account("other").value());
}

// "default" means the application folder, which also holds the registry, the logs and the other
// profiles. It can therefore not be removed as a whole; only the database, its three side files
// and media are taken.
TEST_F(AccountDataTest, default_deletes_only_the_database_files_and_media) {
  add("legacy", "default");
  ASSERT_TRUE(service_.remove_account("legacy", true));
  EXPECT_FALSE(exists("ostrel.db"));
  EXPECT_FALSE(exists("ostrel.db-wal"));
  EXPECT_FALSE(exists("ostrel.db-shm"));
  EXPECT_FALSE(exists("ostrel.db-journal"));
  EXPECT_FALSE(exists("media"));
  EXPECT_TRUE(exists("logs/ostrel.log.2024-01-01"));
  EXPECT_TRUE(exists("accounts.json"));
  EXPECT_TRUE(exists("keep.txt"));
  EXPECT_TRUE(exists("profile-other/ostrel.db"));
  EXPECT_TRUE(exists("profile-work/ostrel.db"));
}

TEST_F(AccountDataTest, missing_folder_or_no_delete_removes_only_the_entry) {
  // Nothing has created profile-gone. Deleting data that is already absent counts as done, so the
  // entry can still be removed.
  add("gone", "profile-gone");
  ASSERT_TRUE(service_.remove_account("gone", true));
  add("other", "profile-other");
  ASSERT_TRUE(service_.remove_account("other", false));
  EXPECT_TRUE(exists("profile-other/media/aa"));
}

TEST_F(AccountDataTest, unsafe_data_paths_and_the_folder_in_use_delete_nothing) {
  // Joining an absolute path to a folder with the / operator drops the folder, so such a value
  // would lead straight to its target. The string must outlive the array below, which keeps only a
  // pointer to its characters.
  const std::string absolute = (dir_.path() / "profile-other").string();
  // Among these, "profile-other/.." leads back to the application folder, "profile-" has no name
  // after the prefix, and "logs" and "media" are real folders that are not profiles.
  // "profile-work" is well formed and refused only because this service runs on it.
  const char* cases[] = {"", ".", "..", "../x", "profile-other/..", "profile-../profile-other", "profile-",
                         "profile-a/b", "logs", "media", "profile-other/", "/tmp", absolute.c_str(),
                         "profile-work"};  // the last one is open
  for (const char* data_path : cases) {
    SCOPED_TRACE(data_path);
    add("victim", data_path);
    const std::string before = read_text(registry());
    auto r = service_.remove_account("victim", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    // The path has to be checked before the entry is dropped, so that a refused removal changes
    // neither the registry nor the data.
    EXPECT_EQ(read_text(registry()), before);
    for (const auto* name : {"logs/ostrel.log.2024-01-01", "profile-work/ostrel.db", "profile-other/media/aa",
                             "ostrel.db", "media/bb", "keep.txt"}) {
      EXPECT_TRUE(exists(name)) << name;
    }
    // Without deletion the path is not used, so an entry with a bad path can still be removed. It
    // also clears the id for the next case.
    ASSERT_TRUE(service_.remove_account("victim", false));
  }
}

TEST_F(AccountDataTest, a_profile_another_running_program_holds_is_refused) {
  const struct {
    const char* data_path;
    const char* kept;  // a file of that account's data
  } cases[] = {{"profile-other", "profile-other/media/aa"}, {"default", "media/bb"}};
  // One case for each kind of data: a profile folder, then the files of the application folder
  // itself.
  for (const auto& [data_path, kept] : cases) {
    SCOPED_TRACE(data_path);
    const fs::path folder = std::string(data_path) == "default" ? dir_.path() : dir_.path() / data_path;
    // The other program's single-instance socket answers in that folder.
    auto [outcome, other] = platform::SingleInstance::acquire(folder / platform::kSingleInstanceSocketName, {});
    // Primary means that no one else held the socket, so the test now plays the other program. It
    // does so within this same process, and the refusal must still follow from the socket alone.
    ASSERT_EQ(outcome, platform::SingleInstance::Outcome::Primary);
    ASSERT_TRUE(other);
    add("held", data_path);
    const std::string before = read_text(registry());
    auto r = service_.remove_account("held", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(read_text(registry()), before);
    EXPECT_TRUE(exists(kept));
    // Once that program has ended, its data may go.
    other.reset();
    // The same call that was refused above now succeeds; the held socket was the only obstacle. It
    // also removes the entry, so the next case starts without it.
    EXPECT_TRUE(service_.remove_account("held", true));
    EXPECT_FALSE(exists(kept));
  }
}

TEST(AccountDataInUse, default_is_refused_while_the_application_folder_is_the_data_folder) {
  TempDir dir;
  touch(dir.path() / "ostrel.db");
  // Application folder and data folder are the same here, so the account is recorded as "default"
  // and its database is the one in use.
  AccountsService service(dir.path(), dir.path());
  ASSERT_TRUE(service.register_account("me", "Me", std::nullopt, std::nullopt));
  EXPECT_EQ(service.get_account("me").value()->data_path, "default");
  EXPECT_EQ(service.remove_account("me", true).error().kind(), ErrorKind::Validation);
  EXPECT_TRUE(fs::exists(dir.path() / "ostrel.db"));
}

// ---- the legacy migration ----

void make_legacy_db(const fs::path& path, bool with_row) {
  // Opening creates the database with its tables, so without a row the identity table exists but
  // is empty. The connection closes on return, before the service opens the file itself.
  auto db = db::Database::open(path).value();
  if (!with_row) return;
  db::LocalIdentityRecord row;
  row.peer_id = "legacy-peer";
  // The three byte fields are filled with different values, so they cannot be mistaken for one
  // another.
  row.public_key = db::Bytes(32, 1);
  row.x25519_public = db::Bytes(32, 2);
  row.private_key_encrypted = db::Bytes(10, 3);
  row.display_name = "Old Me";
  row.bio = "old bio";
  row.created_at = 1234;
  row.updated_at = 1234;
  ASSERT_TRUE(db::insert_local_identity(*db, row));
}

TEST(AccountsLegacyMigration, moves_the_identity_into_an_empty_registry_once) {
  TempDir dir;
  AccountsService service(dir.path(), dir.path());
  const auto db_path = dir.path() / "ostrel.db";
  // A missing database is a normal outcome: the result is empty rather than an error, and no
  // registry is written.
  EXPECT_FALSE(service.migrate_legacy_account(db_path).value());  // no database
  EXPECT_FALSE(fs::exists(dir.path() / "accounts.json"));

  make_legacy_db(db_path, true);
  auto migrated = service.migrate_legacy_account(db_path).value();
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->id, "legacy-peer");
  EXPECT_EQ(migrated->peer_id, "legacy-peer");
  EXPECT_EQ(migrated->display_name, "Old Me");
  EXPECT_EQ(migrated->bio, "old bio");
  EXPECT_EQ(migrated->avatar_hash, std::nullopt);
  EXPECT_EQ(migrated->created_at, 1234);
  // The old row has no access time, so migration has to supply one.
  EXPECT_TRUE(migrated->last_accessed_at.has_value());
  EXPECT_EQ(migrated->data_path, "default");
  // The migrated account becomes the active one without a separate call.
  EXPECT_EQ(service.get_active_account().value(), migrated);

  // The registry holds an account now: nothing more happens.
  EXPECT_FALSE(service.migrate_legacy_account(db_path).value());
}

TEST(AccountsLegacyMigration, empty_table_migrates_nothing_and_a_corrupt_registry_fails) {
  // The database lies in a profile folder this time, while the registry stays in the application
  // folder above it.
  TempDir dir;
  AccountsService service(dir.path(), dir.path() / "profile-x");
  const auto db_path = dir.path() / "profile-x" / "ostrel.db";
  make_legacy_db(db_path, false);
  EXPECT_FALSE(service.migrate_legacy_account(db_path).value());

  write_text(dir.path() / "accounts.json", "{");
  // A registry that cannot be parsed must not be taken for an empty one, or migration would write
  // over the accounts it may still hold.
  EXPECT_EQ(service.migrate_legacy_account(db_path).error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(read_text(dir.path() / "accounts.json"), "{");

  // A database that is not one of ours fails as a store error.
  fs::remove(dir.path() / "accounts.json");
  // The broken registry had to go first, since it would fail the call before the database
  // mattered. With no registry the database is opened, and its failure is reported rather than
  // treated as nothing to migrate.
  write_text(db_path, "not a database at all, just text that is long enough");
  EXPECT_EQ(service.migrate_legacy_account(db_path).error().kind(), ErrorKind::Database);
}

}  // namespace
}  // namespace ostrel::services
