// Datagrams from anyone, fed to a listening demultiplexer: the first byte
// picks the sender's port (low bits) and whether the rest is the datagram
// itself or a mask laid over a real client Initial (high bit), so the
// mutations reach past header parsing. Checks that nothing crashes and that
// state stays within its bounds.
#include <cstdlib>
#include <memory>
#include <vector>

#include "netstack/transport/quic/quic_demux.h"

using namespace netstack;
using namespace netstack::quic;

namespace {

struct Fixture {
  Config config;
  std::shared_ptr<const TlsContext> tls;
  StaticSecret secret{};
  std::unique_ptr<Demux> demux;
  std::vector<std::unique_ptr<Connection>> conns;
  Timestamp now = 1'000'000'000;

  Fixture() {
    config.max_handshaking_connections = 4;
    config.max_connections = 8;
    tls = TlsContext::make(IdentityKey::generate()).value();
    demux = std::make_unique<Demux>(config, tls, secret);
    const UdpEndpoint any(boost::asio::ip::make_address("127.0.0.1"), 1);
    auto client = Connection::dial(config, TlsContext::make(IdentityKey::generate()).value(), secret, any, any,
                                   nullptr, now).value();
    client->flush([&](std::span<const std::uint8_t> d, const UdpEndpoint&) {
      if (initial.empty()) initial.assign(d.begin(), d.end());
    }, now);
  }
  std::vector<std::uint8_t> initial;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (size < 1) return 0;
  const UdpEndpoint local(boost::asio::ip::make_address("127.0.0.1"), 443);
  const UdpEndpoint remote(boost::asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(1000 + (data[0] & 0x7f)));
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  if (data[0] & 0x80) {
    datagram = f.initial;
    for (std::size_t i = 1; i < size && i - 1 < datagram.size(); ++i) datagram[i - 1] ^= data[i];
  }
  std::vector<std::uint8_t> reply;
  f.now += 1'000'000;
  auto routed = f.demux->route(datagram, local, remote, f.now, true, reply);
  if (routed.created) f.conns.push_back(std::move(routed.created));
  if (reply.size() > datagram.size()) std::abort();  // never answer with more than we got
  if (f.demux->handshaking_count() > f.config.max_handshaking_connections ||
      f.demux->connection_count() > f.config.max_connections) {
    std::abort();
  }
  // Let connections go now and then, as their handshakes would time out.
  if (f.conns.size() >= 4) {
    for (auto& c : f.conns) f.demux->remove(*c);
    f.conns.clear();
    if (f.demux->route_count() != 0) std::abort();
  }
  return 0;
}
