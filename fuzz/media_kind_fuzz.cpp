// Reads arbitrary bytes as a media file: the reading ends, and a kind it
// names is one that is drawn, with a MIME type of that kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/services/media_kind.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto type = ostrel::services::media_file_type(std::span<const std::uint8_t>(data, size));
  if (type) {
    if (type->kind != "image" && type->kind != "video" && type->kind != "audio") std::abort();
    if (!type->mime.starts_with(type->kind) || type->mime.substr(type->kind.size(), 1) != "/") std::abort();
  }
  return 0;
}
