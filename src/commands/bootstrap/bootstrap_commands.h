// The stored list of bootstrap nodes: list, add, update, remove, and the
// enabled addresses. Nothing else reads the list; dialling a node is the
// network's add_bootstrap_node command.
#pragma once

#include "src/db/repositories/bootstrap_repo.h"
#include "src/ipc/arg_reader.h"
#include "src/ipc/command_table.h"

namespace ostrel::commands {

void register_bootstrap_commands(ipc::CommandTable& table);

// The JSON form of one row: id, address, name, isEnabled, priority,
// isDefault, lastConnectedAt, createdAt, updatedAt (absent values null).
ipc::Json bootstrap_node_to_json(const db::BootstrapNodeRecord& r);

}  // namespace ostrel::commands
