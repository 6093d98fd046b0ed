// Decodes arbitrary bytes as a board request and a board response; whatever
// decodes must encode to a message that decodes back to itself, and every
// refusal must describe itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/records/board_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::records;
  const std::span<const std::uint8_t> in(data, size);
  if (auto r = read_board_sync_request(in)) {
    auto back = read_board_sync_request(serialize_board_sync_request(*r));
    if (!back || !(*back == *r)) std::abort();
  } else if (r.error().message.empty() && r.error().kind == ostrel::codec::CborErrorKind::other) {
    std::abort();
  }
  if (auto r = read_board_sync_response(in)) {
    auto back = read_board_sync_response(serialize_board_sync_response(*r));
    if (!back || !(*back == *r)) std::abort();
  } else if (r.error().message.empty() && r.error().kind == ostrel::codec::CborErrorKind::other) {
    std::abort();
  }
  return 0;
}
