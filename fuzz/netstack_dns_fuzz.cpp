// Multicast DNS datagrams from the link: decode, read the announcements,
// and write back what decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netstack/discovery/mdns/dns_packet.h"
#include "netstack/discovery/mdns/mdns_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netstack::mdns;
  static const netstack::PeerId local = netstack::PeerId::random();
  auto message = decode_message(netstack::BytesView(data, size));
  if (!message) return 0;
  (void)is_service_query(*message);
  (void)parse_announcements(*message, local);
  if (auto again = encode_message(*message)) {
    // Whatever we write must read back.
    if (!decode_message(*again)) std::abort();
  }
  return 0;
}
