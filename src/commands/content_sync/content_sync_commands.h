// Content sync commands: ask one peer for its manifest (from the start or
// from a given cursor) or for one post, ask every connected peer from the
// start, ask every connected peer from its stored cursor (sync_feed), and
// read the stored cursor of a peer. A request command answers once the
// network service has sent the signed request; the peer's answer arrives
// later as a network event.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "src/ipc/arg_reader.h"
#include "src/ipc/command_table.h"

namespace ostrel::ipc {
// A cursor argument: an object of unsigned 64-bit values.
template <>
struct ArgReader<std::map<std::string, std::uint64_t>> {
  static ArgError read(const Json& v, std::map<std::string, std::uint64_t>& out);
};
}  // namespace ostrel::ipc

namespace ostrel::commands {

inline constexpr std::string_view kContentSyncCommandsLog = "ostrel_lib::commands::content_sync";

void register_content_sync_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands
