/*
 * Hands one link to the preview service and turns the outcome, a preview or a failure text, into a
 * command result.
 */
#include "src/commands/media/link_preview_command.h"

#include "src/services/link_preview_fetch.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

boost::asio::awaitable<ipc::CommandResult> fetch_link_preview(ipc::Call& call) {
  auto url = call.arg<std::string>("url");
  if (!url) co_return url.error();
  auto outcome = co_await services::fetch_link_preview(std::move(*url));
  // The string alternative is the failure. It is ruled out first, because std::get below throws
  // when the variant holds something else.
  if (auto* failure = std::get_if<std::string>(&outcome)) co_return ipc::CommandFailure::text(std::move(*failure));
  co_return std::move(std::get<ipc::Json>(outcome));
}

}  // namespace

void register_link_preview_command(ipc::CommandTable& table) {
  table.add_async("fetch_link_preview", ipc::ErrorForm::Text, fetch_link_preview);
}

}  // namespace ostrel::commands
