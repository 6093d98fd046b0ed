#include "netstack/transport/quic/quic_udp.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>

namespace netstack::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

struct Datagram {
  Bytes bytes;
  unsigned short from_port;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

// A bound loopback socket, with room for every datagram a test sends.
ip::udp::socket bound(boost::asio::io_context& io) {
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  s.non_blocking(true);
  s.set_option(boost::asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
  return s;
}

// Reads until `count` datagrams arrived (each poll waits at most 5 s).
std::vector<Datagram> receive(UdpBatchReceiver& r, int fd, std::size_t count) {
  std::vector<Datagram> got;
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    r.receive([&](std::span<const std::uint8_t> d, const UdpEndpoint& from) {
      got.push_back({Bytes(d.begin(), d.end()), from.port()});
    });
  }
  return got;
}

Bytes datagram(std::size_t size, std::uint8_t tag) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(tag + i * 7);
  return b;
}

// Every datagram arrives whole, once and in order, from the sender's port,
// whatever the mix of sizes, with and without segmentation offload on
// either side.
TEST(QuicUdpBatch, datagrams_arrive_whole_and_in_order) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one", {1200}},
      {"equal sizes", std::vector<std::size_t>(20, 1452)},
      {"equal then a shorter last", {1452, 1452, 1452, 300}},
      {"shorter in the middle", {1452, 200, 1452, 1452, 90}},
      {"growing sizes", {100, 200, 1200, 1452}},
      {"more datagrams than one batch holds", std::vector<std::size_t>(UdpBatchSender::kMaxDatagrams + 6, 200)},
      {"more bytes than one batch holds", std::vector<std::size_t>(50, 1452)},
  };
  for (bool offload : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (offload ? ", offload" : ", no offload"));
      boost::asio::io_context io;
      auto tx = bound(io);
      auto rx = bound(io);
      UdpBatchSender sender(tx.native_handle(), offload);
      UdpBatchReceiver receiver(rx.native_handle(), offload);
      std::vector<Datagram> sent;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        sent.push_back({datagram(c.sizes[i], static_cast<std::uint8_t>(i)), tx.local_endpoint().port()});
        sender.add(sent.back().bytes, rx.local_endpoint());
      }
      sender.flush();
      EXPECT_EQ(receive(receiver, rx.native_handle(), sent.size()), sent);
    }
  }
}

// Equal datagrams to one destination leave in one call; a second
// destination starts a new one, and each receiver gets only its own.
TEST(QuicUdpBatch, batches_by_destination) {
  for (bool offload : {true, false}) {
  SCOPED_TRACE(offload ? "offload" : "no offload");
  boost::asio::io_context io;
  auto tx = bound(io);
  auto a = bound(io);
  auto b = bound(io);
  UdpBatchSender sender(tx.native_handle(), offload);
  UdpBatchReceiver ra(a.native_handle()), rb(b.native_handle());
  std::vector<Datagram> to_a, to_b;
  for (std::uint8_t i = 0; i < 10; ++i) {
    to_a.push_back({datagram(1300, i), tx.local_endpoint().port()});
    sender.add(to_a.back().bytes, a.local_endpoint());
  }
  for (std::uint8_t i = 0; i < 3; ++i) {
    to_b.push_back({datagram(1300, static_cast<std::uint8_t>(100 + i)), tx.local_endpoint().port()});
    sender.add(to_b.back().bytes, b.local_endpoint());
  }
  sender.flush();
  EXPECT_EQ(receive(ra, a.native_handle(), to_a.size()), to_a);
  EXPECT_EQ(receive(rb, b.native_handle(), to_b.size()), to_b);
  // One call per destination, segmented or by sendmmsg (a kernel that
  // refuses segmentation costs one more call, once).
  EXPECT_EQ(sender.send_calls(), offload && !sender.gso() ? 3u : 2u);
  }
}

// A flush with nothing queued sends nothing; a datagram too large for a
// batch still goes, alone.
TEST(QuicUdpBatch, empty_flush_and_oversized_datagram) {
  boost::asio::io_context io;
  auto tx = bound(io);
  auto rx = bound(io);
  UdpBatchSender sender(tx.native_handle());
  UdpBatchReceiver receiver(rx.native_handle());
  sender.flush();
  EXPECT_EQ(sender.send_calls(), 0u);
  const std::vector<Datagram> sent = {{datagram(1000, 1), tx.local_endpoint().port()},
                                      {datagram(UdpBatchSender::kMaxBytes + 100, 2), tx.local_endpoint().port()}};
  for (const auto& d : sent) sender.add(d.bytes, rx.local_endpoint());
  sender.flush();
  EXPECT_EQ(receive(receiver, rx.native_handle(), sent.size()), sent);
}

}  // namespace
}  // namespace netstack::quic
