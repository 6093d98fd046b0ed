/*
 * Keeps the stored list of bootstrap nodes for the front end, working straight on the database
 * through the repository functions with no service in between. A handler takes the database from
 * the call's state, reads its arguments and runs its queries, and a failure at any step is the
 * command's answer. Adding is the one command with checks of its own, on the form of the address
 * and on duplicates. No handler here dials a node or tells the network about a change.
 */
#include "src/commands/bootstrap/bootstrap_commands.h"

#include "src/commands/network/network_commands.h"
#include "src/db/connection.h"

namespace ostrel::commands {
namespace {

using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;

// Both arms are made Json so that they share one type; an absent value becomes null and its key
// stays in the object.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

CommandResult get_bootstrap_nodes(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto enabled_only = call.optional_arg<bool>("enabledOnly");
  if (!enabled_only) return enabled_only.error();
  // Without enabledOnly the flag is false and disabled nodes are listed too. A settings view needs
  // them in order to turn them on again.
  auto rows = db::list_bootstrap_nodes(**db, enabled_only->value_or(false));
  if (!rows) return rows.error();
  Json out = Json::array();
  for (const auto& r : *rows) out.push_back(bootstrap_node_to_json(r));
  return out;
}

CommandResult add_bootstrap_node_config(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto address = call.arg<std::string>("address");
  if (!address) return address.error();
  auto name = call.optional_arg<std::string>("name");
  if (!name) return name.error();
  auto priority = call.optional_arg<std::int32_t>("priority");
  if (!priority) return priority.error();
  // A check only: the text is stored exactly as given.
  if (auto parsed = parse_multiaddr_arg(*address); !parsed) return parsed.error();
  auto exists = db::bootstrap_node_exists(**db, *address);
  if (!exists) return exists.error();
  // Looked up before the insert so that a repeated address gets a clear validation message and not
  // a database error.
  if (*exists) return AppError::validation("Bootstrap node with this address already exists");
  auto id = db::insert_bootstrap_node(**db, *address, *name, *priority, false);
  if (!id) return id.error();
  // Answers with the new row's id, which update_bootstrap_node and remove_bootstrap_node take as
  // "id".
  return Json(*id);
}

CommandResult update_bootstrap_node(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto id = call.arg<std::int64_t>("id");
  if (!id) return id.error();
  // A field that is left out stays an empty optional all the way to the row update, so it is not
  // mixed up with a real value: isEnabled false arrives as false, not as absent. The address is
  // not among the fields, so giving a node another address means removing it and adding a new one.
  auto name = call.optional_arg<std::string>("name");
  if (!name) return name.error();
  auto enabled = call.optional_arg<bool>("isEnabled");
  if (!enabled) return enabled.error();
  auto priority = call.optional_arg<std::int32_t>("priority");
  if (!priority) return priority.error();
  auto changed = db::update_bootstrap_node_row(**db, *id, *name, *enabled, *priority);
  if (!changed) return changed.error();
  // Passes on what the update reported; a command error is answered only when the query itself
  // fails.
  return Json(*changed);
}

CommandResult remove_bootstrap_node(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto id = call.arg<std::int64_t>("id");
  if (!id) return id.error();
  auto removed = db::delete_bootstrap_node(**db, *id);
  if (!removed) return removed.error();
  return Json(*removed);
}

// Gives the bare address texts in the order of the query, for callers that have no use for ids or
// names. get_bootstrap_nodes with enabledOnly gives whole rows.
CommandResult get_enabled_bootstrap_addresses(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto rows = db::list_enabled_bootstrap_addresses(**db);
  if (!rows) return rows.error();
  Json out = Json::array();
  for (const auto& a : *rows) out.push_back(a);
  return out;
}

}  // namespace

// Outside the unnamed namespace because the header offers it to other code. name and
// lastConnectedAt are the two values that may be null.
Json bootstrap_node_to_json(const db::BootstrapNodeRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["address"] = r.address;
  j["name"] = nullable(r.name);
  j["isEnabled"] = r.is_enabled;
  j["priority"] = r.priority;
  j["isDefault"] = r.is_default;
  j["lastConnectedAt"] = nullable(r.last_connected_at);
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  return j;
}

// All five are plain functions that finish their database work before returning, so each one is
// wrapped by as_task.
void register_bootstrap_commands(ipc::CommandTable& table) {
  using ipc::as_task;
  table.add_async("get_bootstrap_nodes", ErrorForm::Object, as_task<get_bootstrap_nodes>);
  table.add_async("add_bootstrap_node_config", ErrorForm::Object, as_task<add_bootstrap_node_config>);
  table.add_async("update_bootstrap_node", ErrorForm::Object, as_task<update_bootstrap_node>);
  table.add_async("remove_bootstrap_node", ErrorForm::Object, as_task<remove_bootstrap_node>);
  table.add_async("get_enabled_bootstrap_addresses", ErrorForm::Object, as_task<get_enabled_bootstrap_addresses>);
}

}  // namespace ostrel::commands
