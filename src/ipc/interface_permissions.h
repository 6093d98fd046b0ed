// The permission set of the page: which of the shell's own facility commands
// ("plugin:<facility>|<command>") a window may run. Fixed when the program is
// built; the application's named commands are not subject to it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ostrel::ipc {

class InterfacePermissionSet {
 public:
  // The set granted to the window "main" for pages the shell serves itself.
  static const InterfacePermissionSet& standard();

  // Whether `key` may run for a page of window `label`; only local pages
  // (served by the shell itself) are ever granted anything.
  bool allows(std::string_view key, std::string_view window_label, bool local_origin) const;

  // The opener's scope: only mailto:, tel:, http:// and https:// addresses.
  bool opener_allows_url(std::string_view url) const;

  std::size_t size() const { return keys_.size(); }

 private:
  InterfacePermissionSet(std::vector<std::string> window_patterns, std::vector<std::string> keys,
                         std::vector<std::string> opener_scope);

  std::vector<std::string> window_patterns_;
  std::unordered_set<std::string> keys_;
  std::vector<std::string> opener_scope_;
};

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view key);

// Glob match of a window label: '*' any run, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace ostrel::ipc
