// Ending and restarting the program from inside: what the process facility
// (exit, restart) and the account switch ask for. A request ends the event
// loop cleanly; start-up then re-executes the program when a restart was
// asked for (src/platform/reexec.h).
//
// Registered in the shared state as "processControl". Thread safety: every
// member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace ostrel::app {

inline constexpr std::string_view kProcessControlKey = "processControl";
// Time left to the answer of the command that asked, before the stop begins.
inline constexpr std::chrono::milliseconds kStopGrace{300};

struct RestartPlan {
  // Start the new process on another profile: `profile` becomes its
  // OSTREL_PROFILE (none: the default data folder). Otherwise the
  // environment stays as it is.
  bool change_profile = false;
  std::optional<std::string> profile;
};

class ProcessControl {
 public:
  // `stop_event_loop` ends the shell's event loop (any thread); `ex` runs
  // the grace timer. `data_dir_overridden`: OSTREL_DATA_DIR chose the data
  // folder, so no other profile can be opened.
  ProcessControl(std::function<void()> stop_event_loop, boost::asio::any_io_executor ex, bool data_dir_overridden,
                 std::optional<std::string> profile);

  bool can_switch_profiles() const { return !data_dir_overridden_; }
  // The running profile (none: the default data folder).
  const std::optional<std::string>& profile() const { return profile_; }

  // Ends the program with `code` after the grace.
  void request_exit(int code);
  // Ends the program after the grace and starts it again by `plan`. A later
  // request replaces an earlier one.
  void request_restart(RestartPlan plan);

  // What was asked for, read after the event loop ended.
  std::optional<RestartPlan> restart_plan() const;
  int exit_code() const;
  bool stop_requested() const;

 private:
  void stop_after_grace();

  std::function<void()> stop_event_loop_;
  boost::asio::any_io_executor ex_;
  bool data_dir_overridden_;
  std::optional<std::string> profile_;
  mutable std::mutex mutex_;
  std::optional<RestartPlan> plan_;
  int exit_code_ = 0;
  bool stop_requested_ = false;
};

}  // namespace ostrel::app
