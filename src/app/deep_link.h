// Deep links of the scheme ostrel://: an add-contact link reaches the page as
// the event "deep_link_contact" while an identity is unlocked; otherwise it
// waits in the pending queue until an identity is created or unlocked.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "src/ipc/app_handle.h"

namespace ostrel::app {

inline constexpr std::string_view kDeepLinkEvent = "deep_link_contact";
// Shared state key of the queue (no command names it).
inline constexpr std::string_view kPendingDeepLinkKey = "pendingDeepLink";

// Links received while no identity was unlocked, oldest first. The queue has
// no size limit and lives in memory only.
class PendingDeepLink {
 public:
  // Whether an identity is unlocked; the identity service installs its check
  // at set-up. Until then every link is queued.
  void set_unlocked_check(std::function<bool()> check);
  bool identity_unlocked() const;

  void push(std::string link);
  // Takes every link out, oldest first, and hands each to `emit` while the
  // queue stays locked (a link arriving meanwhile waits for the next drain).
  void drain(const std::function<void(const std::string&)>& emit);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> links_;
  std::function<bool()> unlocked_;
};

// "ostrel://add-friend/<rest>" becomes "ostrel://<rest>"; any other link is
// returned unchanged.
std::string rewrite_deep_link(std::string_view link);

// Emits the (rewritten) link at once when an identity is unlocked, else
// queues it. Does nothing when set-up registered no queue.
void handle_deep_link(ipc::AppHandle& app, std::string_view link);

// Emits every queued link, oldest first, and empties the queue. The identity
// commands call it after a successful create or unlock.
void deliver_pending_deep_links(ipc::AppHandle& app);

// A second launch's command line (program path first): focuses the window
// "main" and hands the first argument longer than 8 bytes that begins with
// "ostrel://" to handle_deep_link. The working folder is not used.
void on_second_instance(ipc::AppHandle& app, const std::vector<std::string>& args, std::string_view cwd);

// The first argument that begins with "ostrel://" (the first launch's own
// command line, program name excluded), or none.
std::optional<std::string> find_deep_link_argument(const std::vector<std::string>& args);

}  // namespace ostrel::app
