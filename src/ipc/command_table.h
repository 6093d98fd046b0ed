// The table of the application's named commands: one descriptor per command
// with its name, whether it runs at once or as a task, how its failures reach
// the page, and its handler. Each command family fills the table from its own
// register_<family>_commands(CommandTable&); the dispatcher only reads it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/ipc/command_call.h"

namespace ostrel::ipc {

enum class CommandKind : std::uint8_t {
  Sync,   // runs at once on the thread that dispatches the request
  Async,  // runs as a task of the asynchronous runtime
};

// A handler reads its parameters from the call in their listed order, runs
// the body and answers its JSON result or the failure.
using SyncHandler = std::function<CommandResult(Call&)>;
using AsyncHandler = std::function<boost::asio::awaitable<CommandResult>(Call&)>;

// An asynchronous command whose body is a plain function (its service calls
// are synchronous): table.add_async("name", form, as_task<body>).
template <CommandResult (*Body)(Call&)>
boost::asio::awaitable<CommandResult> as_task(Call& call) {
  co_return Body(call);
}

struct CommandDescriptor {
  std::string name;
  CommandKind kind;
  ErrorForm errors;
  SyncHandler sync;    // set for Sync
  AsyncHandler async;  // set for Async
};

class CommandTable {
 public:
  // Adding a name twice is a programming fault and throws std::logic_error.
  void add_sync(std::string name, ErrorForm errors, SyncHandler handler);
  void add_async(std::string name, ErrorForm errors, AsyncHandler handler);

  // Exact, case-sensitive match on the whole name.
  const CommandDescriptor* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void add(CommandDescriptor d);

  std::unordered_map<std::string, CommandDescriptor, Hash, std::equal_to<>> commands_;
};

}  // namespace ostrel::ipc
