/*
 * Looks commands up by name in the table and turns whatever the body does, a value, an error or an
 * exception, into a Reply. invoke() answers through the resolver, from the calling thread or from
 * a spawned task, while call() returns the Reply to the awaiting coroutine. Both share run_sync()
 * and run_async(), and both wipe the body when the name is unknown.
 */
#include "src/ipc/dispatcher.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "src/logging/log.h"

namespace ostrel::ipc {
namespace {

constexpr const char* kTarget = "ostrel_lib::ipc::dispatcher";

Reply to_reply(const CommandDescriptor& d, CommandResult&& r) {
  if (r) {
    return Reply::success(std::move(*r));
  }
  return Reply::rejection(r.error().to_rejection(d.errors));
}

// A body that threw is a programming fault; the request is still answered.
Reply escaped(const CommandDescriptor& d, std::string_view what) {
  OSTREL_ERROR(kTarget, "Command {} failed unexpectedly: {}", d.name, what);
  return Reply::rejection(
      CommandFailure(AppError::internal(std::string(what))).to_rejection(d.errors));
}

}  // namespace

Reply Dispatcher::run_sync(const CommandDescriptor& d, Call& call) {
  try {
    // to_reply() sits inside the try as well, so a throw while the rejection is being built is
    // also answered through escaped().
    return to_reply(d, d.sync(call));
  } catch (const std::exception& e) {
    return escaped(d, e.what());
  }
}

boost::asio::awaitable<Reply> Dispatcher::run_async(const CommandDescriptor& d, Call& call) {
  // Filled by either the try or the catch branch, so the dereference at the end has a value.
  std::optional<Reply> reply;
  try {
    reply = to_reply(d, co_await d.async(call));
  } catch (const std::exception& e) {
    reply = escaped(d, e.what());
  }
  co_return std::move(*reply);
}

bool Dispatcher::invoke(std::string_view name, RequestBody body, Resolver& resolve) {
  const CommandDescriptor* d = table_.find(name);
  if (d == nullptr) {
    wipe_body(body);
    return false;
  }
  if (d->kind == CommandKind::Sync) {
    Call call(d->name, std::move(body), app_);
    auto answer = std::move(resolve);
    answer(run_sync(*d, call));
    return true;
  }
  // The task owns the request from here until it has answered.
  boost::asio::co_spawn(
      runtime_,
      [d, call = Call(d->name, std::move(body), app_)]() mutable -> boost::asio::awaitable<Reply> {
        // The Call lives in this closure, which co_spawn keeps until the task ends, so the
        // reference run_async() holds stays valid across suspensions.
        co_return co_await run_async(*d, call);
      },
      [resolve = std::move(resolve), d](std::exception_ptr ep, Reply reply) {
        if (ep) {
          // Only a failure to start the task lands here.
          resolve(escaped(*d, "task failed"));
          return;
        }
        resolve(std::move(reply));
      });
  return true;
}

boost::asio::awaitable<std::optional<Reply>> Dispatcher::call(std::string_view name, RequestBody body) {
  const CommandDescriptor* d = table_.find(name);
  if (d == nullptr) {
    wipe_body(body);
    co_return std::nullopt;
  }
  Call call(d->name, std::move(body), app_);
  if (d->kind == CommandKind::Sync) {
    co_return run_sync(*d, call);
  }
  co_return co_await run_async(*d, call);
}

}  // namespace ostrel::ipc
