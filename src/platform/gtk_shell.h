// The desktop shell: a GTK 3 window "main" with one WebKitGTK web view that
// loads the embedded assets from the scheme "ostrel-ui" (a stable, secure
// origin; no open port). Commands arrive through the script message handler
// "ostrel" and are answered through its reply; events are pushed into the
// page by evaluating script. Built only when WebKitGTK is present.
//
// Threads: GTK runs on the main thread. set_title, focus and every event
// may come from any thread; they are carried over to the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "src/app/app_config.h"
#include "src/app/shell.h"
#include "src/ipc/asset_table.h"
#include "src/ipc/bridge.h"

namespace ostrel::platform {

// The page's origin.
inline constexpr std::string_view kPageScheme = "ostrel-ui";

class GtkShell : public app::Shell, public ipc::WindowControl {
 public:
  // Opens the display and creates the window "main" (its web view follows in
  // run_event_loop, once the data folder is known). `bridge` and `assets`
  // outlive the shell. Throws FatalError when the display cannot be opened.
  GtkShell(const app::AppConfig& config, ipc::Bridge& bridge, const ipc::AssetTable& assets);
  ~GtkShell() override;

  // Whether GTK can open the display at all (for tests that need one).
  static bool display_available();

  void set_main_window_title(const std::string& title) override { set_title(title); }
  // Creates the web view (its storage in <data folder>/webview), loads the
  // page shell and runs GTK until the window closes or SIGINT/SIGTERM.
  int run_event_loop(app::StartupContext& context) override;

  void focus() override;
  void set_title(const std::string& title) override;
  void show_dialog(ipc::DialogRequest request, std::function<void(bool)> done) override;
  // Ends the event loop; safe from any thread.
  void quit();
  // Runs `script` in the page; safe from any thread.
  void evaluate_script(std::string script);

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace ostrel::platform
