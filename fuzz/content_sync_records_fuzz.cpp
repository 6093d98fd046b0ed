// Decodes arbitrary bytes as a content request and response; whatever
// decodes must encode and decode back to itself, and every refusal must say
// why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/records/content_sync_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::records;
  const std::span<const std::uint8_t> in(data, size);
  if (auto r = decode_content_request(in)) {
    auto back = decode_content_request(encode_content_request(*r));
    if (!back || !(*back == *r)) std::abort();
  } else if (r.error().message.empty()) {
    std::abort();
  }
  if (auto r = decode_content_response(in)) {
    auto back = decode_content_response(encode_content_response(*r));
    if (!back || !(*back == *r)) std::abort();
    (void)content_response_summary(*r);
  } else if (r.error().message.empty()) {
    std::abort();
  }
  return 0;
}
