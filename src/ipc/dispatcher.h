// The command dispatcher: matches a request's name against the command table,
// reads the command's parameters, runs its body and answers the request
// exactly once.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/ipc/command_table.h"

namespace ostrel::ipc {

// The answer to one request: the JSON result (ok) or the rejection value.
struct Reply {
  bool ok = false;
  Json value;

  static Reply success(Json v) { return Reply{true, std::move(v)}; }
  static Reply rejection(Json v) { return Reply{false, std::move(v)}; }
};

// The one-shot answer channel of a request; the dispatcher calls it once.
using Resolver = std::function<void(Reply)>;

class Dispatcher {
 public:
  // `table` and `app` outlive the dispatcher; asynchronous commands run on
  // `runtime` (one multi-threaded io_context).
  Dispatcher(const CommandTable& table, AppHandle& app, boost::asio::any_io_executor runtime)
      : table_(table), app_(app), runtime_(std::move(runtime)) {}

  // When `name` is a command, takes the request (moving `resolve` out) and
  // returns true: a synchronous command is answered before this returns; an
  // asynchronous one is moved into a new task that reads its parameters, runs
  // the body and answers. Otherwise returns false and leaves `resolve`
  // untouched. Never blocks on an asynchronous command.
  bool invoke(std::string_view name, RequestBody body, Resolver& resolve);

  // The same for a caller that is already a task on the runtime: the body runs
  // inside the caller's task. nullopt when `name` is not a command.
  boost::asio::awaitable<std::optional<Reply>> call(std::string_view name, RequestBody body);

  const CommandTable& table() const { return table_; }
  AppHandle& app() { return app_; }

 private:
  Reply run_sync(const CommandDescriptor& d, Call& call);
  static boost::asio::awaitable<Reply> run_async(const CommandDescriptor& d, Call& call);

  const CommandTable& table_;
  AppHandle& app_;
  boost::asio::any_io_executor runtime_;
};

}  // namespace ostrel::ipc
