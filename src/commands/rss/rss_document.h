// RSS 2.0 documents of public posts: the channel lines, one seven-line item
// per post, exact spacing, line feeds between lines and none after the last.
// Characters XML 1.0 does not allow (and bytes that are not UTF-8) are dropped
// from every text before it is escaped, so any post renders as well-formed XML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/repositories/posts_repo.h"

namespace ostrel::commands {

struct RssChannel {
  std::string title;
  std::string base_url;
  std::string description;
};

// "&", "<", ">", '"' and "'" as entities, after dropping what XML 1.0 forbids.
std::string xml_escape(std::string_view text);
// "Thu, 01 Jan 1970 00:00:00 GMT"; empty outside the years -262144 to 262143.
std::string rss_date(std::int64_t unix_seconds);
// The longest prefix of at most `max_bytes` that ends on a whole character.
std::string_view cut_on_character(std::string_view text, std::size_t max_bytes);
// The item title: "{content_type} post" without text, else the first line,
// past 100 bytes cut to whole characters and followed by "...".
std::string rss_item_title(const db::PostRecord& post);
std::string render_rss_item(const db::PostRecord& post, std::string_view base_url, std::string_view peer_id);
// `built_at` is the lastBuildDate (Unix seconds).
std::string render_rss_document(const RssChannel& channel, const std::vector<db::PostRecord>& posts,
                                std::string_view peer_id, std::int64_t built_at);

}  // namespace ostrel::commands
