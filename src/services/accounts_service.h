// The accounts service: owner of the accounts registry "accounts.json" in the
// application data folder, shared by every profile.
//
// No copy of the registry is kept: every operation reads the file afresh and
// every change writes the whole file back before it returns. A change is one
// load-change-save under a mutex (threads of this process) and an advisory
// lock on "accounts.json.lock" (other processes), so concurrent changes never
// overwrite each other; the new text goes to a temporary file in the same
// folder, is synced and renamed over the registry, so a reader or a crash
// sees either the old file or the new one, never half of one.
//
// An account's dataPath names its data folder relative to the application
// data folder: "default" for that folder itself, "profile-<name>" for a
// profile. Deleting an account's data accepts only those two forms, never
// touches the data folder this process has open, and for "default" removes
// only the database files and "media" (never logs or the registry).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/records/accounts_registry.h"

namespace ostrel::services {

class AccountsService {
 public:
  // `app_data_dir` holds the registry; `data_dir_in_use` is the data folder
  // this process has open (its name becomes the dataPath of accounts
  // registered here). Touches no file.
  AccountsService(std::filesystem::path app_data_dir, std::filesystem::path data_dir_in_use);
  AccountsService(const AccountsService&) = delete;
  AccountsService& operator=(const AccountsService&) = delete;

  // The file's registry; an empty one when the file does not exist. Io when
  // it cannot be read; Serialization "Failed to parse accounts registry: {}".
  Result<records::AccountsRegistry> load_registry() const;
  // Replaces the file with `registry` (atomically, under the locks).
  Result<void> save_registry(const records::AccountsRegistry& registry);

  Result<std::optional<records::AccountInfo>> get_account(std::string_view account_id) const;
  Result<bool> has_accounts() const;
  // Every account: accessed ones first (most recent first), then the rest by
  // most recent creation, ties by id.
  Result<std::vector<records::AccountInfo>> list_accounts() const;
  Result<std::optional<records::AccountInfo>> get_active_account() const;

  // Stamps lastAccessedAt with now and makes the account active.
  // NotFound "Account {} not found".
  Result<records::AccountInfo> set_active_account(std::string_view account_id);
  // Adds the account (id = peer id), active from now on, with its data in
  // `data_path` (default: the data folder in use).
  // AlreadyExists "Account with ID {} already exists".
  Result<records::AccountInfo> register_account(std::string_view peer_id, std::string_view display_name,
                                                std::optional<std::string> bio,
                                                std::optional<std::string> avatar_hash,
                                                std::optional<std::string> data_path = std::nullopt);
  // Replaces each field that is given. NotFound "Account {} not found".
  Result<records::AccountInfo> update_account_metadata(std::string_view account_id,
                                                       std::optional<std::string> display_name,
                                                       std::optional<std::string> bio,
                                                       std::optional<std::string> avatar_hash);
  // Removes the account (clearing the active account when it was that one)
  // and, with `delete_data`, its data folder. NotFound "Account {} not found";
  // Validation when the data cannot be deleted safely (a dataPath of another
  // form, or the data folder in use) - then nothing is changed; Io when the
  // folder could not be removed (the account is gone already).
  Result<void> remove_account(std::string_view account_id, bool delete_data);

  // Moves the identity of a database that predates the registry into an
  // empty registry, as the active account with dataPath "default". None when
  // the database file is absent, the registry holds an account or the
  // database holds no identity row.
  Result<std::optional<records::AccountInfo>> migrate_legacy_account(const std::filesystem::path& database_path);

  const std::filesystem::path& registry_path() const { return registry_path_; }
  // The dataPath of the data folder in use, when it is one of the two forms.
  const std::optional<std::string>& data_path_in_use() const { return data_path_in_use_; }
  // The data folder a dataPath names, when it is one of the two forms.
  std::optional<std::filesystem::path> data_folder(std::string_view data_path) const;

  // Tests only: runs after the new text is written and synced to the
  // temporary file, just before it replaces the registry.
  void set_before_rename_hook_for_test(std::function<void()> hook) { before_rename_ = std::move(hook); }

 private:
  // Runs load, `change` and save under both locks. `change` returns an error
  // to abandon the write, or false to skip it.
  Result<void> modify(const std::function<Result<bool>(records::AccountsRegistry&)>& change);
  Result<void> write_file(const records::AccountsRegistry& registry);
  // What deleting `data_path` would remove; Validation when it must not be deleted.
  Result<std::vector<std::filesystem::path>> deletion_targets(const std::string& data_path) const;

  std::filesystem::path base_dir_;
  std::filesystem::path registry_path_;
  std::filesystem::path data_dir_in_use_;
  std::optional<std::string> data_path_in_use_;
  std::mutex mutex_;
  std::function<void()> before_rename_;
};

// Whether a dataPath is one of the two forms the registry writes: "default"
// or "profile-" followed by 1 to 64 of A-Z, a-z, 0-9, '_' and '-'.
bool is_safe_data_path(std::string_view data_path);

}  // namespace ostrel::services
