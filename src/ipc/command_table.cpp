/*
 * Stores command descriptors under their names; both ways of adding fill one handler slot, leave
 * the other empty and share one duplicate check.
 */
#include "src/ipc/command_table.h"

#include <algorithm>
#include <stdexcept>

namespace ostrel::ipc {

void CommandTable::add_sync(std::string name, ErrorForm errors, SyncHandler handler) {
  add(CommandDescriptor{std::move(name), CommandKind::Sync, errors, std::move(handler), {}});
}

void CommandTable::add_async(std::string name, ErrorForm errors, AsyncHandler handler) {
  add(CommandDescriptor{std::move(name), CommandKind::Async, errors, {}, std::move(handler)});
}

void CommandTable::add(CommandDescriptor d) {
  if (commands_.find(d.name) != commands_.end()) {
    throw std::logic_error("command registered twice: " + d.name);
  }
  // Copied, because the key and the descriptor each need the full name and d is moved from.
  auto name = d.name;
  commands_.emplace(std::move(name), std::move(d));
}

const CommandDescriptor* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  // The pointer stays valid when more commands are added, since the map never moves its elements.
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, d] : commands_) {
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ostrel::ipc
