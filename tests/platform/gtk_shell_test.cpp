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
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "src/app/app_config.h"
#include "src/app/startup.h"
#include "src/ipc/shell_facilities.h"
#include "src/platform/gtk_shell.h"

namespace ostrel::platform {
namespace {

namespace asio = boost::asio;
using namespace ostrel::ipc;

const unsigned char kPage[] = R"(<!doctype html><html><head><script type="module" src="/page.js"></script></head><body></body></html>)";
// Calls "probe", then answers what it got back, what an unknown command and
// a refused facility command gave, and the event the backend pushed.
const unsigned char kScript[] = R"(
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

TEST(GtkShell, page_calls_commands_and_receives_events_through_the_window_bridge) {
  if (!GtkShell::display_available()) {
    if (std::getenv("OSTREL_REQUIRE_DISPLAY")) FAIL() << "no display";
    GTEST_SKIP() << "no display";
  }
  AssetTable assets({Asset{"/index.html", {kPage, sizeof kPage - 1}}, Asset{"/page.js", {kScript, sizeof kScript - 1}}});
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  AppState state;
  EventHub events;
  AppHandle app(state, events);
  CommandTable table, facility_table;
  register_shell_facilities(facility_table);
  Dispatcher commands(table, app, ioc.get_executor()), facilities(facility_table, app, ioc.get_executor());
  Bridge bridge(commands, facilities, InterfacePermissionSet::standard());

  const app::AppConfig config = app::build_app_context();
  GtkShell shell(config, bridge, assets);
  // The one window carries the compiled-in icon, pixel for pixel.
  GList* toplevels = gtk_window_list_toplevels();
  ASSERT_EQ(g_list_length(toplevels), 1u);
  GtkWindow* window = GTK_WINDOW(toplevels->data);
  g_list_free(toplevels);
  EXPECT_STREQ(gtk_window_get_title(window), "Ostrel");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(icon), app::kWindowIconSide);
  ASSERT_EQ(gdk_pixbuf_get_height(icon), app::kWindowIconSide);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  ASSERT_EQ(gdk_pixbuf_get_rowstride(icon), app::kWindowIconSide * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(icon);
  EXPECT_TRUE(std::equal(app::kDefaultWindowIcon.begin(), app::kDefaultWindowIcon.end(), pixels));
  Json report;
  table.add_async("probe", ErrorForm::Object, [&](Call& call) -> asio::awaitable<CommandResult> {
    auto n = call.arg<std::int64_t>("n");
    if (!n) co_return n.error();
    call.app().emit("deep_link_contact", Json("ostrel://peer"));
    co_return Json(*n + 1);
  });
  table.add_sync("report", ErrorForm::Never, [&](Call& call) -> CommandResult {
    report = std::get<Json>(call.body());
    shell.quit();
    return Json(nullptr);
  });

  app::StartupContext context;
  context.data_dir = std::filesystem::temp_directory_path() / fmt::format("ostrel-gtk-{}", ::getpid());
  std::filesystem::create_directories(context.data_dir);
  g_timeout_add_seconds(60, +[](gpointer s) -> gboolean { static_cast<GtkShell*>(s)->quit(); return G_SOURCE_REMOVE; },
                        &shell);
  shell.run_event_loop(context);
  work.reset();
  ioc.stop();
  runner.join();
  std::filesystem::remove_all(context.data_dir);

  ASSERT_FALSE(report.is_null()) << "the page never reported";
  EXPECT_EQ(report["probe"], (Json{{"ok", true}, {"value", 42}}));
  EXPECT_EQ(report["unknown"], (Json{{"ok", false}, {"value", "Command nope not found"}}));
  EXPECT_EQ(report["refused"], (Json{{"ok", false}, {"value", "Command plugin:opener|open_path not allowed by ACL"}}));
  EXPECT_EQ(report["event"], "ostrel://peer");
  EXPECT_EQ(report["origin"], "ostrel-ui://main");
}

// A question shown over the window is a native dialog with the given title
// and button labels; pressing its yes button answers true, once.
TEST(GtkShell, question_dialog_answers_with_the_pressed_button) {
  if (!GtkShell::display_available()) {
    if (std::getenv("OSTREL_REQUIRE_DISPLAY")) FAIL() << "no display";
    GTEST_SKIP() << "no display";
  }
  AssetTable assets({});
  asio::io_context ioc;
  AppState state;
  EventHub events;
  AppHandle app(state, events);
  CommandTable table, facility_table;
  Dispatcher commands(table, app, ioc.get_executor()), facilities(facility_table, app, ioc.get_executor());
  Bridge bridge(commands, facilities, InterfacePermissionSet::standard());
  const app::AppConfig config = app::build_app_context();
  GtkShell shell(config, bridge, assets);
  ASSERT_EQ(app.main_window(), &shell);

  std::vector<bool> answers;
  shell.show_dialog(DialogRequest{"info", "Update Available", "A new version of Ostrel is available!", true,
                                  {"Update", "Later"}},
                    [&](bool yes) { answers.push_back(yes); });
  GtkDialog* dialog = nullptr;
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
  GtkWidget* no = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_NO);
  GtkWidget* yes = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_YES);
  ASSERT_NE(no, nullptr);
  ASSERT_NE(yes, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(no)), "Later");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "Update");
  gtk_button_clicked(GTK_BUTTON(yes));
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_EQ(answers, std::vector<bool>{true});
}

}  // namespace
}  // namespace ostrel::platform

#endif  // OSTREL_HAVE_WEBKIT
