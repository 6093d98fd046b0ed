/*
 * Runs the application window: a GTK window holding a WebKit view whose pages come from the asset
 * table through a private URI scheme. Page requests enter through on_message, go to the bridge and
 * return through a resolver, while events travel the other way as scripts evaluated in the view.
 * GTK and WebKit must be used on the main thread, so calls that may come from other threads pass
 * through on_main. The constructor makes the window, and run_event_loop then creates the view and
 * blocks until the loop is told to quit.
 */
#include "src/platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "src/app/fatal_error.h"
#include "src/app/startup.h"
#include "src/crypto/secret_bytes.h"
#include "src/ipc/json_text.h"
#include "src/ipc/request_json.h"
#include "src/logging/log.h"
#include "src/platform/termination_signals.h"

namespace ostrel::platform {
namespace {

constexpr const char* kTarget = "ostrel_lib::platform::gtk_shell";
constexpr const char* kHandlerName = "ostrel";

// Runs `fn` on the main thread (at once when called there).
void on_main(std::function<void()> fn) {
  // GLib carries a bare pointer, so the function moves to the heap; the destroy callback frees it
  // once the source is done.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run is enough; a source that is kept would call the function again and again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The "://" is part of the comparison, so a longer scheme that merely begins with the same letters
// does not match. A view without an address counts as foreign.
bool is_page_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(fmt::format("{}://", kPageScheme));
}

}  // namespace

// The config, bridge and asset table are borrowed and must outlive the shell. view is null until
// create_view and again once the event loop has ended, so code that runs scripts tests it first.
struct GtkShell::Impl {
  const app::AppConfig& config;
  ipc::Bridge& bridge;
  const ipc::AssetTable& assets;
  std::string csp;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t event_sub = 0;
  std::atomic<bool> quitting{false};

  Impl(const app::AppConfig& c, ipc::Bridge& b, const ipc::AssetTable& a)
      : config(c), bridge(b), assets(a), csp(ipc::content_security_policy(a)) {}

  // Serves "ostrel-ui://main/<path>" from the asset table.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const ipc::Asset* asset = self->assets.resolve(path ? path : "/");
    if (asset == nullptr) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The stream reads the asset's bytes in place, without a copy or a free function, so they must
    // stay valid until WebKit has read them.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(ipc::mime_type_for(asset->path)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    // WebKit takes its own references to what it still needs, so the two made here are dropped
    // right after.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // One request of the page: {"cmd","args"} as JSON text; answered with
  // {"ok","value"} as JSON text through the reply.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only pages the shell serves itself count as local.
    const bool local = is_page_uri(webkit_web_view_get_uri(self->view));
    char* text = jsc_value_to_string(value);
    auto parsed = ipc::parse_bounded_json(text ? text : "");
    ipc::Json& msg = parsed.value;
    const bool too_deep = parsed.too_deep;
    if (text) crypto::wipe(text, std::strlen(text));  // it may hold a passphrase
    g_free(text);

    JSCContext* ctx = jsc_value_get_context(value);
    // The answer may come after this handler has returned, so the context and the reply are held
    // until then. The resolver drops both references, so it must be called exactly once: without a
    // call they leak, and a second call would release them twice.
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    ipc::Resolver resolve = [ctx, reply](ipc::Reply r) {
      // The JSON text is built on whichever thread resolves; the JavaScript value has to be made
      // on the main thread.
      std::string answer =
          fmt::format(R"({{"ok":{},"value":{}}})", r.ok ? "true" : "false", ipc::to_json_text(r.value));
      on_main([ctx, reply, answer = std::move(answer)] {
        JSCValue* v = jsc_value_new_string(ctx, answer.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    };
    // A malformed request is still answered, otherwise the page would wait forever for its reply.
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      resolve(ipc::Reply::rejection(ipc::Json("Malformed command request")));
      return TRUE;
    }
    // Excessive depth is decided first, so such a request never reaches the bridge with its
    // arguments. Missing args become an empty object, and the record of repeated keys travels
    // along with args that are present.
    ipc::RequestBody body =
        too_deep ? ipc::RequestBody(ipc::too_deep_body())
        : msg.contains("args")
            ? ipc::RequestBody(ipc::ParsedBody{std::move(msg["args"]), std::move(parsed.repeated)})
            : ipc::RequestBody(ipc::Json::object());
    // args may have been moved out of msg by now, but cmd is untouched and can still be read.
    self->bridge.handle(msg["cmd"].get<std::string>(), std::move(body), ipc::Caller{"main", local},
                        std::move(resolve));
    return TRUE;
  }

  // The page never leaves the shell's own origin; other links open through
  // the opener, never inside the window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
      if (!is_page_uri(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // FALSE leaves the decision to WebKit's default handling, which covers the shell's own pages
    // and the other decision types.
    return FALSE;
  }

  // The order matters: the scheme is registered before the view loads an address that uses it, and
  // the event subscription is in place before the page starts. The window must exist already,
  // since the view is added to it.
  void create_view(const std::filesystem::path& data_dir) {
    const std::string base = (data_dir / "webview").string();
    const std::string cache = (data_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    // The part after "::" selects the handler and must equal kHandlerName, or page requests would
    // not arrive here.
    g_signal_connect(ucm, "script-message-with-reply-received::ostrel", G_CALLBACK(on_message), this);

    // Both properties can be set only at construction, hence g_object_new instead of setters
    // afterwards.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                        nullptr));
    g_object_unref(ucm);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    event_sub = bridge.app().events().subscribe([this](std::string_view event, const std::string& payload) {
      // An event "tick" with payload {"n":1} becomes a call with the arguments "tick",{"n":1}. The
      // payload is inserted as it is, so it must already be JSON text. The && makes the script do
      // nothing while the page has not yet defined its dispatch function.
      std::string script = fmt::format("window.__ostrelDispatch&&window.__ostrelDispatch({},{});",
                                       ipc::to_json_text(ipc::Json(event)), payload);
      on_main([this, script = std::move(script)] {
        // Tested when the task runs, not when it is queued, as the view may be gone by then.
        if (view) webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      });
    });
    const std::string url = fmt::format("{}://main/{}", kPageScheme, config.window.url);
    webkit_web_view_load_uri(view, url.c_str());
  }
};

namespace {

// The 16 x 16 RGBA icon of the configuration; nothing when it has another size.
void set_default_icon(GtkWindow* window, std::span<const std::uint8_t> rgba) {
  constexpr int side = app::kWindowIconSide;
  // With a side of 16 this asks for 1024 bytes, in rows of 64; a shorter buffer would be read past
  // its end.
  if (rgba.size() != static_cast<std::size_t>(side * side * 4)) return;
  // The bytes are borrowed, not copied, so the configuration's icon must outlive the pixbuf made
  // from them.
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

}  // namespace

// Unlike gtk_init, this returns false without a display instead of ending the process.
bool GtkShell::display_available() { return gtk_init_check(nullptr, nullptr); }

GtkShell::GtkShell(const app::AppConfig& config, ipc::Bridge& bridge, const ipc::AssetTable& assets)
    : impl_(new Impl(config, bridge, assets)) {
  if (!gtk_init_check(nullptr, nullptr)) {
    // A constructor that throws gets no destructor call, so the Impl is freed by hand.
    delete impl_;
    throw app::FatalError("Failed to open the window: no display could be opened");
  }
  const auto& w = config.window;
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl_->window), std::string(w.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), static_cast<int>(w.width), static_cast<int>(w.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(w.min_width);
  hints.min_height = static_cast<int>(w.min_height);
  // Only the flagged minimum size is taken from hints; its other fields are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(impl_->window), w.resizable);
  if (w.center) gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER);
  set_default_icon(GTK_WINDOW(impl_->window), config.default_window_icon);
  // Closing the window ends the program.
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  // Done last, so the application sees this window only once it is fully set up.
  bridge.app().set_main_window(this);
}

GtkShell::~GtkShell() {
  // The application lets go of the window first, and the event handler, which holds a pointer to
  // the Impl, is removed before the Impl is deleted. An event_sub of 0 means that the view was
  // never created.
  impl_->bridge.app().set_main_window(nullptr);
  if (impl_->event_sub) impl_->bridge.app().events().unsubscribe(impl_->event_sub);
  delete impl_;
}

int GtkShell::run_event_loop(app::StartupContext& context) {
  impl_->create_view(context.data_dir);
  gtk_widget_show_all(impl_->window);
  if (impl_->config.window.focus) gtk_window_present(GTK_WINDOW(impl_->window));
  // SIGINT and SIGTERM stay blocked on every thread; one waits for them.
  std::thread([this] {
    const int signal = wait_for_termination_signal();
    if (signal == kStopRequested) {
      OSTREL_INFO(kTarget, "Stopping on request");
    } else {
      OSTREL_INFO(kTarget, "Received signal {}, shutting down", signal);
    }
    // This runs on the waiting thread; quit passes the actual call on to the main thread.
    quit();
  }).detach();
  gtk_main();
  // The view may have been destroyed together with the window, so clearing the pointer turns later
  // scripts into no-ops.
  impl_->view = nullptr;
  return 0;
}

void GtkShell::focus() {
  on_main([this] {
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
  });
}

void GtkShell::set_title(const std::string& title) {
  // The title is captured by value, since the task may run after the caller's string is gone.
  on_main([this, title] {
    if (impl_->window) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
  });
}

void GtkShell::show_dialog(ipc::DialogRequest request, std::function<void(bool)> done) {
  on_main([this, request = std::move(request), done = std::move(done)]() mutable {
    // Later lines override earlier ones: a question of kind "error" shows the question icon.
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (request.kind == "warning") type = GTK_MESSAGE_WARNING;
    if (request.kind == "error") type = GTK_MESSAGE_ERROR;
    if (request.question) type = GTK_MESSAGE_QUESTION;
    // The message goes through "%s" so that a percent sign in it is not read as a format
    // directive.
    GtkWidget* dialog = gtk_message_dialog_new(impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    if (request.question) {
      // The first label is the accepting one: "Delete","Keep" puts Delete on yes and Keep on no,
      // and "Delete" alone leaves "No" for the other button.
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.labels.size() > 1 ? request.labels[1].c_str() : "No",
                            GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.labels.empty() ? "Yes" : request.labels[0].c_str(),
                            GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.labels.empty() ? "OK" : request.labels[0].c_str(),
                            GTK_RESPONSE_OK);
    }
    // The callback lives on the heap because the dialog outlasts this task; the signal's closure
    // frees it when the handler goes away.
    auto* answer = new std::function<void(bool)>(std::move(done));
    // Responses other than yes and OK count as a refusal, including the one sent when the dialog
    // is closed without a button.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_YES ||
                                                           response == GTK_RESPONSE_OK);
          // Answered once: later signals find an empty function.
          *static_cast<std::function<void(bool)>*>(data) = [](bool) {};
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    // The dialog is shown without waiting, so the answer arrives later through the callback.
    gtk_widget_show_all(dialog);
  });
}

void GtkShell::quit() {
  on_main([] {
    // Closing the window may already have ended the loop, and gtk_main_quit must not be called
    // when none is running.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::evaluate_script(std::string script) {
  on_main([this, script = std::move(script)] {
    if (impl_->view) {
      // The length of -1 means the script ends at its null byte. With no callback given, neither
      // its result nor a script error is reported back.
      webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

}  // namespace ostrel::platform
