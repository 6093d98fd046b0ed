// Which lines are written: directives "target=level" separated by commas.
// A directive covers its target and every target whose name begins with it;
// the longest covering directive decides; a target no directive covers is not
// written. A bare level ("warn") covers every target; a bare target enables
// all its levels; "off" silences a target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/logging/log.h"

namespace ostrel::logging {

// Target prefix of the application's own modules.
inline constexpr std::string_view kAppTarget = "ostrel_lib";
// Target prefix of the shell around the application: window, bridge
// transports, single-instance hand-over.
inline constexpr std::string_view kShellTarget = "ostrel_shell";

class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    int max_level = 0;   // 0 = off, else the most verbose Level let through
  };

  // Parses directives; nullopt when any directive is malformed or the text is
  // empty.
  static std::optional<LogFilter> parse(std::string_view text);
  // ostrel_lib=debug, ostrel_lib::p2p=debug, ostrel_lib::db=info,
  // ostrel_lib::services=debug, ostrel_lib::commands=debug, ostrel_shell=info,
  // libp2p=warn.
  static LogFilter default_filter();
  // From the value of OSTREL_LOG when it is set and parses, else the default.
  static LogFilter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (a quick reject).
  int max_level() const { return max_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  explicit LogFilter(std::vector<Directive> directives);

  std::vector<Directive> directives_;  // longest target first
  int max_level_ = 0;
};

}  // namespace ostrel::logging
