// The operations on the identity's keys behind the Security settings:
// changing the passphrase, exporting and restoring a backup, and deleting
// the identity with everything the profile holds.
//
// Thread safety: every member may be called from any thread; each operation
// works through the database lock and the identity service's own locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/app/app_error.h"
#include "src/db/connection.h"
#include "src/records/identity_backup.h"
#include "src/records/identity_info.h"
#include "src/services/accounts_service.h"
#include "src/services/identity_service.h"

namespace ostrel::services {

// Where a restored identity went.
struct RestoredIdentity {
  records::IdentityInfo info;
  // None: into the running profile, now unlocked. Otherwise the name of the
  // new profile that holds it (the program restarts there to use it).
  std::optional<std::string> new_profile;
};

class IdentitySecurityService {
 public:
  // `data_dir` is the data folder of the running profile (its database and
  // media); `app_data_dir` holds the other profiles. `can_switch_profiles`
  // is false when the data folder was chosen by OSTREL_DATA_DIR.
  IdentitySecurityService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity,
                          std::shared_ptr<AccountsService> accounts, std::filesystem::path data_dir,
                          std::filesystem::path app_data_dir, bool can_switch_profiles);

  // Proves `current` against the stored key blob (the unlock's errors, the unlock's
  // key check included) and stores the keys protected under `next` in one
  // transaction; the old blob stays until the new one is committed.
  // Validation when `next` is empty or the stored hint contains it. Held keys are not touched.
  Result<void> change_passphrase(std::string_view current, std::string_view next);

  // The backup file's object of the unlocked identity (IdentityLocked while
  // locked): its public fields and the stored, protected key blob.
  Result<nlohmann::ordered_json> export_backup();

  // Decrypts the backup's keys with `passphrase` and checks that they are
  // the keys of its peer id (Crypto "Key mismatch" otherwise). Never replaces
  // an identity: into the running profile when it has none (then unlocked),
  // else into a new profile. AlreadyExists when the peer id is registered.
  // Nothing is written on any failure.
  Result<RestoredIdentity> restore_backup(const records::IdentityBackup& backup, std::string_view passphrase);

  // Proves `passphrase`, wipes the held keys, erases every row of the
  // profile's database and its media, and removes the account from the
  // registry. The caller stops the network first.
  Result<void> delete_identity(std::string_view passphrase);

  // Tests only: runs inside the passphrase change's transaction, after the
  // new blob is written and before it is committed.
  void set_before_commit_hook_for_test(std::function<void()> hook) { before_commit_ = std::move(hook); }

 private:
  // Decrypts the stored blob and checks the keys against the row.
  Result<db::LocalIdentityRecord> prove_passphrase(std::string_view passphrase);
  Result<RestoredIdentity> restore_into_new_profile(db::LocalIdentityRecord row, const records::IdentityBackup& backup);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  std::shared_ptr<AccountsService> accounts_;
  std::filesystem::path data_dir_;
  std::filesystem::path app_data_dir_;
  bool can_switch_profiles_;
  std::function<void()> before_commit_;
};

// Decrypts a key blob with the passphrase and checks that it holds the keys
// of `peer_id` (and, when given, of these public keys): Crypto "Key
// mismatch" otherwise; the blob's own errors as unlock reports them.
Result<IdentityKeys> open_key_blob(std::span<const std::uint8_t> blob, std::string_view passphrase,
                                   std::string_view peer_id);

// A fresh profile name "<prefix>-<8 hex digits>" whose folder does not exist
// under `app_data_dir`.
std::string fresh_profile_name(const std::filesystem::path& app_data_dir, std::string_view prefix);

}  // namespace ostrel::services
