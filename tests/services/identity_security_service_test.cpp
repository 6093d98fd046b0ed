// The identity's key operations: passphrase change (and a crash in its
// middle), backup export and restore (in place or into a new profile), and
// deletion of the identity with the profile's data.
#include "src/services/identity_security_service.h"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "src/db/repositories/identity_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::services {
namespace {

namespace fs = std::filesystem;
// The tests drive the identity's key operations through a Profile, which opens a real database
// file and the services in a folder under a temporary directory. Results are judged from outside:
// by locking and unlocking again, and by reading the stored row, the account list or the folder.
// Locking first matters because an unlocked service keeps its keys whatever happens to the stored
// blob. Backup tests build their source in a second temporary directory, so the identity reaches
// the target through the exported JSON alone.
constexpr const char* kOldPassphrase = "old passphrase";

// Identities made with this share one passphrase, so a refusal in a restore test can't come from
// two profiles having different ones.
records::CreateIdentityRequest create_request(std::string name = "Alice") {
  records::CreateIdentityRequest r;
  r.display_name = std::move(name);
  r.passphrase = kOldPassphrase;
  r.bio = "hello";
  return r;
}

// One profile "profile-main" under a temporary application data folder,
// its database in a file.
struct Profile {
  // The name becomes part of the folder: "main" gives "profile-main". Two Profiles with the same
  // app_dir but different names are siblings that share the account list's folder. The same name
  // opens the existing database again.
  explicit Profile(const fs::path& app_dir, std::string name = "main", bool can_switch = true)
      : dir(app_dir / ("profile-" + name)),
        db(*db::Database::open(dir / "ostrel.db")),
        identity(std::make_shared<IdentityService>(db)),
        accounts(std::make_shared<AccountsService>(app_dir, dir)),
        security(db, identity, accounts, dir, app_dir, can_switch) {}

  // Creates the identity and registers it, as create_identity does.
  records::IdentityInfo create(std::string name = "Alice") {
    // Creating the identity writes its row but doesn't list it as an account, so the registration
    // follows as a second step. The deletion and restore tests look at both places.
    auto info = identity->create_identity(create_request(name));
    EXPECT_TRUE(info);
    EXPECT_TRUE(accounts->register_account(info->peer_id, info->display_name, info->bio, std::nullopt));
    return *info;
  }

  // Members are built in this order: the database path needs dir, the identity service needs db,
  // and security takes all of them. Reordering the fields would hand unbuilt values to the later
  // ones.
  fs::path dir;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<IdentityService> identity;
  std::shared_ptr<AccountsService> accounts;
  IdentitySecurityService security;
};

class IdentitySecurityTest : public ::testing::Test {
 protected:
  db::test::TempDir app_dir_;
};

// ---- passphrase change ----

TEST_F(IdentitySecurityTest, changed_passphrase_unlocks_and_the_old_one_fails) {
  Profile p(app_dir_.path());
  const auto info = p.create();
  // The identity is unlocked at this point, and the current passphrase is still required.
  ASSERT_TRUE(p.security.change_passphrase(kOldPassphrase, "new passphrase"));
  // The held keys stay; a fresh unlock needs the new passphrase.
  EXPECT_TRUE(p.identity->is_unlocked());
  // Drops the held keys, so that the next unlocks depend on the stored blob.
  p.identity->lock();
  auto old_try = p.identity->unlock(kOldPassphrase);
  ASSERT_FALSE(old_try);
  EXPECT_EQ(old_try.error().kind(), ErrorKind::IdentityInvalidPassphrase);
  auto unlocked = p.identity->unlock("new passphrase");
  ASSERT_TRUE(unlocked);
  // The same peer id shows that the change encrypted the existing keys anew and didn't draw new
  // ones.
  EXPECT_EQ(unlocked->peer_id, info.peer_id);
}

// The cases run against one profile. The row is compared after each, so a write that slips through
// is blamed on the case that made it.
TEST_F(IdentitySecurityTest, refused_changes_leave_the_stored_keys_alone) {
  Profile p(app_dir_.path());
  p.create();
  // Stored with capitals and spaces on purpose. The check ignores both: the hint reads as
  // "mybarnstone", which contains the "barnstone" tried below.
  ASSERT_TRUE(p.identity->update_passphrase_hint("my Barn Stone", kOldPassphrase));
  // The first dereference takes the value out of the result, the second out of the optional row.
  // The copy covers the full record, not just the key blob.
  const auto before = **db::get_local_identity(*p.db);
  struct Case {
    const char* current;
    const char* next;
    ErrorKind kind;
  };
  // An empty current passphrase counts as a wrong one, while an empty new passphrase is a
  // validation error.
  const Case cases[] = {
      {"wrong", "new passphrase", ErrorKind::IdentityInvalidPassphrase},
      {kOldPassphrase, "", ErrorKind::Validation},
      {"", "new passphrase", ErrorKind::IdentityInvalidPassphrase},
      // The stored hint would give the new passphrase away.
      {kOldPassphrase, "barnstone", ErrorKind::Validation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.next);
    auto r = p.security.change_passphrase(c.current, c.next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(**db::get_local_identity(*p.db), before);
  }
}

TEST_F(IdentitySecurityTest, change_without_identity_is_not_found) {
  // No create() here: the database is open but has no identity row.
  Profile p(app_dir_.path());
  auto r = p.security.change_passphrase(kOldPassphrase, "new passphrase");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::IdentityNotFound);
}

// The process dies after the new blob is written, before the commit: the
// old passphrase still opens the identity afterwards.
TEST_F(IdentitySecurityTest, crash_inside_the_change_keeps_the_old_passphrase) {
  const fs::path app_dir = app_dir_.path();
  {
    // The inner scope closes this profile before the child process opens the same database file.
    Profile p(app_dir);
    p.create();
  }
  // The statement runs in a child process. SIGKILL can't be caught, so no destructor or rollback
  // code gets to tidy up. Should the hook not run, the child leaves through _Exit(0) and the
  // signal check fails.
  EXPECT_EXIT(
      {
        Profile p(app_dir);
        p.security.set_before_commit_hook_for_test([] { ::raise(SIGKILL); });
        (void)p.security.change_passphrase(kOldPassphrase, "new passphrase");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // Opens the database the killed child left behind. Both passphrases are tried, since the
  // uncommitted blob must be gone and the earlier one intact.
  Profile after(app_dir);
  EXPECT_TRUE(after.identity->unlock(kOldPassphrase));
  EXPECT_FALSE(after.identity->unlock("new passphrase"));
}

// ---- backup ----

TEST_F(IdentitySecurityTest, export_needs_the_unlocked_identity_and_holds_only_the_protected_keys) {
  Profile p(app_dir_.path());
  const auto info = p.create();
  p.identity->lock();
  // Export is refused while locked, although the blob it writes is already encrypted in the row.
  auto locked = p.security.export_backup();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::IdentityLocked);

  ASSERT_TRUE(p.identity->unlock(kOldPassphrase));
  auto backup = p.security.export_backup();
  ASSERT_TRUE(backup);
  EXPECT_EQ((*backup)["peerId"], info.peer_id);
  EXPECT_EQ((*backup)["displayName"], "Alice");
  EXPECT_EQ((*backup)["bio"], "hello");
  // Going through text and back checks the form a saved file would have, not just the object in
  // memory.
  auto read = records::read_identity_backup(nlohmann::json::parse(backup->dump()));
  ASSERT_TRUE(read);
  // The blob is exported as stored, so the backup opens with the passphrase that was in force at
  // export.
  EXPECT_EQ(read->encrypted_keys, (**db::get_local_identity(*p.db)).private_key_encrypted);
  // The secret seed never appears in the file.
  auto keys = p.identity->get_keys();
  ASSERT_TRUE(keys);
  const std::string seed(keys->ed25519_seed().begin(), keys->ed25519_seed().end());
  EXPECT_EQ(backup->dump().find(seed), std::string::npos);
}

TEST_F(IdentitySecurityTest, backup_restores_into_an_empty_profile_with_the_same_peer_id) {
  nlohmann::json file;
  std::string peer_id;
  {
    // The source and its folder are gone at the end of this block; the parsed file and the peer id
    // are what remain.
    db::test::TempDir other;
    Profile source(other.path());
    peer_id = source.create().peer_id;
    file = nlohmann::json::parse(source.security.export_backup()->dump());
  }
  Profile target(app_dir_.path());
  auto restored = target.security.restore_backup(*records::read_identity_backup(file), kOldPassphrase);
  ASSERT_TRUE(restored) << restored.error().display();
  // An empty new_profile means the identity went into this profile, which had none.
  EXPECT_FALSE(restored->new_profile);
  EXPECT_EQ(restored->info.peer_id, peer_id);
  EXPECT_TRUE(target.identity->is_unlocked());
  auto account = target.accounts->get_account(peer_id);
  ASSERT_TRUE(account && *account);
  // The account stores the folder's name, not its full path.
  EXPECT_EQ((*account)->data_path, "profile-main");
  // The restored keys sign as that peer id after a fresh unlock too.
  target.identity->lock();
  EXPECT_TRUE(target.identity->unlock(kOldPassphrase));
}

TEST_F(IdentitySecurityTest, bad_backups_write_nothing) {
  db::test::TempDir other;
  Profile source(other.path());
  source.create();
  auto good = *records::read_identity_backup(nlohmann::json::parse(source.security.export_backup()->dump()));
  // A second profile beside the source supplies a peer id that is well formed but belongs to other
  // keys.
  Profile stranger(other.path(), "stranger");
  auto stranger_info = stranger.create("Mallory");

  // Each bad backup differs from the good one in a single field, so the refusal can be traced to
  // it.
  auto wrong_peer = good;
  wrong_peer.peer_id = stranger_info.peer_id;
  auto bad_blob = good;
  // Flips one bit in the last byte. The length stays right and only decryption can notice, which
  // is why the expected error equals that of a wrong passphrase.
  bad_blob.encrypted_keys[bad_blob.encrypted_keys.size() - 1] ^= 1;
  struct Case {
    const char* name;
    records::IdentityBackup backup;
    const char* passphrase;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"wrong passphrase", good, "wrong", ErrorKind::IdentityInvalidPassphrase},
      {"empty passphrase", good, "", ErrorKind::Validation},
      {"keys of another peer id", wrong_peer, kOldPassphrase, ErrorKind::Crypto},
      {"altered key data", bad_blob, kOldPassphrase, ErrorKind::IdentityInvalidPassphrase},
  };
  // One target serves all cases and has to stay empty: an identity left by one case would send the
  // next down the path that makes a new profile.
  Profile target(app_dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = target.security.restore_backup(c.backup, c.passphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == ErrorKind::Crypto) {
      EXPECT_EQ(r.error().text(), "Key mismatch");
    }
    // Neither the row nor the account may exist after a refusal, as a half restore would leave one
    // without the other.
    EXPECT_FALSE(*target.identity->has_identity());
    EXPECT_FALSE(*target.accounts->has_accounts());
  }
}

TEST_F(IdentitySecurityTest, restore_never_replaces_an_identity_but_makes_a_new_profile) {
  db::test::TempDir other;
  Profile source(other.path());
  const auto restored_id = source.create("Bob").peer_id;
  auto backup = *records::read_identity_backup(nlohmann::json::parse(source.security.export_backup()->dump()));

  // This profile already holds Alice, so Bob's backup can't go in place.
  Profile running(app_dir_.path());
  const auto own = running.create();
  auto r = running.security.restore_backup(backup, kOldPassphrase);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->new_profile);
  EXPECT_EQ((**db::get_local_identity(*running.db)).peer_id, own.peer_id);

  auto account = running.accounts->get_account(restored_id);
  ASSERT_TRUE(account && *account);
  // new_profile holds the bare name; the folder adds the "profile-" prefix, as the Profile
  // constructor does.
  EXPECT_EQ((*account)->data_path, "profile-" + *r->new_profile);
  // The new profile's database holds the identity, openable with the passphrase.
  Profile opened(app_dir_.path(), *r->new_profile);
  // Opening the new folder through its own services proves that the row was really written there.
  auto unlocked = opened.identity->unlock(kOldPassphrase);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->peer_id, restored_id);

  // A second restore of the same identity is refused, with no new folder.
  const auto folders = std::distance(fs::directory_iterator(app_dir_.path()), fs::directory_iterator());
  auto again = running.security.restore_backup(backup, kOldPassphrase);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  // Counting the entries of the application folder catches a profile folder made before the
  // duplicate was noticed.
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir_.path()), fs::directory_iterator()), folders);
}

TEST_F(IdentitySecurityTest, restore_next_to_an_identity_is_refused_when_profiles_cannot_switch) {
  db::test::TempDir other;
  Profile source(other.path());
  source.create("Bob");
  auto backup = *records::read_identity_backup(nlohmann::json::parse(source.security.export_backup()->dump()));
  // With switching off, a new profile could not be reached, so the restore is refused and not sent
  // there.
  Profile running(app_dir_.path(), "main", /*can_switch=*/false);
  running.create();
  auto r = running.security.restore_backup(backup, kOldPassphrase);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  // The active account is still the first in the list and, by the next check, the sole one: Bob
  // wasn't registered.
  EXPECT_EQ(*running.accounts->list_accounts()->begin(), **running.accounts->get_active_account());
  EXPECT_EQ(running.accounts->list_accounts()->size(), 1u);
}

// ---- deletion ----

TEST_F(IdentitySecurityTest, delete_needs_the_passphrase_and_then_erases_the_profile) {
  Profile p(app_dir_.path());
  const auto info = p.create();
  // A contact row and a media file represent data outside the identity row, one in the database
  // and one on disk.
  db::test::exec_sql(*p.db,
                     "INSERT INTO contacts (peer_id, public_key, x25519_public, display_name, added_at, updated_at) "
                     "VALUES ('peer', x'00', x'00', 'Carol', 1, 1)");
  fs::create_directories(p.dir / "media" / "ab");
  std::ofstream(p.dir / "media" / "ab" / "file") << "photo";

  // The wrong passphrase goes first, while there is still something to lose; the row and the file
  // must survive it.
  auto wrong = p.security.delete_identity("wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::IdentityInvalidPassphrase);
  EXPECT_TRUE(*p.identity->has_identity());
  EXPECT_TRUE(fs::exists(p.dir / "media" / "ab" / "file"));

  ASSERT_TRUE(p.security.delete_identity(kOldPassphrase));
  EXPECT_FALSE(p.identity->is_unlocked());
  EXPECT_FALSE(*p.identity->has_identity());
  EXPECT_EQ(db::test::query_int(*p.db, "SELECT COUNT(*) FROM contacts"), 0);
  // The schema version outlives the erasure, which leaves a database that can be used again
  // without being rebuilt.
  EXPECT_GE(db::test::query_int(*p.db, "SELECT version FROM schema_version"), 1);
  // The media folder itself must remain: is_empty throws for a path that doesn't exist.
  EXPECT_TRUE(fs::is_empty(p.dir / "media"));
  // The dereference opens the result, so this checks for an absent account, not for a failed call.
  EXPECT_FALSE(*p.accounts->get_account(info.peer_id));
  // The profile takes a new identity as a fresh one would.
  EXPECT_TRUE(p.identity->create_identity(create_request("Dave")));
}

}  // namespace
}  // namespace ostrel::services
