// The window's bridge end to end: a page served from the embedded-asset
// scheme calls commands through the script message handler and receives an
// event. Needs a display; run under xvfb-run (the window_smoke test).
#include <gtest/gtest.h>

#ifdef OSTREL_HAVE_WEBKIT

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "src/app/app_config.h"
#include "src/app/startup.h"
#include "src/commands/system/system_commands.h"
#include "src/ipc/shell_facilities.h"
#include "src/platform/gtk_shell.h"

namespace ostrel::platform {
namespace {

namespace asio = boost::asio;
using namespace ostrel::ipc;

// The array ends with the literal's terminating zero, which is why the asset's size is given as
// sizeof kPage - 1.
const unsigned char kPage[] = R"(<!doctype html><html><head><script type="module" src="/page.js"></script></head><body></body></html>)";

// A window whose page runs `script` with the shell's facilities and the
// commands `add` registers; the page ends by calling "report", whose
// arguments run() answers (null when the page never reported in 60 s).
class WindowPage {
 public:
  // Commands get an io_context running on a thread of its own, since the GTK loop occupies the
  // test's thread. The work guard keeps ioc_.run() from returning while no command has been posted
  // yet.
  WindowPage(std::string_view script, const std::function<void(CommandTable&)>& add)
      : assets_({Asset{"/index.html", {kPage, sizeof kPage - 1}},
                 Asset{"/page.js", {reinterpret_cast<const unsigned char*>(script.data()), script.size()}}}),
        work_(asio::make_work_guard(ioc_)),
        runner_([this] { ioc_.run(); }),
        app_(state_, events_),
        commands_(table_, app_, ioc_.get_executor()),
        facilities_(facility_table_, app_, ioc_.get_executor()),
        bridge_(commands_, facilities_, InterfacePermissionSet::standard()),
        config_(app::build_app_context()),
        shell_(config_, bridge_, assets_) {
    // The tables are filled after the dispatchers were built on them, but before run() starts the
    // loop in which the page makes its calls.
    register_shell_facilities(facility_table_);
    add(table_);
    // Ends the test page's run: it keeps the arguments and quits the loop, which lets run()
    // return.
    table_.add_sync("report", ErrorForm::Never, [this](Call& call) -> CommandResult {
      report_ = std::get<Json>(call.body());
      shell_.quit();
      return Json(nullptr);
    });
  }
  // The thread must be joined here, before any member goes. The members declared after runner_ are
  // destroyed before it, so a handler still running could use a dead one, and destroying a thread
  // that is still joinable terminates the program.
  ~WindowPage() {
    work_.reset();
    ioc_.stop();
    runner_.join();
  }

  Json run() {
    app::StartupContext context;
    context.data_dir = std::filesystem::temp_directory_path() / fmt::format("ostrel-gtk-{}", ::getpid());
    std::filesystem::create_directories(context.data_dir);
    // Stops a page that never reports, leaving report_ null. The plus sign turns the lambda into
    // the plain function pointer GLib takes; it can therefore capture nothing, and the shell
    // travels as the data pointer.
    g_timeout_add_seconds(60, +[](gpointer s) -> gboolean { static_cast<GtkShell*>(s)->quit(); return G_SOURCE_REMOVE; },
                          &shell_);
    // Blocks until quit() is called, either by the "report" command or by the timer.
    shell_.run_event_loop(context);
    std::filesystem::remove_all(context.data_dir);
    return report_;
  }

 private:
  // Members are built in this order, whatever the initializer list says. Each must come after
  // those it is built from: the guard and the thread after ioc_, the dispatchers after the tables
  // and app_, the bridge after the dispatchers, and the shell last of these.
  AssetTable assets_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  AppState state_;
  EventHub events_;
  AppHandle app_;
  CommandTable table_, facility_table_;
  Dispatcher commands_, facilities_;
  Bridge bridge_;
  app::AppConfig config_;
  GtkShell shell_;
  Json report_;
};

// Has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must be the
// test itself. Setting OSTREL_REQUIRE_DISPLAY turns the skip into a failure, so a run meant to
// have a display cannot pass by skipping.
#define REQUIRE_DISPLAY()                                                           \
  if (!GtkShell::display_available()) {                                             \
    if (std::getenv("OSTREL_REQUIRE_DISPLAY")) FAIL() << "no display";              \
    GTEST_SKIP() << "no display";                                                   \
  }

// Calls "probe", then answers what it got back, what an unknown command and
// a refused facility command gave, and the event the backend pushed.
constexpr std::string_view kProbeScript = R"(
const post = (cmd, args) => window.webkit.messageHandlers.ostrel.postMessage(JSON.stringify({ cmd, args }));
let eventPayload = null;
window.__ostrelDispatch = (event, payload) => { if (event === 'deep_link_contact') eventPayload = payload; };
(async () => {
  const probe = JSON.parse(await post('probe', { n: 41 }));
  const unknown = JSON.parse(await post('nope', {}));
  const refused = JSON.parse(await post('plugin:opener|open_path', { path: '/' }));
  while (eventPayload === null) await new Promise((r) => setTimeout(r, 10));
  await post('report', { probe, unknown, refused, event: eventPayload, origin: location.origin });
})();
)";

// The page sends 41 and gets 42 back, while the same command pushes the event. The event and the
// answer may arrive in either order, so the script sets its receiver before the first call and
// polls for the payload before it reports.
TEST(GtkShell, page_calls_commands_and_receives_events_through_the_window_bridge) {
  REQUIRE_DISPLAY();
  WindowPage page(kProbeScript, [&](CommandTable& table) {
    table.add_async("probe", ErrorForm::Object, [&](Call& call) -> asio::awaitable<CommandResult> {
      auto n = call.arg<std::int64_t>("n");
      if (!n) co_return n.error();
      call.app().emit("deep_link_contact", Json("ostrel://peer"));
      co_return Json(*n + 1);
    });
  });
  // The one window carries the compiled-in icon, pixel for pixel.
  GList* toplevels = gtk_window_list_toplevels();
  ASSERT_EQ(g_list_length(toplevels), 1u);
  GtkWindow* window = GTK_WINDOW(toplevels->data);
  // Frees the list alone; the windows in it are not owned by the list, so `window` stays valid.
  g_list_free(toplevels);
  EXPECT_STREQ(gtk_window_get_title(window), "Ostrel");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(icon), app::kWindowIconSide);
  ASSERT_EQ(gdk_pixbuf_get_height(icon), app::kWindowIconSide);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  // The comparison below runs over one flat range, so the rows must follow each other without
  // padding: four bytes for each pixel and nothing more. These checks are ASSERTs because going on
  // with another layout could read past the pixels.
  ASSERT_EQ(gdk_pixbuf_get_rowstride(icon), app::kWindowIconSide * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(icon);
  EXPECT_TRUE(std::equal(app::kDefaultWindowIcon.begin(), app::kDefaultWindowIcon.end(), pixels));

  const Json report = page.run();
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  EXPECT_EQ(report["probe"], (Json{{"ok", true}, {"value", 42}}));
  // A failed command still resolves the page's promise; the failure shows in "ok", with its text
  // in "value".
  EXPECT_EQ(report["unknown"], (Json{{"ok", false}, {"value", "Command nope not found"}}));
  EXPECT_EQ(report["refused"], (Json{{"ok", false}, {"value", "Command plugin:opener|open_path not allowed by ACL"}}));
  EXPECT_EQ(report["event"], "ostrel://peer");
  // Shows that the page was loaded from the embedded-asset scheme and not from a file or a web
  // server.
  EXPECT_EQ(report["origin"], "ostrel-ui://main");
}

// The window has no browser downloads: a backup the page exports is written
// by the program into the user's Downloads folder, and the page is told where.
constexpr std::string_view kSaveScript = R"(
const post = (cmd, args) => window.webkit.messageHandlers.ostrel.postMessage(JSON.stringify({ cmd, args }));
(async () => {
  const saved = JSON.parse(await post('save_to_downloads', { filename: 'ostrel-backup-Ann-2026-12-16.json', content: '{"version":1}' }));
  await post('report', { saved });
})();
)";

TEST(GtkShell, a_file_the_page_saves_lands_in_the_downloads_folder_it_names) {
  REQUIRE_DISPLAY();
  const auto home = std::filesystem::temp_directory_path() / fmt::format("ostrel-gtk-home-{}", ::getpid());
  std::filesystem::create_directories(home / ".config");
  {
    // The inner scope closes the stream, so the setting is on file before the page saves.
    std::ofstream dirs(home / ".config" / "user-dirs.dirs");
    dirs << "XDG_DOWNLOAD_DIR=\"$HOME/Saved Files\"\n";
  }
  // Copied before HOME changes, because setenv may invalidate what getenv returned.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  // Declared outside the scope below so that it outlives the WindowPage. That scope joins the
  // command thread before HOME is put back, as changing the environment while another thread reads
  // it is not allowed.
  Json report;
  {
    WindowPage page(kSaveScript, [](CommandTable& table) { commands::register_system_commands(table); });
    report = page.run();
  }
  ::setenv("HOME", old_home.c_str(), 1);

  const auto expected = home / "Saved Files" / "ostrel-backup-Ann-2026-12-16.json";
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  // The test made only the .config folder, so "Saved Files", with its space, was created by the
  // save. The answer is the full path of the file.
  EXPECT_EQ(report["saved"], (Json{{"ok", true}, {"value", expected.string()}}));
  std::ifstream in(expected);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, R"({"version":1})");
  std::filesystem::remove_all(home);
}

// A question shown over the window is a native dialog with the given title
// and button labels; pressing its yes button answers true, once.
TEST(GtkShell, question_dialog_answers_with_the_pressed_button) {
  REQUIRE_DISPLAY();
  AssetTable assets({});
  asio::io_context ioc;
  AppState state;
  EventHub events;
  AppHandle app(state, events);
  CommandTable table, facility_table;
  // Nothing runs `ioc` in this test: no page calls a command, and the dialog is driven by handling
  // GTK events by hand.
  Dispatcher commands(table, app, ioc.get_executor()), facilities(facility_table, app, ioc.get_executor());
  Bridge bridge(commands, facilities, InterfacePermissionSet::standard());
  const app::AppConfig config = app::build_app_context();
  GtkShell shell(config, bridge, assets);
  // Building the shell is enough to make it the app's main window.
  ASSERT_EQ(app.main_window(), &shell);

  // A list and not a single flag, so that a second answer would be noticed.
  std::vector<bool> answers;
  shell.show_dialog(DialogRequest{"info", "Update Available", "A new version of Ostrel is available!", true,
                                  {"Update", "Later"}},
                    [&](bool yes) { answers.push_back(yes); });
  GtkDialog* dialog = nullptr;
  // The dialog may appear only once events have been handled, and show_dialog hands nothing back
  // here, so it is looked for among the toplevel windows. The number of rounds is bounded so that
  // a missing dialog fails the test instead of hanging it.
  for (int i = 0; i < 1000 && dialog == nullptr; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data)) dialog = GTK_DIALOG(l->data);
    }
    g_list_free(toplevels);
  }
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Update Available");
  // Buttons are looked up by response and not by label, which proves that the first label of the
  // request, "Update", belongs to yes and the second to no.
  GtkWidget* no = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_NO);
  GtkWidget* yes = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_YES);
  ASSERT_NE(no, nullptr);
  ASSERT_NE(yes, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(no)), "Later");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "Update");
  gtk_button_clicked(GTK_BUTTON(yes));
  while (gtk_events_pending()) gtk_main_iteration();
  // Pending events were handled after the click, so an answer queued behind it, or a repeated one,
  // is counted too.
  EXPECT_EQ(answers, std::vector<bool>{true});
}

}  // namespace
}  // namespace ostrel::platform

#endif  // OSTREL_HAVE_WEBKIT
