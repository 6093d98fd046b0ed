/*
 * Changes the passphrase of the stored key blob, exports and restores backups, and deletes the
 * identity. Passphrase change and deletion go through prove_passphrase, which opens the stored
 * blob and matches its keys to the identity row; a restore opens the backup's blob with the same
 * open_key_blob. Export only asks that the identity is unlocked. Restoring fills the running
 * profile when it has no identity and otherwise builds a new profile folder, which is removed
 * again if a later step fails.
 */
#include "src/services/identity_security_service.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "src/crypto/random.h"
#include "src/db/repositories/identity_repo.h"
#include "src/db/repositories/profile_data_repo.h"
#include "src/logging/log.h"
#include "src/services/crypto_service.h"
#include "src/services/passphrase_hint.h"

namespace ostrel::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "ostrel_lib::services::identity_security_service";

// Passing both end iterators makes spans of different length compare unequal instead of reading
// past the shorter one.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

AppError io_error(std::error_code ec) { return AppError::io(IoError::from(ec)); }

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empties the media folder, keeping the folder itself.
Result<void> clear_media(const fs::path& media_dir) {
  std::error_code ec;
  if (!fs::exists(media_dir, ec)) return {};
  // If the folder cannot be opened, the iterator starts at its end and the loop is skipped; the
  // check after the loop reports that error.
  for (const auto& entry : fs::directory_iterator(media_dir, ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) return io_error(ec);
  }
  if (ec) return io_error(ec);
  return {};
}

}  // namespace

// A blob that decrypts only shows that the passphrase fits, not whose keys are inside. So the keys
// are rebuilt from the secrets (from_secrets also checks their lengths, which decryption leaves
// open), and the peer id derived from the resulting public key must equal the expected one.
Result<IdentityKeys> open_key_blob(std::span<const std::uint8_t> blob, std::string_view passphrase,
                                   std::string_view peer_id) {
  auto secrets = decrypt_private_keys(blob, passphrase);
  if (!secrets) return secrets.error();
  auto keys = IdentityKeys::from_secrets(secrets->ed25519_private, secrets->x25519_private);
  if (!keys) return keys.error();
  if (peer_id_text(keys->public_key()) != peer_id) return AppError::crypto("Key mismatch");
  return keys;
}

// Draws four random bytes until the folder name is free: with prefix "restored" and bytes 0a ff 00
// 3c the name is "restored-0aff003c" and the folder "profile-restored-0aff003c". It only looks;
// creating the folder is left to the caller.
std::string fresh_profile_name(const fs::path& app_data_dir, std::string_view prefix) {
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    crypto::random_bytes(bytes);
    const std::string name = fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", prefix, bytes[0], bytes[1], bytes[2], bytes[3]);
    std::error_code ec;
    if (!fs::exists(app_data_dir / ("profile-" + name), ec)) return name;
  }
}

IdentitySecurityService::IdentitySecurityService(std::shared_ptr<db::Database> db,
                                                 std::shared_ptr<IdentityService> identity,
                                                 std::shared_ptr<AccountsService> accounts, fs::path data_dir,
                                                 fs::path app_data_dir, bool can_switch_profiles)
    : db_(std::move(db)),
      identity_(std::move(identity)),
      accounts_(std::move(accounts)),
      data_dir_(std::move(data_dir)),
      app_data_dir_(std::move(app_data_dir)),
      can_switch_profiles_(can_switch_profiles) {}

// The peer id depends on the Ed25519 key alone, so open_key_blob would accept a blob with the
// right Ed25519 seed and a foreign X25519 secret. Comparing both public keys with the row catches
// that. The row is handed back so that callers go on with the very blob that was proved.
Result<db::LocalIdentityRecord> IdentitySecurityService::prove_passphrase(std::string_view passphrase) {
  auto row = db::get_local_identity(*db_);
  if (!row) return row.error();
  if (!*row) return AppError::identity_not_found("No identity found");
  auto keys = open_key_blob((*row)->private_key_encrypted, passphrase, (*row)->peer_id);
  if (!keys) return keys.error();
  const auto x25519_public = keys->x25519_public();
  if (!same_bytes(keys->public_key(), (*row)->public_key) || !same_bytes(x25519_public, (*row)->x25519_public)) {
    return AppError::crypto("Key mismatch");
  }
  return std::move(**row);
}

Result<void> IdentitySecurityService::change_passphrase(std::string_view current, std::string_view next) {
  if (next.empty()) return AppError::validation("Passphrase must not be empty");
  auto row = prove_passphrase(current);
  if (!row) return row.error();
  // The hint is tested against the new passphrase before anything is encrypted, so a refusal
  // leaves the stored blob as it was.
  if (row->passphrase_hint && hint_holds_passphrase(*row->passphrase_hint, next)) {
    return AppError::validation("Your passphrase hint contains the new passphrase: change the hint first");
  }
  // prove_passphrase returns the row but not the keys, so the blob is opened a second time to get
  // them.
  auto keys = open_key_blob(row->private_key_encrypted, current, row->peer_id);
  if (!keys) return keys.error();
  // Only the protection changes: the same two secrets are encrypted again, so the peer id and the
  // public keys in the row stay valid.
  auto blob = encrypt_private_keys(keys->ed25519_seed(), keys->x25519_secret(), next);
  if (!blob) return blob.error();

  // The old blob goes along as the expected value. If the row no longer holds it, nothing is
  // replaced and the result is false, so of two simultaneous changes the later one cannot silently
  // overwrite the earlier.
  auto replaced = db::replace_local_private_key(*db_, row->private_key_encrypted, *blob, db::unix_now(),
                                                before_commit_);
  if (!replaced) return replaced.error();
  // Another change committed between our read and our write.
  if (!*replaced) return AppError::identity_generic("The passphrase was changed meanwhile; try again");
  OSTREL_INFO(kTarget, "Passphrase changed for {}", row->peer_id);
  return {};
}

// Being unlocked is only a condition here; the keys in memory are not used. The backup carries the
// stored blob, so it opens with the passphrase in force at export, even after a later passphrase
// change.
Result<nlohmann::ordered_json> IdentitySecurityService::export_backup() {
  if (!identity_->is_unlocked()) return AppError::identity_locked("Identity is locked");
  auto row = db::get_local_identity(*db_);
  if (!row) return row.error();
  if (!*row) return AppError::identity_not_found("No identity found");
  records::IdentityBackup backup{(*row)->peer_id, (*row)->display_name, (*row)->bio,
                                 std::move((*row)->private_key_encrypted)};
  return records::identity_backup_to_json(backup, unix_now_ms());
}

Result<RestoredIdentity> IdentitySecurityService::restore_backup(const records::IdentityBackup& backup,
                                                                 std::string_view passphrase) {
  if (passphrase.empty()) return AppError::validation("Passphrase must not be empty");
  auto keys = open_key_blob(backup.encrypted_keys, passphrase, backup.peer_id);
  if (!keys) return keys.error();

  // Checked ahead of every write, so a peer id that is already registered leaves both the database
  // and the registry untouched.
  auto registered = accounts_->get_account(backup.peer_id);
  if (!registered) return registered.error();
  if (*registered) return AppError::already_exists(fmt::format("Account with ID {} already exists", backup.peer_id));

  const std::int64_t now = db::unix_now();
  const auto x25519_public = keys->x25519_public();
  db::LocalIdentityRecord row;
  row.peer_id = backup.peer_id;
  // Both public keys are derived from the secrets just decrypted, which makes the row pass the
  // comparison that unlock performs later.
  row.public_key.assign(keys->public_key().begin(), keys->public_key().end());
  row.x25519_public.assign(x25519_public.begin(), x25519_public.end());
  // The blob stays as the backup protects it, under the same passphrase.
  row.private_key_encrypted = backup.encrypted_keys;
  row.display_name = backup.display_name;
  row.bio = backup.bio;
  row.created_at = now;
  row.updated_at = now;

  auto exists = db::has_local_identity(*db_);
  if (!exists) return exists.error();
  if (*exists) return restore_into_new_profile(std::move(row), backup);

  if (auto inserted = db::insert_local_identity(*db_, row); !inserted) return inserted.error();
  auto account = accounts_->register_account(backup.peer_id, backup.display_name, backup.bio, std::nullopt);
  // The identity row is already stored at this point, so a registry failure is only logged and the
  // restore goes on.
  if (!account) OSTREL_WARN(kTarget, "Could not register the restored account: {}", account.error().display());
  // Unlock reads the row from the database, so it has to follow the insert. It decrypts the blob
  // again and puts the keys into the service.
  auto info = identity_->unlock(passphrase);
  if (!info) return info.error();
  OSTREL_INFO(kTarget, "Identity restored from a backup: {}", backup.peer_id);
  return RestoredIdentity{std::move(*info), std::nullopt};
}

Result<RestoredIdentity> IdentitySecurityService::restore_into_new_profile(db::LocalIdentityRecord row,
                                                                           const records::IdentityBackup& backup) {
  if (!can_switch_profiles_) {
    return AppError::validation(
        "This profile already has an identity, and no other profile can be opened while OSTREL_DATA_DIR is set");
  }
  const std::string profile = fresh_profile_name(app_data_dir_, "restored");
  const fs::path folder = app_data_dir_ / ("profile-" + profile);
  // Whatever fails from here leaves no trace of the new profile.
  struct Cleanup {
    fs::path folder;
    // Stays false until the account is registered, so each earlier return deletes the folder.
    bool keep = false;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(folder, ec);
    }
  } cleanup{folder};
  {
    // The inner scope releases the database before the cleanup can run; on Windows an open file
    // would keep the folder from being removed.
    auto db = db::Database::open(folder / "ostrel.db");
    if (!db) return db.error();
    if (auto inserted = db::insert_local_identity(**db, row); !inserted) return inserted.error();
  }
  auto account = accounts_->register_account(backup.peer_id, backup.display_name, backup.bio, std::nullopt,
                                             "profile-" + profile);
  // Unlike in the running profile, a failed registration ends the restore here, and the cleanup
  // removes the folder with the inserted row.
  if (!account) return account.error();
  cleanup.keep = true;
  OSTREL_INFO(kTarget, "Identity restored from a backup into profile {}: {}", profile, backup.peer_id);
  // The running profile keeps its own identity and its held keys; nothing is unlocked for the new
  // one.
  return RestoredIdentity{records::identity_to_info(std::move(row)), profile};
}

Result<void> IdentitySecurityService::delete_identity(std::string_view passphrase) {
  if (passphrase.empty()) return AppError::validation("Passphrase must not be empty");
  auto row = prove_passphrase(passphrase);
  if (!row) return row.error();

  // The held keys go first, so nothing can sign with them while the rows are being erased. The
  // local copy of the row still supplies the peer id for the registry and the log afterwards.
  identity_->lock();
  if (auto erased = db::erase_profile_data(*db_); !erased) return erased.error();
  if (auto cleared = clear_media(data_dir_ / "media"); !cleared) return cleared.error();
  // The registry may not list it (an identity from before the registry).
  if (auto removed = accounts_->remove_account(row->peer_id, false); !removed) {
    if (removed.error().kind() != ErrorKind::NotFound) return removed.error();
  }
  OSTREL_INFO(kTarget, "Identity deleted: {}", row->peer_id);
  return {};
}

}  // namespace ostrel::services
