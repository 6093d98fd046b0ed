/*
 * Scans a message's text once from left to right and collects the media hashes it names. Each
 * bracketed marker is split at its last colon, and the two halves are then filtered by hash form,
 * MIME type and repetition. A marker that fails a test is left out without an error.
 */
#include "src/services/message_attachments.h"

#include <algorithm>
#include <array>

#include "src/services/media_service.h"

namespace ostrel::services {
namespace {

constexpr std::string_view kOpen = "[media:";
constexpr std::array<std::string_view, 6> kShownTypes{"image/jpeg", "image/png",  "image/gif",
                                                      "image/webp", "video/mp4", "video/webm"};

}  // namespace

std::vector<std::string> message_attachment_hashes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (out.size() < kMaxAttachmentsPerMessage) {
    const std::size_t open = text.find(kOpen, from);
    if (open == std::string_view::npos) break;
    const std::size_t body = open + kOpen.size();
    const std::size_t close = text.find(']', body);
    if (close == std::string_view::npos) break;
    // The reference takes all it can: the type follows the last colon.
    const std::string_view inside = text.substr(body, close - body);
    // For "[media:ab:image/png]" the inside is "ab:image/png" and the colon is at 2, so the split
    // gives "ab" and "image/png".
    const std::size_t colon = inside.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == inside.size()) {
      // No marker ends at this "]": a later "[media:" before it leaves the same split.
      from = close + 1;
      continue;
    }
    const std::string_view ref = inside.substr(0, colon);
    const std::string_view mime = inside.substr(colon + 1);
    from = close + 1;
    if (!is_lowercase_media_hash(ref)) continue;
    if (std::find(kShownTypes.begin(), kShownTypes.end(), mime) == kShownTypes.end()) continue;
    // Repeats don't count towards the limit: one hash named five times still leaves room for three
    // others.
    if (std::find(out.begin(), out.end(), ref) != out.end()) continue;
    out.emplace_back(ref);
  }
  return out;
}

}  // namespace ostrel::services
