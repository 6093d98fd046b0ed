/*
 * Answers the page's event, app and opener commands with small handlers that
 * register_shell_facilities ties to their names. A handler with arguments reads them from the Call
 * first and returns the argument's own error when one cannot be read, so nothing is emitted or
 * launched on unreadable input. The listener counter is the only state kept here. The same
 * registration call also adds the dialog, process and updater commands.
 */
#include "src/ipc/shell_facilities.h"

#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "src/app/app_config.h"
#include "src/ipc/dialog_facility.h"
#include "src/ipc/updater_facility.h"
#include "src/ipc/interface_permissions.h"
#include "src/platform/reexec.h"

namespace ostrel::ipc {
namespace {

std::atomic<std::uint64_t> next_listener{1};

// Events reach every page; a subscription only gets an id the page can later
// hand back to unlisten.
CommandResult event_listen(Call& call) {
  auto event = call.arg<std::string>("event");
  if (!event) return event.error();
  return Json(next_listener.fetch_add(1));
}

// No subscription is stored, so there is nothing to remove; a readable event name is enough for a
// null answer.
CommandResult event_unlisten(Call& call) {
  auto event = call.arg<std::string>("event");
  if (!event) return event.error();
  return Json(nullptr);
}

CommandResult event_emit(Call& call) {
  auto event = call.arg<std::string>("event");
  if (!event) return event.error();
  auto payload = call.optional_arg<Json>("payload");
  // The outer check catches a payload that cannot be read; the inner optional is empty when none
  // was given, and null is emitted then.
  if (!payload) return payload.error();
  call.app().emit(*event, payload->value_or(Json(nullptr)));
  return Json(nullptr);
}

CommandResult app_name(Call&) { return Json(app::app_config().product_name); }
CommandResult app_version(Call&) { return Json(app::app_config().version); }
CommandResult app_identifier(Call&) { return Json(app::app_config().identifier); }

// Hands an address to the desktop's default handler; the address is one
// argument of xdg-open, never parsed by a shell.
CommandResult opener_open_url(Call& call) {
  auto url = call.arg<std::string>("url");
  if (!url) return url.error();
  if (!InterfacePermissionSet::standard().opener_allows_url(*url)) {
    return CommandFailure::text(fmt::format("Not allowed to open url {}", *url));
  }
  pid_t pid = 0;
  // Only a failed launch reaches the page: the exit status of xdg-open is collected by the
  // detached thread and dropped.
  if (const auto ec = platform::spawn_program({"xdg-open", *url}, pid)) {
    return CommandFailure::text(fmt::format("Failed to open url: {}", std::strerror(ec.value())));
  }
  // Reap the helper without waiting here.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Json(nullptr);
}

}  // namespace

void register_shell_facilities(CommandTable& table) {
  table.add_sync("plugin:event|listen", ErrorForm::Text, event_listen);
  table.add_sync("plugin:event|unlisten", ErrorForm::Text, event_unlisten);
  table.add_sync("plugin:event|emit", ErrorForm::Text, event_emit);
  table.add_sync("plugin:app|name", ErrorForm::Never, app_name);
  table.add_sync("plugin:app|version", ErrorForm::Never, app_version);
  table.add_sync("plugin:app|identifier", ErrorForm::Never, app_identifier);
  table.add_sync("plugin:opener|open_url", ErrorForm::Text, opener_open_url);
  register_dialog_and_process_facilities(table);
  register_updater_facility(table);
}

}  // namespace ostrel::ipc
