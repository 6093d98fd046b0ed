// The messaging protocol between two network services on loopback, each with
// the messaging service of its own installation: a message arrives, is
// announced without its content and acknowledged back to its sender; messages
// and edits written while the peer was away go out, in order, when it connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/p2p/swarm.h"
#include "tests/p2p/p2p_test_util.h"
#include "tests/services/messaging_fixture.h"

namespace ostrel::p2p {
namespace {

using services::test::Party;
using test::loopback_address;
using test::run_test;
namespace asio = boost::asio;

// Alice and Bob, contacts of each other with chat granted both ways.
struct Friends {
  Party alice = services::test::make_party("Alice");
  Party bob = services::test::make_party("Bob");
  Friends() { services::test::befriend(alice, bob); }

  // Runs `body` between the two on a context of its own.
  void run(asio::awaitable<void> (*body)(Party&, Party&)) {
    asio::io_context io;
    run_test(io, body(alice, bob));
  }
};

asio::awaitable<test::RunningService> start_as(Party& p) {
  auto keys = p.identity->get_keys().value();
  test::ServiceIdentity who{keypair_from_secret(keys.ed25519_seed()).value(), p.identity};
  // Named, not temporaries in the co_await: g++ 12 destroys those twice.
  std::function<void(NetworkService&)> prepare = [m = p.messaging](NetworkService& s) { s.set_messaging_service(m); };
  NetworkConfig config;
  auto running = co_await test::start_service_as(std::move(config), std::move(who), std::move(prepare));
  co_return running;
}

using test::shut_down;

std::size_t count_received(const test::RunningService& s, const std::string& from) {
  std::size_t n = 0;
  for (const auto& e : *s.events) {
    if (auto* m = std::get_if<events::MessageReceived>(&e); m && m->peer_id == from) {
      EXPECT_TRUE(m->payload.empty());  // no content in events
      ++n;
    }
  }
  return n;
}

asio::awaitable<void> deliver_resend_and_acknowledge(Party& alice, Party& bob) {
    auto a = co_await start_as(alice);
    auto b = co_await start_as(bob);
    const Multiaddr b_address = co_await loopback_address(b);
    std::vector<Multiaddr> addresses{b_address};
    auto dialled = co_await a.handle.dial_peer(b.peer, std::move(addresses));
    EXPECT_TRUE(dialled);

    // The connection sends the three, one after the other.
    for (int i = 0; i < 2000 && count_received(b, alice.peer_id) < 3; ++i)
      co_await test::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_received(b, alice.peer_id), 3u);
    auto seen = bob.messaging->get_messages(alice.peer_id, 50, std::nullopt).value();
    CO_ASSERT(seen.size() == 3u);
    EXPECT_EQ(seen[0].content, "one");
    EXPECT_EQ(seen[2].content, "three");

    // A new message goes straight out; every one is acknowledged.
    auto fresh = alice.messaging->send_message(bob.peer_id, "four", "text", std::nullopt).value();
    auto sent = co_await a.handle.send_message(b.peer, records::encode_request_for(fresh));
    EXPECT_TRUE(sent);
    auto acked = [&](const NetworkEvent& e) {
      auto* ack = std::get_if<events::MessageAckReceived>(&e);
      return ack && ack->message_id == fresh.message_id;
    };
    auto ack_event = co_await a.wait_event(acked);
    EXPECT_TRUE(ack_event);
    for (int i = 0; i < 500; ++i) {
      auto rows = alice.messaging->get_messages(bob.peer_id, 50, std::nullopt).value();
      if (std::all_of(rows.begin(), rows.end(), [](const auto& m) { return m.status == "delivered"; })) break;
      co_await test::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& m : alice.messaging->get_messages(bob.peer_id, 50, std::nullopt).value()) {
      EXPECT_EQ(m.status, "delivered") << m.content;
    }
    EXPECT_EQ(count_received(b, alice.peer_id), 4u);
    EXPECT_EQ(bob.messaging->get_messages(alice.peer_id, 50, std::nullopt).value().size(), 4u);
    co_await shut_down(a);
    co_await shut_down(b);
}

TEST(NetworkMessaging, delivers_acknowledges_and_resends_pending_messages_on_connection) {
  Friends f;
  auto& [alice, bob] = f;
  // Written while nothing runs: stored pending.
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(alice.messaging->send_message(bob.peer_id, text, "text", std::nullopt));
  }
  f.run(deliver_resend_and_acknowledge);
}

std::size_t count_acks(const test::RunningService& s) {
  std::size_t n = 0;
  for (const auto& e : *s.events) n += std::holds_alternative<events::MessageAckReceived>(e) ? 1 : 0;
  return n;
}

// Dials `to` and waits until `from` has announced the connection.
asio::awaitable<void> dial_until_announced(test::RunningService& from, test::RunningService& to) {
  const Multiaddr address = co_await loopback_address(to);
  std::vector<Multiaddr> addresses{address};
  auto dialled = co_await from.handle.dial_peer(to.peer, std::move(addresses));
  EXPECT_TRUE(dialled);
  auto connected = [](const NetworkEvent& e) { return std::holds_alternative<events::PeerConnected>(e); };
  auto up = co_await from.wait_event(connected);
  EXPECT_TRUE(up);
}

// Waits until every message of `from` to `to` is delivered.
asio::awaitable<void> wait_all_delivered(Party& from, const Party& to) {
  for (int i = 0; i < 2000; ++i) {
    auto rows = from.messaging->get_messages(to.peer_id, -1, std::nullopt).value();
    if (std::all_of(rows.begin(), rows.end(), [](const auto& m) { return m.status == "delivered"; })) co_return;
    co_await test::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "not every message was delivered";
}

asio::awaitable<void> acknowledge_a_burst(Party& alice, Party& bob) {
  auto a = co_await start_as(alice);
  auto b = co_await start_as(bob);
  co_await dial_until_announced(a, b);
  constexpr std::size_t kBurst = 20;
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto m = alice.messaging->send_message(bob.peer_id, "burst " + std::to_string(i), "text", std::nullopt).value();
    auto sent = co_await a.handle.send_message(b.peer, records::encode_request_for(m));
    EXPECT_TRUE(sent);
  }
  co_await wait_all_delivered(alice, bob);
  for (int i = 0; i < 500 && count_acks(a) < kBurst; ++i) co_await test::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count_acks(a), kBurst);  // one event per message, none twice
  // Each stored once, and read in the order Alice wrote them on both sides,
  // though the requests travel on streams of their own and arrive in any order.
  std::vector<std::string> sent, on_alice, on_bob;
  for (std::size_t i = 0; i < kBurst; ++i) sent.push_back("burst " + std::to_string(i));
  for (const auto& m : alice.messaging->get_messages(bob.peer_id, -1, std::nullopt).value()) on_alice.push_back(m.content);
  for (const auto& m : bob.messaging->get_messages(alice.peer_id, -1, std::nullopt).value()) on_bob.push_back(m.content);
  EXPECT_EQ(on_alice, sent);
  EXPECT_EQ(on_bob, sent);
  co_await shut_down(a);
  co_await shut_down(b);
}

TEST(NetworkMessaging, acknowledgements_of_a_burst_are_all_written_and_announced_once) {
  Friends().run(acknowledge_a_burst);
}

// Sends `bytes` and keeps the answer in `into`; parameters, not lambda
// captures, so that they live in the coroutine's frame.
asio::awaitable<void> send_into(NetworkHandle handle, PeerId peer, std::vector<std::uint8_t> bytes,
                                std::shared_ptr<std::optional<Result<void>>> into) {
  auto answer = co_await handle.send_message(std::move(peer), std::move(bytes));
  *into = std::move(answer);
}

asio::awaitable<void> acknowledge_while_the_store_is_held(Party& alice, Party& bob) {
  auto a = co_await start_as(alice);
  auto b = co_await start_as(bob);
  co_await dial_until_announced(a, b);
  auto m = alice.messaging->send_message(bob.peer_id, "held", "text", std::nullopt).value();
  auto sent = std::make_shared<std::optional<Result<void>>>();
  {
    // Held as a send's commit on another thread holds it. The send runs on
    // its own: its answer may queue behind the acknowledgement's check.
    auto held = alice.db->conn();
    auto send = send_into(a.handle, b.peer, records::encode_request_for(m), sent);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(send), asio::detached);
    for (int i = 0; i < 500 && count_received(b, alice.peer_id) < 1; ++i) {
      co_await test::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count_received(b, alice.peer_id), 1u);
    // Bob's acknowledgement reaches Alice meanwhile; her service goes on.
    co_await test::sleep_for(std::chrono::milliseconds(100));
    auto stats = co_await a.handle.get_stats();
    EXPECT_TRUE(stats);
  }
  // With the store free again the send ends and the acknowledgement is written.
  for (int i = 0; i < 2000 && !*sent; ++i) co_await test::sleep_for(std::chrono::milliseconds(10));
  CO_ASSERT(sent->has_value());
  EXPECT_TRUE(**sent);
  co_await wait_all_delivered(alice, bob);
  co_await shut_down(a);
  co_await shut_down(b);
}

TEST(NetworkMessaging, an_acknowledgement_waiting_for_the_store_holds_up_no_command) {
  Friends().run(acknowledge_while_the_store_is_held);
}

asio::awaitable<void> resend_after_lost_acknowledgements(Party& alice, Party& bob) {
  auto a = co_await start_as(alice);
  auto b = co_await start_as(bob);
  co_await dial_until_announced(a, b);
  co_await wait_all_delivered(alice, bob);
  auto rows = bob.messaging->get_messages(alice.peer_id, -1, std::nullopt).value();
  CO_ASSERT(rows.size() == 3u);
  EXPECT_EQ(rows[0].content, "one");
  EXPECT_EQ(rows[1].content, "two");
  EXPECT_EQ(rows[2].content, "three");
  EXPECT_EQ(count_received(b, alice.peer_id), 1u);  // only "three" is new
  co_await shut_down(a);
  co_await shut_down(b);
}

TEST(NetworkMessaging, a_stored_message_whose_acknowledgement_was_lost_is_resent_once_and_not_stored_twice) {
  Friends f;
  auto& [alice, bob] = f;
  // Bob stored "one" and "two" and acknowledged them, but Alice stopped
  // before writing the acknowledgements; "three" never left.
  for (const char* text : {"one", "two"}) {
    auto m = alice.messaging->send_message(bob.peer_id, text, "text", std::nullopt).value();
    ASSERT_EQ(bob.messaging->receive_message(m, alice.peer_id).value(), services::MessageReceipt::Stored);
  }
  ASSERT_TRUE(alice.messaging->send_message(bob.peer_id, "three", "text", std::nullopt));
  ASSERT_EQ(alice.messaging->pending_messages(bob.peer_id, 100).value().size(), 3u);
  f.run(resend_after_lost_acknowledgements);
}

// Waits until `of` shows exactly `texts` in its conversation with `with`.
asio::awaitable<bool> wait_texts(Party& of, const Party& with, const std::vector<std::string>& texts) {
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::string> now;
    for (const auto& m : of.messaging->get_messages(with.peer_id, -1, std::nullopt).value()) now.push_back(m.content);
    if (now == texts) co_return true;
    co_await test::sleep_for(std::chrono::milliseconds(10));
  }
  co_return false;
}

asio::awaitable<bool> wait_nothing_pending(Party& from, const Party& to) {
  for (int i = 0; i < 2000; ++i) {
    if (from.messaging->pending_deliveries(to.peer_id, 100).value().empty()) co_return true;
    co_await test::sleep_for(std::chrono::milliseconds(10));
  }
  co_return false;
}

asio::awaitable<void> deliver_edits(Party& alice, Party& bob) {
  auto a = co_await start_as(alice);
  auto b = co_await start_as(bob);
  co_await dial_until_announced(a, b);
  const std::vector<std::string> first{"one, edited twice", "two"};
  EXPECT_TRUE(co_await wait_texts(bob, alice, first));
  EXPECT_TRUE(co_await wait_nothing_pending(alice, bob));

  // An edit while connected goes out at once and is taken.
  const auto rows = alice.messaging->get_messages(bob.peer_id, -1, std::nullopt).value();
  CO_ASSERT(rows.size() == 2u);
  CO_ASSERT(alice.messaging->edit_message(rows[1].message_id, "two, edited", bob.peer_id).has_value());
  EXPECT_TRUE(co_await a.handle.send_pending(b.peer));
  const std::vector<std::string> then{"one, edited twice", "two, edited"};
  EXPECT_TRUE(co_await wait_texts(bob, alice, then));
  EXPECT_TRUE(co_await wait_nothing_pending(alice, bob));
  co_await shut_down(a);
  co_await shut_down(b);
}

TEST(NetworkMessaging, edits_written_while_away_follow_their_messages_and_leave_once_taken) {
  Friends f;
  auto& [alice, bob] = f;
  auto one = alice.messaging->send_message(bob.peer_id, "one", "text", std::nullopt).value();
  ASSERT_TRUE(alice.messaging->send_message(bob.peer_id, "two", "text", std::nullopt));
  ASSERT_TRUE(alice.messaging->edit_message(one.message_id, "one, edited", bob.peer_id));
  ASSERT_TRUE(alice.messaging->edit_message(one.message_id, "one, edited twice", bob.peer_id));
  f.run(deliver_edits);
}

}  // namespace
}  // namespace ostrel::p2p
