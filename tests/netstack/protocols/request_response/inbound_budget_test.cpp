// The inbound budget: what it takes and gives back, and many peers flooding
// two protocols that share one budget never make the responder hold more.
#include "netstack/protocols/request_response/inbound_budget.h"

#include <gtest/gtest.h>

#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "tests/netstack/protocols/request_response/tcp_test_node.h"

namespace netstack::request_response {
namespace {

using namespace std::chrono_literals;

TEST(InboundBudget, takes_only_what_is_left_and_gets_it_back_from_holds) {
  auto budget = std::make_shared<InboundBudget>(100);
  {
    BudgetHold a(budget), b(budget);
    EXPECT_TRUE(a.take(60));
    EXPECT_FALSE(b.take(41));
    EXPECT_TRUE(b.take(40));
    EXPECT_FALSE(b.take(1));
    EXPECT_EQ(budget->in_use(), 100u);
    BudgetHold moved(std::move(a));
    EXPECT_EQ(moved.held(), 60u);
  }
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->peak(), 100u);
  BudgetHold unbounded(nullptr);
  EXPECT_TRUE(unbounded.take(1u << 30));
}

Config protocol_config(std::string protocol, std::shared_ptr<InboundBudget> budget = nullptr) {
  Config c;
  c.protocol = std::move(protocol);
  c.inbound_budget = std::move(budget);
  // Requests are held unanswered until the whole flood has arrived, which a
  // loaded machine may take longer than the default time-out to deliver.
  c.request_timeout = std::chrono::minutes(2);
  return c;
}

// A node with two request-response protocols; its pump sorts their events.
struct TwoProtocols : test::TcpNode {
  TwoProtocols(boost::asio::io_context& io, std::shared_ptr<InboundBudget> budget)
      : TcpNode(io), a(protocol_config("/flood/a/1", budget)), b(protocol_config("/flood/b/1", budget)) {
    swarm.add_behaviour(a);
    swarm.add_behaviour(b);
  }
  void drain() override {
    for (Behaviour* rr : {&a, &b}) {
      while (auto e = rr->poll()) {
        if (auto* r = std::get_if<RequestReceived>(&*e)) {
          held.push_back({rr, std::move(r->channel)});
          received_sizes.push_back(r->request.size());
        } else if (auto* f = std::get_if<InboundFailure>(&*e)) {
          inbound_failures.push_back(f->error);
        } else if (std::holds_alternative<ResponseReceived>(*e)) {
          ++responses;
        } else if (std::holds_alternative<OutboundFailure>(*e)) {
          ++outbound_failures;
        }
      }
    }
  }
  std::size_t ended() const { return responses + outbound_failures; }

  Behaviour a, b;
  std::vector<std::pair<Behaviour*, ResponseChannel>> held;
  std::vector<std::size_t> received_sizes;
  std::vector<ErrorCode> inbound_failures;
  std::size_t responses = 0, outbound_failures = 0;
};

TEST(InboundBudgetFlood, many_peers_on_two_protocols_never_exceed_the_shared_budget) {
  constexpr std::size_t kPeers = 8, kRequestsEach = 10, kRequestSize = 64 * 1024;
  constexpr std::size_t kCapacity = 512 * 1024;
  boost::asio::io_context io;
  auto budget = std::make_shared<InboundBudget>(kCapacity);
  TwoProtocols responder(io, budget);
  const Multiaddr addr = responder.listen();
  std::vector<std::unique_ptr<TwoProtocols>> peers;
  std::vector<Swarm*> swarms{&responder.swarm};
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<TwoProtocols>(io, nullptr));
    swarms.push_back(&peers.back()->swarm);
  }
  test::run_test(io, swarms, [&]() -> awaitable<void> {
    for (auto& p : peers) p->swarm.dial(addr).value();
    for (auto& p : peers) co_await p->wait_until([&] { return p->swarm.is_connected(responder.id()); });
    // Every peer floods both protocols; the responder answers nothing.
    for (auto& p : peers) {
      for (std::size_t i = 0; i < kRequestsEach; ++i) {
        p->a.send_request(responder.id(), Bytes(kRequestSize, 0xa5));
        p->b.send_request(responder.id(), Bytes(kRequestSize, 0x5a));
      }
    }
    const std::size_t total = kPeers * kRequestsEach * 2;
    // Each inbound stream ends up held or refused.
    co_await responder.wait_until(
        [&] { return responder.held.size() + responder.inbound_failures.size() == total; });
    EXPECT_LE(budget->peak(), kCapacity);
    EXPECT_FALSE(responder.held.empty());
    EXPECT_LT(responder.held.size(), total);
    // A held request is whole; one that did not fit was refused.
    for (auto size : responder.received_sizes) EXPECT_EQ(size, kRequestSize);
    for (const auto& e : responder.inbound_failures) EXPECT_EQ(e, make_error_code(Error::budget_exhausted));

    // Answering gives the budget back, and the responder serves again.
    for (auto& [rr, channel] : responder.held) EXPECT_TRUE(rr->send_response(std::move(channel), Bytes{1}));
    responder.held.clear();
    for (auto& p : peers) co_await p->wait_until([&] { return p->ended() == kRequestsEach * 2; });
    co_await responder.wait_until([&] { return budget->in_use() == 0; });
    peers[0]->a.send_request(responder.id(), Bytes(kRequestSize, 1));
    co_await responder.wait_until([&] { return responder.held.size() == 1; });
    EXPECT_TRUE(responder.a.send_response(std::move(responder.held[0].second), Bytes{2}));
    co_await peers[0]->wait_until([&] { return peers[0]->responses > 0 && peers[0]->ended() == kRequestsEach * 2 + 1; });
    EXPECT_LE(budget->peak(), kCapacity);
  }, 120s);
}

}  // namespace
}  // namespace netstack::request_response
