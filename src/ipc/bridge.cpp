/*
 * Routes a request by its name to one of two dispatchers, after a permission check that applies to
 * facility names alone. The callback form and the coroutine form take the same steps and differ in
 * how the reply travels. The check runs before the lookup, so a facility name that is not
 * permitted gets the not-allowed text even if no such command exists.
 */
#include "src/ipc/bridge.h"

#include <fmt/format.h>

namespace ostrel::ipc {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool is_facility_command(std::string_view name) { return name.starts_with("plugin:"); }

std::optional<Reply> Bridge::refuse(std::string_view name, const Caller& caller) const {
  if (is_facility_command(name) && !permissions_.allows(name, caller.window_label, caller.local_origin)) {
    return Reply::rejection(Json(not_allowed_text(name)));
  }
  return std::nullopt;
}

void Bridge::handle(std::string_view name, RequestBody body, const Caller& caller, Resolver resolve) {
  if (auto r = refuse(name, caller)) {
    // A refused body never reaches a dispatcher, so it is wiped here.
    wipe_body(body);
    resolve(std::move(*r));
    return;
  }
  Dispatcher& d = is_facility_command(name) ? facilities_ : commands_;
  // The dispatcher moves `resolve` out only when it takes the request.
  if (!d.invoke(name, std::move(body), resolve)) {
    resolve(Reply::rejection(Json(not_found_text(name))));
  }
}

boost::asio::awaitable<Reply> Bridge::call(std::string_view name, RequestBody body, const Caller& caller) {
  if (auto r = refuse(name, caller)) {
    wipe_body(body);
    co_return std::move(*r);
  }
  Dispatcher& d = is_facility_command(name) ? facilities_ : commands_;
  // An empty result means the name is unknown. The name is read again after this wait, so the text
  // it views must live until the reply.
  auto reply = co_await d.call(name, std::move(body));
  if (!reply) {
    co_return Reply::rejection(Json(not_found_text(name)));
  }
  co_return std::move(*reply);
}

}  // namespace ostrel::ipc
