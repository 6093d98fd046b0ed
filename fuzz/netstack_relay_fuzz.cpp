// Hop and stop messages from a relay or peer: whatever decodes re-encodes to
// bytes that decode to the same value; circuit addresses parse or are
// refused without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netstack/protocols/relay/relay_client.h"
#include "netstack/protocols/relay/relay_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netstack::relay;
  const netstack::BytesView input(data, size);
  if (auto hop = decode_hop(input)) {
    auto again = decode_hop(encode(*hop));
    if (!again || !(*again == *hop)) std::abort();
  }
  if (auto stop = decode_stop(input)) {
    auto again = decode_stop(encode(*stop));
    if (!again || !(*again == *stop)) std::abort();
  }
  if (auto addr = netstack::Multiaddr::from_bytes(input)) (void)parse_circuit_address(*addr);
  return 0;
}
