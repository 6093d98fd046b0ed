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
    // A unix path takes the rest of the text, so only a final one round-trips.
    bool inner_path = false;
    for (std::size_t i = 0; i + 1 < a->components().size(); ++i) {
      if (a->components()[i].code == static_cast<std::uint64_t>(Proto::unix_path)) inner_path = true;
    }
    // Short binary components can spell out longer than the text limit.
    const bool text_too_long = text.size() > kMaxMultiaddrTextSize;
    if (!opaque && !inner_path && !text_too_long) {
      auto back = Multiaddr::from_string(text);
      if (!back || *back != *a) std::abort();
    }
  }
  (void)Multiaddr::from_string(as_chars(in));
  (void)PeerId::from_bytes(in);
  return 0;
}
