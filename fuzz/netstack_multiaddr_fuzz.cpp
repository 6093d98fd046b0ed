// Multiaddrs from hostile bytes and text: no crash, and what decodes
// re-encodes to the same bytes.
#include <cstdlib>

#include "netstack/core/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netstack;
  const BytesView in(data, size);
  if (auto a = Multiaddr::from_bytes(in)) {
    if (a->bytes() != Bytes(in.begin(), in.end())) std::abort();
    const std::string text = a->to_string();
    const bool opaque = !a->components().empty() && a->components().back().opaque;
    if (!opaque) {
      auto back = Multiaddr::from_string(text);
      if (!back || *back != *a) std::abort();
    }
  }
  (void)Multiaddr::from_string(as_chars(in));
  (void)PeerId::from_bytes(in);
  return 0;
}
