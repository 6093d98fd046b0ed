// The RSS commands: generate_rss_feed (the local user's public posts, with an
// optional RssFeedConfig), get_peer_rss_feed (another author's public posts
// held here) and get_rss_feed_url. Documents are returned as strings.
#pragma once

#include <cstdint>
#include <string>

#include "src/ipc/arg_reader.h"
#include "src/ipc/command_table.h"

namespace ostrel::commands {

// The optional argument of generate_rss_feed; every key required.
struct RssFeedConfig {
  std::string base_url;
  std::string title;
  std::string description;
  std::uint64_t max_items = 50;
};

void register_rss_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

namespace ostrel::ipc {
template <>
struct ArgReader<commands::RssFeedConfig> {
  static ArgError read(const Json& v, commands::RssFeedConfig& out);
};
}  // namespace ostrel::ipc
