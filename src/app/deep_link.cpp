/*
 * Routes each incoming link either to the page or to a mutex-guarded queue. A link from a launch
 * passes through handle_deep_link, which rewrites it and then asks the installed check whether to
 * emit or push. Queued links are therefore already rewritten, and deliver_pending_deep_links emits
 * them as they stand.
 */
#include "src/app/deep_link.h"

#include <optional>

namespace ostrel::app {
namespace {

constexpr std::string_view kScheme = "ostrel://";
constexpr std::string_view kAddFriend = "ostrel://add-friend/";

}  // namespace

void PendingDeepLink::set_unlocked_check(std::function<bool()> check) {
  std::lock_guard lock(mutex_);
  unlocked_ = std::move(check);
}

bool PendingDeepLink::identity_unlocked() const {
  // The check is copied under the lock and called after its release, so it may take locks of its
  // own or use this queue; with none installed the answer is false.
  std::function<bool()> check;
  {
    std::lock_guard lock(mutex_);
    check = unlocked_;
  }
  return check && check();
}

void PendingDeepLink::push(std::string link) {
  std::lock_guard lock(mutex_);
  links_.push_back(std::move(link));
}

// `emit` must not call back into this queue: the mutex is held throughout and is not recursive.
void PendingDeepLink::drain(const std::function<void(const std::string&)>& emit) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> links = std::move(links_);
  links_.clear();
  for (const auto& link : links) {
    emit(link);
  }
}

std::vector<std::string> PendingDeepLink::snapshot() const {
  std::lock_guard lock(mutex_);
  return links_;
}

std::string rewrite_deep_link(std::string_view link) {
  if (link.starts_with(kAddFriend)) {
    return std::string(kScheme) + std::string(link.substr(kAddFriend.size()));
  }
  return std::string(link);
}

void handle_deep_link(ipc::AppHandle& app, std::string_view link) {
  auto queue = app.state().get<PendingDeepLink>(kPendingDeepLinkKey);
  if (!queue) {
    return;
  }
  std::string rewritten = rewrite_deep_link(link);
  // The check and the append are two steps: a link that finds the identity
  // locked while an unlock completes waits for the next create or unlock.
  if (queue->identity_unlocked()) {
    app.emit(kDeepLinkEvent, nlohmann::ordered_json(rewritten));  // a failure to emit is ignored
    return;
  }
  queue->push(std::move(rewritten));
}

void deliver_pending_deep_links(ipc::AppHandle& app) {
  auto queue = app.state().get<PendingDeepLink>(kPendingDeepLinkKey);
  if (!queue) {
    return;
  }
  queue->drain([&](const std::string& link) { app.emit(kDeepLinkEvent, nlohmann::ordered_json(link)); });
}

void on_second_instance(ipc::AppHandle& app, const std::vector<std::string>& args, std::string_view) {
  if (auto* window = app.main_window()) {
    window->focus();
  }
  for (const auto& arg : args) {
    if (arg.size() > 8 && std::string_view(arg).starts_with(kScheme)) {
      handle_deep_link(app, arg);
      // Later links on the same command line are dropped.
      return;
    }
  }
}

std::optional<std::string> find_deep_link_argument(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (std::string_view(arg).starts_with(kScheme)) {
      return arg;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::app
