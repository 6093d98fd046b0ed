/*
 * Decides which facility commands a page may run and which addresses the opener may be given. A
 * table of facilities and commands is flattened once into a hash set of keys. allows() looks a key
 * up there and then matches the window label against glob patterns, and opener_allows_url() uses
 * the same matcher on addresses. Both work as allow lists, so what no entry or pattern matches is
 * refused.
 */
#include "src/ipc/interface_permissions.h"

#include <fmt/format.h>

namespace ostrel::ipc {
namespace {

struct FacilityGrant {
  const char* facility;
  std::vector<const char*> commands;
};

// The resolved default sets of the core facilities, deep-link, dialog,
// opener, process and updater.
const std::vector<FacilityGrant>& granted() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<FacilityGrant> grants = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
        "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
        "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "theme", "title"}},
  };
  return grants;
}

}  // namespace

// Moving the keys into a hash set drops duplicates, so size() counts distinct keys.
InterfacePermissionSet::InterfacePermissionSet(std::vector<std::string> window_patterns,
                                               std::vector<std::string> keys,
                                               std::vector<std::string> opener_scope)
    : window_patterns_(std::move(window_patterns)),
      keys_(keys.begin(), keys.end()),
      opener_scope_(std::move(opener_scope)) {}

const InterfacePermissionSet& InterfacePermissionSet::standard() {
  // A function static is initialised once, even if several threads arrive here first.
  static const InterfacePermissionSet set = [] {
    std::vector<std::string> keys;
    for (const auto& g : granted()) {
      for (const char* c : g.commands) {
        // Facility "opener" with command "open_url" gives "plugin:opener|open_url". The lookup in
        // allows() is exact, so callers must use this spelling, case included.
        keys.push_back(fmt::format("plugin:{}|{}", g.facility, c));
      }
    }
    return InterfacePermissionSet({"main"}, std::move(keys), {"mailto:*", "tel:*", "http://*", "https://*"});
  }();
  return set;
}

bool InterfacePermissionSet::allows(std::string_view key, std::string_view window_label, bool local_origin) const {
  // The origin is tested first, so a page from elsewhere is refused whatever its key or label.
  if (!local_origin || keys_.find(std::string(key)) == keys_.end()) {
    return false;
  }
  for (const auto& p : window_patterns_) {
    if (glob_match(p, window_label)) {
      return true;
    }
  }
  return false;
}

bool InterfacePermissionSet::opener_allows_url(std::string_view url) const {
  for (const auto& p : opener_scope_) {
    if (glob_match(p, url)) {
      return true;
    }
  }
  return false;
}

std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // The latest star takes one more character and matching resumes just after it. With "a*bc"
      // on "abbc", the star first takes nothing, 'c' fails against the second 'b', then the star
      // takes the first 'b' and the rest fits.
      p = star + 1;
      t = ++mark;
    } else {
      // No star has been passed, so there is nothing to fall back to.
      return false;
    }
  }
  // Stars left over match an empty run, so "mailto:*" accepts "mailto:" alone. Any other leftover
  // fails, as "main?" does on "main".
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace ostrel::ipc
