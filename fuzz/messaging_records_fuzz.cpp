// Decodes arbitrary bytes as a messaging request, response and inner record;
// whatever decodes must encode and decode back to itself, and every refusal
// must describe itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/records/messaging_message_decoder.h"
#include "src/records/messaging_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::records;
  const std::span<const std::uint8_t> in(data, size);
  if (auto m = decode_messaging_message(in)) {
    auto back = decode_messaging_message(encode_messaging_message(*m));
    if (!back || !(*back == *m)) std::abort();
  } else if (m.error().describe().empty()) {
    std::abort();
  }
  if (auto r = decode_messaging_request(in)) {
    auto back = decode_messaging_request(encode_messaging_request(*r));
    if (!back || !(*back == *r)) std::abort();
  }
  if (auto r = decode_messaging_response(in)) {
    auto back = decode_messaging_response(encode_messaging_response(*r));
    if (!back || !(*back == *r)) std::abort();
    (void)debug_text(*r);
  }
  return 0;
}
