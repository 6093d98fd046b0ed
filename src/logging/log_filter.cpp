/*
 * Parses comma-separated directives and answers whether a line of a given level and target is
 * written. Parsing is all or nothing: one malformed part rejects the whole text, and the
 * environment lookup then falls back to the built-in set. The constructor removes duplicates and
 * sorts by target length, which lets the check stop at the first matching prefix. Levels are
 * compared as integers, where a larger limit lets more through.
 */
#include "src/logging/log_filter.h"

#include <algorithm>
#include <cctype>

namespace ostrel::logging {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "warn") return static_cast<int>(Level::Warn);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

LogFilter::LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest first, so the first match is the most specific; for one target
  // written twice the later directive wins (stable sort keeps it behind, so
  // drop the earlier copy).
  std::vector<Directive> unique;
  // Going backwards meets the last written copy first and keeps it: "a=warn,a=debug" leaves only
  // a=debug.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // Two different targets of equal length cannot both begin the same name, so their order does not
  // matter. An empty target sorts last and acts as the fallback.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  directives_ = std::move(unique);
  for (const auto& d : directives_) max_level_ = std::max(max_level_, d.max_level);
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    // "a=info," is accepted, while "", ",a=info" and "a=info,,b=warn" are rejected.
    if (part.empty()) {
      // Tolerate a trailing comma, nothing else.
      if (comma != std::string_view::npos || directives.empty()) return std::nullopt;
      break;
    }
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried before targets, so "info" alone sets a level for every target and
      // cannot name a target.
      if (auto level = parse_level(part)) {
        directives.push_back({"", *level});
      } else if (is_target(part)) {
        directives.push_back({std::string(part), static_cast<int>(Level::Trace)});
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = trim(part.substr(0, eq));
      const auto level = parse_level(trim(part.substr(eq + 1)));
      // "=debug" fails here because its target is empty; only a bare level covers every target.
      if (!is_target(target) || !level) return std::nullopt;
      directives.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return LogFilter(std::move(directives));
}

// The longer ostrel_lib::db entry beats ostrel_lib, so debug lines from the database target are
// held back while those of ostrel_lib::services pass.
LogFilter LogFilter::default_filter() {
  const int debug = static_cast<int>(Level::Debug);
  const int info = static_cast<int>(Level::Info);
  return LogFilter({
      {std::string(kAppTarget), debug},
      {"ostrel_lib::p2p", debug},
      {"ostrel_lib::db", info},
      {"ostrel_lib::services", debug},
      {"ostrel_lib::commands", debug},
      {std::string(kShellTarget), info},
      {"libp2p", static_cast<int>(Level::Warn)},
  });
}

LogFilter LogFilter::from_env_value(const char* value) {
  if (value != nullptr) {
    if (auto parsed = parse(value)) return std::move(*parsed);
  }
  return default_filter();
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  const int lvl = static_cast<int>(level);
  if (lvl > max_level_) return false;
  for (const auto& d : directives_) {
    // A plain text prefix that does not stop at "::", so ostrel_lib::db also covers
    // ostrel_lib::db_cache. A target shorter than the directive's cannot match.
    if (target.substr(0, d.target.size()) == d.target) return lvl <= d.max_level;
  }
  return false;
}

}  // namespace ostrel::logging
