// What a media file is, read from its bytes: the kind it is drawn as
// ("image", "video" or "audio") and its MIME type. Containers that carry
// either sound or pictures (MP4, WebM, Matroska, Ogg) are read as far as
// their track list: one picture track makes a video, sound tracks alone an
// audio file. Anything else, or a file cut before its tracks, is unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ostrel::services {

struct MediaFileType {
  std::string_view kind;
  std::string_view mime;

  friend bool operator==(const MediaFileType&, const MediaFileType&) = default;
};

// Reads at most the whole span; never more than a bounded number of boxes
// or elements.
std::optional<MediaFileType> media_file_type(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::services
