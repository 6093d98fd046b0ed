// The records of the accounts registry file "accounts.json": one AccountInfo
// per account and the AccountsRegistry around them; their JSON forms (the
// pretty file form and the compact form the account commands return), the
// strict reading rules, the order of the account list, and the row read from
// a legacy single-account database.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/codec/json_reader.h"
#include "src/db/sqlite.h"

namespace ostrel::records {

struct AccountInfo {
  std::string id;  // the account's peer id; also its key in AccountsRegistry::accounts
  std::string display_name;
  std::optional<std::string> avatar_hash;
  std::optional<std::string> bio;
  std::string peer_id;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_accessed_at;
  std::string data_path;  // "default" or "profile-<name>", relative to the application data folder

  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct AccountsRegistry {
  // Keyed by account id. Written in ascending id order; a file that lists an
  // id twice keeps the later entry.
  std::map<std::string, AccountInfo> accounts;
  std::optional<std::string> active_account_id;

  friend bool operator==(const AccountsRegistry&, const AccountsRegistry&) = default;
};

// The eight members in declaration order, null for absent values.
nlohmann::ordered_json account_to_json(const AccountInfo& account);
// {"id":..,"displayName":..,...} with no whitespace.
std::string account_compact_json(const AccountInfo& account);
// A JSON array of compact accounts, in list order.
std::string accounts_compact_json(const std::vector<AccountInfo>& accounts);

// The file text: two-space indentation, no newline after the last brace.
std::string registry_file_text(const AccountsRegistry& registry);

// Reads the file text. The error's text() is the reader's message with
// " at line L column C"; callers wrap it as "Failed to parse accounts registry: {}".
codec::JsonResult<AccountsRegistry> parse_registry(std::string_view text);
// Reads one AccountInfo (object or array of 8) from a node of a document.
codec::JsonStatus read_account(const codec::JsonDocument& doc, const codec::JsonNode& node, AccountInfo& out);

// The list order: accessed accounts first, most recent access first; then
// the rest by most recent creation; ties by id, bytewise.
std::strong_ordering compare_accounts(const AccountInfo& a, const AccountInfo& b);
// Stable sort of a list with compare_accounts.
void sort_accounts(std::vector<AccountInfo>& accounts);

// The row a legacy single-account database holds for its identity.
inline constexpr std::string_view kLegacyIdentityQuery =
    "SELECT peer_id, display_name, bio, avatar_hash, created_at FROM local_identity WHERE id = 1";

struct LegacyIdentityRow {
  std::string peer_id;
  std::string display_name;
  std::optional<std::string> bio;
  std::optional<std::string> avatar_hash;
  std::int64_t created_at = 0;
};

// Steps the prepared legacy query once and reads its first row. Fails with the
// store's error when the statement takes parameters, when there is no row or
// when a column has another type (a NULL display name, a text created_at).
db::DbResult<LegacyIdentityRow> read_legacy_identity_row(db::Stmt& query);

}  // namespace ostrel::records
