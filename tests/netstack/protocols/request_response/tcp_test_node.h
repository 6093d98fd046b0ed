// A swarm on loopback TCP (Noise, yamux) for behaviour tests, with a helper
// that runs a test body and shuts the swarms down.
//
// How multi-node tests wait: for the event or state the next assertion is
// about (TcpNode::wait_until over the drained events, test::wait_until over
// swarm state), never for a fixed time. Nodes come up, connect and exchange
// identify in any order on a loaded machine, so a test that asserts on "the
// first event of a kind" must first wait until the event it means has come
// (say, the first probe error naming the server, not any probe error).
// run_test's limit is a safety net for a hang; lengthening it mends nothing.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "netstack/muxer/yamux/yamux_connection.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/tcp/tcp_transport.h"

// ASSERT_* cannot return from a coroutine: this records the failure and
// co_returns.
#define CO_REQUIRE(cond)                         \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << "required: " #cond;       \
      co_return;                                 \
    }                                            \
  } while (0)

namespace netstack::test {

inline std::shared_ptr<const UpgradeConfig> tcp_upgrade(const IdentityKey& key) {
  return std::make_shared<const UpgradeConfig>(UpgradeConfig{key, "/yamux/1.0.0", yamux::muxer_factory()});
}

struct TcpNode {
  explicit TcpNode(boost::asio::io_context& io, SwarmConfig config = {})
      : key(IdentityKey::generate()), swarm(io.get_executor(), key, config) {
    swarm.add_transport(std::make_unique<tcp::TcpTransport>(io.get_executor(), tcp_upgrade(key)));
  }
  virtual ~TcpNode() = default;
  PeerId id() const { return swarm.local_peer_id(); }
  // Listens on a loopback port; returns the address with /p2p/.
  Multiaddr listen() {
    swarm.listen_on(Multiaddr::from_string("/ip4/127.0.0.1/tcp/0").value()).value();
    return swarm.listen_addresses().front().with_peer_id(id());
  }

  // Moves the events of the node's behaviours into its own lists.
  virtual void drain() {}
  // Takes swarm events until `pred` holds, draining before each check.
  template <class Pred>
  awaitable<void> wait_until(Pred pred) {
    drain();
    while (!pred()) {
      co_await swarm.next_event();
      drain();
    }
  }

  IdentityKey key;
  Swarm swarm;
};

// The events of type T among `events` (variants), in order.
template <class T, class Event>
std::vector<T> events_of(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

// Runs `body` on `io`; then shuts the swarms down and stops `io`. Fails the test when the
// body does not finish within `limit` (a safety net, not a timing check).
inline void run_test(boost::asio::io_context& io, std::vector<Swarm*> swarms, std::function<awaitable<void>()> body,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await body();
        for (auto* s : swarms) co_await s->shutdown();
        finished = true;
        io.stop();  // event pumps still wait on their swarms
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::runtime_error("test body did not finish");
}

// Waits (polling) until `done()` holds.
inline awaitable<void> wait_until(std::function<bool()> done) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (!done()) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(use_nothrow);
  }
}

// Sleeps on the current executor.
inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

}  // namespace netstack::test
