/*
 * Converts account records to and from JSON, orders account lists and reads one identity row from
 * a legacy database. Writing builds an ordered_json tree, which keeps members in the order they
 * are assigned, and then dumps it compact or indented. Reading uses field tables bound to the
 * members of a record, and the first failing account ends the parse with its error.
 */
#include "src/records/accounts_registry.h"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::records {
namespace {

using codec::JsonDocument;
using codec::JsonField;
using codec::JsonNode;
using codec::JsonStatus;
using codec::json_field;

// An empty optional becomes an explicit null, so its key stays in the output. Both arms are
// spelled as ordered_json to give the conditional one type.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json opt(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string dump(const nlohmann::ordered_json& j, int indent) {
  // Invalid UTF-8 cannot come from the reader; replace rather than throw if a caller built some.
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json registry_to_json(const AccountsRegistry& registry) {
  nlohmann::ordered_json accounts = nlohmann::ordered_json::object();
  for (const auto& [id, account] : registry.accounts) accounts[id] = account_to_json(account);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accounts"] = std::move(accounts);
  j["activeAccountId"] = opt(registry.active_account_id);
  return j;
}

}  // namespace

nlohmann::ordered_json account_to_json(const AccountInfo& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = a.id;
  j["displayName"] = a.display_name;
  j["avatarHash"] = opt(a.avatar_hash);
  j["bio"] = opt(a.bio);
  j["peerId"] = a.peer_id;
  j["createdAt"] = a.created_at;
  j["lastAccessedAt"] = opt(a.last_accessed_at);
  j["dataPath"] = a.data_path;
  return j;
}

std::string account_compact_json(const AccountInfo& account) { return dump(account_to_json(account), -1); }

std::string accounts_compact_json(const std::vector<AccountInfo>& accounts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : accounts) list.push_back(account_to_json(a));
  return dump(list, -1);
}

std::string registry_file_text(const AccountsRegistry& registry) { return dump(registry_to_json(registry), 2); }

JsonStatus read_account(const JsonDocument& doc, const JsonNode& node, AccountInfo& out) {
  JsonField fields[] = {
      json_field("id", out.id),
      json_field("displayName", out.display_name),
      json_field("avatarHash", out.avatar_hash),
      json_field("bio", out.bio),
      json_field("peerId", out.peer_id),
      json_field("createdAt", out.created_at),
      json_field("lastAccessedAt", out.last_accessed_at),
      json_field("dataPath", out.data_path),
  };
  return codec::read_json_record(doc, node, "AccountInfo", fields);
}

codec::JsonResult<AccountsRegistry> parse_registry(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return doc.error();
  AccountsRegistry registry;
  JsonField fields[] = {
      JsonField{"accounts", true,
                [&registry](const JsonDocument& d, const JsonNode& n) -> JsonStatus {
                  if (n.kind != JsonNode::Kind::Object) return codec::json_invalid_type(d, n, "a map");
                  for (const auto& m : n.members) {
                    // A fresh record for each entry, so an optional value from one account cannot
                    // carry over into the next.
                    AccountInfo account;
                    if (auto st = read_account(d, m.value, account); !st) return st;
                    registry.accounts.insert_or_assign(m.key, std::move(account));  // the later entry wins
                  }
                  return {};
                }},
      json_field("activeAccountId", registry.active_account_id),
  };
  if (auto st = codec::read_json_record(*doc, doc->root(), "AccountsRegistry", fields); !st) return st.error();
  return registry;
}

// "Less" means nearer the top of the list, so the times are compared with b on the left: accesses
// at 200 for a and 100 for b give 100 <=> 200, which is less, and a comes first.
std::strong_ordering compare_accounts(const AccountInfo& a, const AccountInfo& b) {
  if (a.last_accessed_at.has_value() != b.last_accessed_at.has_value()) {
    return a.last_accessed_at ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Past the first check both accounts have an access time or both lack one, so testing a alone is
  // enough. Two equal access times go straight to the id; created_at counts only when neither
  // account was accessed.
  if (a.last_accessed_at) {
    if (auto c = *b.last_accessed_at <=> *a.last_accessed_at; c != 0) return c;  // more recent first
  } else if (auto c = b.created_at <=> a.created_at; c != 0) {
    return c;
  }
  // std::string compares through char_traits<char>: bytewise, unsigned.
  const int c = a.id.compare(b.id);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

void sort_accounts(std::vector<AccountInfo>& accounts) {
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const AccountInfo& a, const AccountInfo& b) { return compare_accounts(a, b) < 0; });
}

db::DbResult<LegacyIdentityRow> read_legacy_identity_row(db::Stmt& query) {
  // Nothing is bound here, so a statement that expects parameters is refused before it is stepped.
  // With one parameter the text ends in "Got 0, needed 1".
  if (const int n = query.parameter_count(); n != 0) {
    return db::wrapper_error(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", n));
  }
  // The indexes follow the column order of kLegacyIdentityQuery, where bio (2) comes before
  // avatar_hash (3), the reverse of AccountInfo. Both are optional strings, so a swap would
  // compile.
  auto row = db::query_optional(query, [](db::Row& r) {
    LegacyIdentityRow out;
    out.peer_id = r.get<std::string>(0);
    out.display_name = r.get<std::string>(1);
    out.bio = r.get<std::optional<std::string>>(2);
    out.avatar_hash = r.get<std::optional<std::string>>(3);
    out.created_at = r.get<std::int64_t>(4);
    return r.finish(std::move(out));
  });
  if (!row) return row.error();
  // The outer result carries a database error, the inner optional tells whether there was a row;
  // an empty one is turned into an error here.
  if (!*row) return db::wrapper_error("Query returned no rows");
  return std::move(**row);
}

}  // namespace ostrel::records
