/*
 * Runs real mDNS nodes against each other over loopback and checks what they discover and forget.
 * Each test forks a child with its own network namespace, builds the nodes on one io_context
 * there, and drives them from a coroutine that sleeps briefly and polls for events. The scenario's
 * outcome comes back to the parent only as an exit code, so scenarios return a bool and do not use
 * the test macros. The nodes and variables live outside the coroutine, since it holds them by
 * reference.
 */
#include "netstack/discovery/mdns/mdns_behaviour.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace netstack::mdns {
namespace {

using namespace std::chrono_literals;

// Multicast must never leave this machine from a test: the scenario runs in
// a child process inside a fresh network namespace whose only interface is
// loopback with multicast switched on. Exit codes: 0 pass, 1 fail, 77 no
// namespace available (skip).
constexpr const char* kMulticastOn = "ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

// Pass multicast as false to begin with loopback up but without multicast, for a scenario that
// switches it on itself.
int in_private_network(const std::function<bool()>& scenario, bool multicast = true) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Creating a network namespace needs privileges that many machines withhold, so a failure here
    // is reported as a skip.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // Loopback starts out down in a new namespace.
    if (std::system("ip link set lo up") != 0) _exit(77);
    if (multicast && std::system(kMulticastOn) != 0) _exit(77);
    // _exit ends the child without running exit handlers or flushing buffers copied from the
    // parent, and keeps it from going on with the remaining tests.
    _exit(scenario() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so a crash in the scenario counts as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool contains(const std::vector<PeerAddress>& v, const PeerAddress& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// Polls `b` every 10 ms, at most `tries` times, until it reports `p` found.
awaitable<bool> finds(Behaviour& b, PeerAddress p, int tries) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(ex);
  // Tries are 10 ms apart, so 500 of them allow about 5 s and 1500 about 15 s.
  for (int i = 0; i < tries; ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(use_nothrow);
    // Several events can be queued at one tick, so they are drained until none is left. Those that
    // do not match are dropped, which makes this unsuitable where a later step needs them.
    while (auto e = b.poll()) {
      const auto* d = std::get_if<Discovered>(&*e);
      if (d && contains(d->peers, p)) co_return true;
    }
  }
  co_return false;
}

TEST(MdnsBehaviour, two_nodes_discover_each_other_and_forget_one_that_stops) {
  const int rc = in_private_network([] {
    boost::asio::io_context io;
    const PeerId a_id = PeerId::random(), b_id = PeerId::random();
    const Multiaddr a_addr = Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001").value();
    const Multiaddr b_addr = Multiaddr::from_string("/ip4/127.0.0.1/tcp/4002").value();
    Config config;
    config.ttl = 1s;  // quick expiry for the test
    auto a = Behaviour::create(io.get_executor(), a_id, config);
    auto b = Behaviour::create(io.get_executor(), b_id, config);
    // Returning false makes the child exit with 1, a failure and not a skip.
    if (!a || !b) return false;
    (*a)->on_new_listen_address(a_addr);
    (*b)->on_new_listen_address(b_addr);

    std::vector<PeerAddress> a_found, a_expired, b_found;
    bool ok = false;
    boost::asio::co_spawn(io, [&]() -> awaitable<void> {
      boost::asio::steady_timer t(io);
      // Appends to the lists over many ticks, because the two nodes need not find each other in
      // the same one.
      auto collect = [&] {
        while (auto e = (*a)->poll()) {
          if (auto* d = std::get_if<Discovered>(&*e)) a_found.insert(a_found.end(), d->peers.begin(), d->peers.end());
          if (auto* x = std::get_if<Expired>(&*e)) a_expired.insert(a_expired.end(), x->peers.begin(), x->peers.end());
        }
        // After b->reset() the result still has a value but the pointer inside it is null, so both
        // are tested before b is polled.
        while (b && *b) {
          auto e = (*b)->poll();
          if (!e) break;
          if (auto* d = std::get_if<Discovered>(&*e)) b_found.insert(b_found.end(), d->peers.begin(), d->peers.end());
        }
      };
      const PeerAddress a_sees{b_id, b_addr}, b_sees{a_id, a_addr};
      // Each of the two waiting loops is limited to about 5 s, which together fit in the 15 s
      // given to run_for.
      for (int i = 0; i < 500 && !(contains(a_found, a_sees) && contains(b_found, b_sees)); ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(use_nothrow);
        collect();
      }
      // Leaving early keeps ok false, so the scenario fails.
      if (!contains(a_found, a_sees) || !contains(b_found, b_sees)) co_return;
      if ((*a)->addresses_of_peer(b_id) != std::vector{b_addr}) co_return;
      // b stops answering; its announcement runs out.
      b->reset();
      for (int i = 0; i < 500 && !contains(a_expired, a_sees); ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(use_nothrow);
        collect();
      }
      ok = contains(a_expired, a_sees) && (*a)->discovered().empty();
      // Ends run_for as soon as the outcome is known; otherwise a, which is still running, could
      // hold the loop until its time limit.
      io.stop();
    }, boost::asio::detached);
    io.run_for(15s);
    return ok;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// b's first query goes out (and is answered by b itself) before b listens;
// a, which started earlier, still hears of b soon after, not a query
// interval later.
TEST(MdnsBehaviour, a_node_that_listens_after_its_first_query_is_found_by_an_earlier_one) {
  const int rc = in_private_network([] {
    boost::asio::io_context io;
    const PeerId b_id = PeerId::random();
    const Multiaddr a_addr = Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001").value();
    const Multiaddr b_addr = Multiaddr::from_string("/ip4/127.0.0.1/tcp/4002").value();
    auto a = Behaviour::create(io.get_executor(), PeerId::random());
    if (!a) return false;
    (*a)->on_new_listen_address(a_addr);
    // Empty until the coroutine creates the node. Reaching the node takes three steps: the
    // optional, the result, then the pointer.
    std::optional<Result<std::unique_ptr<Behaviour>>> b;
    bool ok = false;
    boost::asio::co_spawn(io, [&]() -> awaitable<void> {
      boost::asio::steady_timer t(io);
      // Gives a a head start, so that b does not exist yet when a begins.
      t.expires_after(200ms);
      co_await t.async_wait(use_nothrow);
      b = Behaviour::create(io.get_executor(), b_id);
      if (!*b) co_return;
      t.expires_after(200ms);  // b has queried and answered with no address
      co_await t.async_wait(use_nothrow);
      (**b)->on_new_listen_address(b_addr);
      const PeerAddress want{b_id, b_addr};
      ok = co_await finds(**a, want, 500);
      io.stop();
    }, boost::asio::detached);
    // The two 200 ms pauses and up to 5 s of polling fit well within this limit.
    io.run_for(10s);
    return ok;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST(MdnsBehaviour, a_socket_opens_when_an_interface_gains_multicast) {
  const int rc = in_private_network([] {
    boost::asio::io_context io;
    const PeerId b_id = PeerId::random();
    const Multiaddr b_addr = Multiaddr::from_string("/ip4/127.0.0.1/tcp/4002").value();
    auto a = Behaviour::create(io.get_executor(), PeerId::random());
    auto b = Behaviour::create(io.get_executor(), b_id);
    // Creation has to succeed even though no interface has multicast yet.
    if (!a || !b) return false;
    (*b)->on_new_listen_address(b_addr);
    bool ok = false;
    boost::asio::co_spawn(io, [&]() -> awaitable<void> {
      boost::asio::steady_timer t(io);
      t.expires_after(500ms);
      co_await t.async_wait(use_nothrow);
      if ((*a)->poll()) co_return;  // nothing can be found yet
      // The command runs in a child of this process and so inherits the private namespace, leaving
      // the machine's own loopback untouched.
      if (std::system(kMulticastOn) != 0) co_return;
      const PeerAddress want{b_id, b_addr};
      // About 15 s of polling spans more than one re-read, and with the first 500 ms it stays
      // below the 20 s limit.
      ok = co_await finds(**a, want, 1500);  // the interface list is re-read every 5 s
      io.stop();
    }, boost::asio::detached);
    io.run_for(20s);
    return ok;
  }, /*multicast=*/false);
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace netstack::mdns
