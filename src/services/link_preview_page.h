// The preview values read from a downloaded HTML page: Open Graph properties
// with the title and description elements as fall-backs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::services {

// Decoded text handed to the HTML parser, at most.
inline constexpr std::size_t kPreviewTextLimit = 524'288;
// Body bytes kept from the download: the text limit plus room to finish a
// character cut at the limit.
inline constexpr std::size_t kPreviewBodyLimit = kPreviewTextLimit + 3;
// Start tags nested deeper than this are dropped before parsing.
inline constexpr std::size_t kPreviewMaxDepth = 512;

struct PreviewPageValues {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image;  // og:image as written, trimmed
  std::optional<std::string> site_name;
};

// `html` without the start tags (and their end tags) nested past `max_depth`
// elements; void elements, comments and raw-text elements are kept as they are.
std::string drop_deep_tags(std::string_view html, std::size_t max_depth = kPreviewMaxDepth);

// Decodes `body` as lossy UTF-8, keeps the first kPreviewTextLimit bytes of
// whole characters, drops deep tags and reads the preview values. Parses on
// the calling thread: call it on a thread with a large stack.
PreviewPageValues read_preview_page(std::string_view body);

}  // namespace ostrel::services
