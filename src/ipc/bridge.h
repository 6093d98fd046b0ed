// The shell's side of a request, shared by both transports (the window's
// script message handler and the loopback HTTP/WebSocket server): the shell's
// own facility commands ("plugin:<facility>|<command>") are checked against
// the page's permission set and run from the facility table; every other name
// goes to the command dispatcher; a name neither knows is rejected with
// "Command {} not found".
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/ipc/dispatcher.h"
#include "src/ipc/interface_permissions.h"

namespace ostrel::ipc {

// Who sent a request: the label of its window and whether the page is one the
// shell serves itself (local) rather than a page navigated to elsewhere.
struct Caller {
  std::string window_label = "main";
  bool local_origin = true;
};

class Bridge {
 public:
  // Every argument outlives the bridge.
  Bridge(Dispatcher& commands, Dispatcher& facilities, const InterfacePermissionSet& permissions)
      : commands_(commands), facilities_(facilities), permissions_(permissions) {}

  // Answers through `resolve` exactly once: at once for rejections and
  // synchronous commands, later from a task for asynchronous ones.
  void handle(std::string_view name, RequestBody body, const Caller& caller, Resolver resolve);

  // The same for a caller that is already a task on the runtime.
  boost::asio::awaitable<Reply> call(std::string_view name, RequestBody body, const Caller& caller);

  AppHandle& app() { return commands_.app(); }

 private:
  // A rejection decided before any command runs, or nullopt.
  std::optional<Reply> refuse(std::string_view name, const Caller& caller) const;

  Dispatcher& commands_;
  Dispatcher& facilities_;
  const InterfacePermissionSet& permissions_;
};

// "Command {} not found"
std::string not_found_text(std::string_view name);

bool is_facility_command(std::string_view name);

}  // namespace ostrel::ipc
