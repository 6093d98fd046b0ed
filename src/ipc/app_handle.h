// The application handle: what commands and the shell's own code reach of the
// running application (shared state, events to the page, the main window and
// the application data folder). It lives as long as the process.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ipc/app_state.h"
#include "src/ipc/event_hub.h"

namespace ostrel::ipc {

// A native message or question dialog: a message has one button (`labels`
// holds its label), a question two (yes, then no).
struct DialogRequest {
  std::string kind = "info";  // "info", "warning" or "error"
  std::string title;
  std::string message;
  bool question = false;
  std::vector<std::string> labels;
};

// The window "main", when the program runs with one. Safe to call from any
// thread; the window does the work on its own thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void focus() = 0;
  virtual void set_title(const std::string& title) = 0;
  // Shows the dialog over the window and calls `done` once with whether the
  // yes (or only) button was chosen; closing the dialog counts as no.
  virtual void show_dialog(DialogRequest request, std::function<void(bool)> done) = 0;
};

class AppHandle {
 public:
  AppHandle(AppState& state, EventHub& events) : state_(state), events_(events) {}
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  AppState& state() { return state_; }
  EventHub& events() { return events_; }

  // Sends an event to every page; false when no page received it.
  bool emit(std::string_view event, const nlohmann::ordered_json& payload) {
    return events_.emit(event, payload) > 0;
  }

  // The window "main", or null when running headless. Set once before the
  // bridge serves the page; the window outlives every command.
  WindowControl* main_window() const { return window_.load(); }
  void set_main_window(WindowControl* window) { window_.store(window); }

  // The application data folder (never a profile's folder or the override).
  const std::optional<std::filesystem::path>& app_data_dir() const { return app_data_dir_; }
  void set_app_data_dir(std::filesystem::path dir) { app_data_dir_ = std::move(dir); }

 private:
  AppState& state_;
  EventHub& events_;
  std::atomic<WindowControl*> window_{nullptr};
  std::optional<std::filesystem::path> app_data_dir_;
};

}  // namespace ostrel::ipc
