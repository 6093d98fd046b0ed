// AutoNAT requests and responses from peers: whatever decodes re-encodes to
// the same value, and the dial-back rule never yields more than the cap or
// an address off the observed IP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netstack/protocols/autonat/autonat_address.h"
#include "netstack/protocols/autonat/autonat_message.h"
#include "netstack/protocols/autonat/autonat_server_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netstack::autonat;
  const netstack::BytesView input(data, size);
  if (auto request = decode_request(input)) {
    auto again = decode_request(encode(*request));
    if (!again || !(*again == *request)) std::abort();
    static const auto observed = netstack::Multiaddr::from_string("/ip4/11.0.0.9/tcp/1").value();
    auto out = dial_back_addresses(request->peer, request->addresses, observed, 16);
    if (out.size() > 16) std::abort();
    for (const auto& a : out)
      if (ip_of(a) != ip_of(observed) || is_relayed(a) || a.peer_id() != request->peer) std::abort();
  }
  if (auto response = decode_response(input)) {
    auto again = decode_response(encode(*response));
    if (!again || !(*again == *response)) std::abort();
  }
  return 0;
}
