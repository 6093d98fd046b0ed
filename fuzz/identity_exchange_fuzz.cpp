// Decodes arbitrary bytes as identity exchange records; a record that decodes
// must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/records/identity_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::records;
  const std::span<const std::uint8_t> in(data, size);
  if (auto req = decode_identity_request(in)) {
    std::vector<std::uint8_t> out;
    encode_identity_request(*req, out);
    auto back = decode_identity_request(out);
    if (!back || !(*back == *req)) std::abort();
  }
  if (auto resp = decode_identity_response(in)) {
    std::vector<std::uint8_t> out;
    encode_identity_response(*resp, out);
    auto back = decode_identity_response(out);
    if (!back || !(*back == *resp)) std::abort();
    (void)debug_text(*resp);
  }
  return 0;
}
