/*
 * Runs pairs of swarms over loopback connections and checks what a request-response behaviour
 * reports to each side. Most tests build two nodes, each with a detached pump that hands inbound
 * requests to a callback and stores the remaining events in a list. Test bodies send, then poll
 * those lists and the shared locals until the expected state is reached. One thread drives the
 * single io_context, so callbacks, pumps and bodies share state without locks, and nothing arrives
 * between two statements unless the body suspends. Nodes must be made before the body runs,
 * because running it also shuts both swarms down.
 */
#include "netstack/protocols/request_response/request_response_behaviour.h"

#include <gtest/gtest.h>

#include <map>

#include "netstack/protocols/request_response/typed_behaviour.h"
#include "tests/netstack/protocols/request_response/tcp_test_node.h"

namespace netstack::request_response {
namespace {

using namespace std::chrono_literals;
// Both nodes speak this protocol unless a test changes one of them; a stream opened by hand must
// name it too, or it would not reach the behaviour.
constexpr const char* kProtocol = "/test/rr/1.0.0";

// Knows addresses for dials by peer id.
class AddressBook final : public netstack::Behaviour {
 public:
  // An unknown peer yields an empty list, not an error, so a dial by id then has no address to
  // try.
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override {
    auto it = book.find(peer);
    return it == book.end() ? std::vector<Multiaddr>{} : std::vector<Multiaddr>{it->second};
  }
  // Starts empty and may be filled while the swarm runs. It holds one address per peer, and
  // emplace leaves an existing entry as it is.
  std::map<PeerId, Multiaddr> book;
};

// A swarm with one request-response behaviour whose events are collected by
// a pump; inbound requests go to `on_request`.
struct Node : test::TcpNode {
  // Both behaviours are added before the pump is spawned. The pump is a member coroutine and keeps
  // using this node while io runs, so the node must stay at one address and outlive that run.
  Node(boost::asio::io_context& io, Config config) : TcpNode(io), rr(std::move(config)) {
    swarm.add_behaviour(book);
    swarm.add_behaviour(rr);
    boost::asio::co_spawn(io, pump(), boost::asio::detached);
  }
  awaitable<void> pump() {
    for (;;) {
      // The swarm event itself is discarded and serves only as a wake-up. One wake-up may stand
      // for several behaviour events, hence the inner loop that polls until nothing is left.
      co_await swarm.next_event();
      while (auto e = rr.poll()) {
        if (auto* r = std::get_if<RequestReceived>(&*e)) {
          ++requests_seen;
          // Without a handler the event dies at the end of this pass together with its channel,
          // which the responder then reports as an omitted response. The counter above has counted
          // the request by then.
          if (on_request) on_request(*r);
          continue;
        }
        events.push_back(std::move(*e));
      }
    }
  }
  // Returns copies in order of arrival, so index 0 is the oldest since the list was last cleared.
  // Indexing is unchecked: wait for the count first.
  template <class T>
  std::vector<T> all() const {
    return test::events_of<T>(events);
  }
  // Copies each matching event, payload included, just to count it. A wait that polls every 2 ms
  // over very large responses does better with events.size().
  template <class T>
  std::size_t count() const {
    return all<T>().size();
  }

  AddressBook book;
  Behaviour rr;
  // Called from inside the pump, so it must not block. It may move the channel out of the event to
  // answer later; an empty function is allowed.
  std::function<void(RequestReceived&)> on_request;
  std::vector<Event> events;  // every event but RequestReceived
  std::size_t requests_seen = 0;
};

// Sets only the protocol and the time-out and leaves each limit at its default, so a test shows
// just the setting it is about.
Config config(std::chrono::milliseconds timeout = 10s) {
  Config c;
  c.protocol = kProtocol;
  c.request_timeout = timeout;
  return c;
}

// The responder answers each request with its bytes reversed.
void echo_reversed(Node& n) {
  // The answer is built before the channel is moved out. Reversing {1, 2} gives {2, 1}, so a plain
  // echo of the request would not pass for an answer.
  n.on_request = [&n](RequestReceived& r) {
    Bytes answer(r.request.rbegin(), r.request.rend());
    EXPECT_TRUE(n.rr.send_response(std::move(r.channel), std::move(answer)));
  };
}

// The nodes are not built in a SetUp because each test picks its own pair of configs through
// make().
class RequestResponseTest : public ::testing::Test {
 protected:
  // The captures of a coroutine lambda live in the lambda object, not in the coroutine frame.
  // run_test holds the std::function until io has stopped, so the captures stay valid across each
  // suspension of the body.
  void run(std::function<awaitable<void>()> body) { test::run_test(io, {&a->swarm, &b->swarm}, std::move(body)); }
  // Waits for both ends, since one side can see the connection before the other. Tests in which b
  // sends or disconnects first need b's view to be ready as well.
  awaitable<void> connect() {
    a->swarm.dial(b_addr).value();
    co_await test::wait_until([&] { return a->swarm.is_connected(b->id()) && b->swarm.is_connected(a->id()); });
  }
  // Replaces both nodes, so handlers must be set after this call. b listens here already, which
  // makes b_addr valid before anything dials.
  void make(Config ca, Config cb) {
    a = std::make_unique<Node>(io, std::move(ca));
    b = std::make_unique<Node>(io, std::move(cb));
    b_addr = b->listen();
  }

  // Declared first so that it is destroyed last: the swarms in the nodes work on its executor.
  boost::asio::io_context io;
  std::unique_ptr<Node> a, b;
  Multiaddr b_addr;
};

TEST_F(RequestResponseTest, many_requests_in_flight_each_get_their_own_answer) {
  make(config(), config());
  echo_reversed(*b);
  run([&]() -> awaitable<void> {
    co_await connect();
    std::map<std::uint64_t, Bytes> sent;
    for (int i = 0; i < 64; ++i) {
      // The first and last bytes make each request and its reversal unique: i = 3 sends {3, 1, 2,
      // 252} and expects {252, 2, 1, 3}, which no other i produces.
      Bytes req{static_cast<std::uint8_t>(i), 1, 2, static_cast<std::uint8_t>(255 - i)};
      // Keyed by id because answers may come in any order. The loop never suspends, so the map is
      // complete before the first answer can be handled.
      sent[a->rr.send_request(b->id(), req).value] = req;
    }
    co_await test::wait_until([&] { return a->count<ResponseReceived>() == 64 && b->count<ResponseSent>() == 64; });
    for (const auto& r : a->all<ResponseReceived>()) {
      Bytes expected(sent[r.id.value].rbegin(), sent[r.id.value].rend());
      EXPECT_EQ(r.response, expected);
      EXPECT_EQ(r.peer, b->id());
    }
    EXPECT_EQ(a->count<OutboundFailure>(), 0u);
  });
}

// There is no connect() here on purpose: send_request alone has to bring the connection about.
TEST_F(RequestResponseTest, a_request_to_an_unconnected_peer_dials_it_by_id) {
  make(config(), config());
  echo_reversed(*b);
  run([&]() -> awaitable<void> {
    // No address known: the dial fails and so does the request.
    const RequestId lost = a->rr.send_request(b->id(), Bytes{1});
    co_await test::wait_until([&] { return a->count<OutboundFailure>() == 1; });
    auto f = a->all<OutboundFailure>()[0];
    EXPECT_EQ(f.id, lost);
    EXPECT_EQ(f.error, make_error_code(Error::dial_failure));
    // The failure names no connection because none was ever made.
    EXPECT_FALSE(f.connection);

    // With the address known, the same call now succeeds; the earlier failure must not stick to
    // the peer.
    a->book.book.emplace(b->id(), b_addr);
    const RequestId id = a->rr.send_request(b->id(), Bytes{1, 2});
    co_await test::wait_until([&] { return a->count<ResponseReceived>() == 1; });
    EXPECT_EQ(a->all<ResponseReceived>()[0].id, id);
    EXPECT_EQ(a->all<ResponseReceived>()[0].response, (Bytes{2, 1}));
  });
}

TEST_F(RequestResponseTest, an_unanswered_request_times_out_on_both_sides) {
  // Each side runs its own clock, so both need the short time-out for both failures to show up
  // soon.
  make(config(300ms), config(300ms));
  std::vector<ResponseChannel> held;
  b->on_request = [&](RequestReceived& r) { held.push_back(std::move(r.channel)); };
  run([&]() -> awaitable<void> {
    co_await connect();
    a->rr.send_request(b->id(), Bytes{1});
    co_await test::wait_until([&] { return a->count<OutboundFailure>() == 1 && b->count<InboundFailure>() == 1; });
    EXPECT_EQ(a->all<OutboundFailure>()[0].error, make_error_code(Error::timeout));
    EXPECT_EQ(b->all<InboundFailure>()[0].error, make_error_code(Error::timeout));
    // Too late to answer now.
    CO_REQUIRE(held.size() == 1u);
    // The time-out closes the channel even though the test still holds it, and a late answer is
    // reported by a false return instead of being sent.
    EXPECT_FALSE(held[0].is_open());
    EXPECT_FALSE(b->rr.send_response(std::move(held[0]), Bytes{1}));
  });
}

// A request that stalls loses its stream at the read time-out, however long
// the exchange may take; one read in time may still be answered later.
TEST_F(RequestResponseTest, a_stalled_request_ends_at_the_read_timeout) {
  EXPECT_EQ(Config{}.request_read_timeout, std::chrono::seconds(10));
  Config slow = config(10min);
  // Only b's read limit is short. With ten minutes for the exchange on both sides, a time-out
  // after 300 ms can only come from reading the request.
  slow.request_read_timeout = 300ms;
  make(config(10min), slow);
  std::vector<ResponseChannel> held;
  b->on_request = [&](RequestReceived& r) { held.push_back(std::move(r.channel)); };
  run([&]() -> awaitable<void> {
    co_await connect();
    std::vector<std::string> protocols{kProtocol};
    // Opened by hand because send_request would write a whole message, and the test needs one that
    // stops halfway.
    auto stream = co_await a->swarm.open_stream(a->swarm.connections_to(b->id()).front(), protocols);
    CO_REQUIRE(stream.has_value());
    // The stream stays open in this scope after the write, so b sees neither the rest of the
    // request nor an end of stream and has to wait for its limit.
    const Bytes part{1, 2, 3};
    auto written = co_await (*stream)->write(part);
    CO_REQUIRE(written.has_value());
    co_await test::wait_until([&] { return b->count<InboundFailure>() == 1; });
    EXPECT_EQ(b->all<InboundFailure>()[0].error, make_error_code(Error::timeout));
    EXPECT_EQ(b->requests_seen, 0u);

    a->rr.send_request(b->id(), Bytes{4, 5});
    co_await test::wait_until([&] { return held.size() == 1; });
    // Three times the read limit: once the request has been read in full, that limit no longer
    // applies to the wait for an answer.
    co_await test::sleep_for(900ms);
    EXPECT_TRUE(b->rr.send_response(std::move(held[0]), Bytes{6}));
    co_await test::wait_until([&] { return a->count<ResponseReceived>() == 1; });
    EXPECT_EQ(a->all<ResponseReceived>()[0].response, (Bytes{6}));
    // Still the one failure from the stalled stream; the slow answer added none.
    EXPECT_EQ(b->count<InboundFailure>(), 1u);
  });
}

TEST_F(RequestResponseTest, a_dropped_channel_fails_the_request_at_once) {
  make(config(), config());
  // The channel moves into a local that is destroyed when the callback returns, which is how a
  // handler that forgets to answer looks.
  b->on_request = [](RequestReceived& r) { ResponseChannel dropped = std::move(r.channel); };
  run([&]() -> awaitable<void> {
    co_await connect();
    a->rr.send_request(b->id(), Bytes{1});
    co_await test::wait_until([&] { return a->count<OutboundFailure>() == 1 && b->count<InboundFailure>() == 1; });
    EXPECT_EQ(b->all<InboundFailure>()[0].error, make_error_code(Error::response_omitted));
    // Which error a gets is left open; what matters is that it hears of the failure without
    // waiting out its ten seconds.
    EXPECT_NE(a->all<OutboundFailure>()[0].error, make_error_code(Error::timeout));
  });
}

// Sizes around each limit; the side that reads the oversized message fails.
TEST_F(RequestResponseTest, oversized_messages_fail_on_the_reading_side) {
  Config small = config();
  small.max_request_size = 1000;
  small.max_response_size = 2000;
  make(small, small);
  std::size_t response_size = 0;
  // Reads response_size through the reference at the time of the call, so each case can set it
  // before sending. The result is not checked, as an oversized answer is among the cases.
  b->on_request = [&](RequestReceived& r) { b->rr.send_response(std::move(r.channel), Bytes(response_size, 7)); };
  run([&]() -> awaitable<void> {
    co_await connect();
    // The last flag says which side must report message_too_large: b for a request that is too
    // long, a for a response.
    struct Case {
      std::size_t request, response;
      bool ok;
      bool inbound_too_large;
    };
    const Case cases[] = {
        {1000, 2000, true, false},   // both exactly at their limit
        {1001, 10, false, true},     // request one byte over
        {10, 2001, false, false},    // response one byte over
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.request << "/" << c.response);
      // Both lists are emptied so that the waits and the index 0 below refer to this case alone.
      a->events.clear();
      b->events.clear();
      response_size = c.response;
      a->rr.send_request(b->id(), Bytes(c.request, 1));
      // Waits for b's outcome too, or its late event could be counted in the next case. For a
      // response that is too long, b may have sent it or failed, so either one ends the wait.
      co_await test::wait_until([&] {
        return a->events.size() == 1 && (b->count<ResponseSent>() + b->count<InboundFailure>()) == 1;
      });
      if (c.ok) {
        CO_REQUIRE(a->count<ResponseReceived>() == 1u);
        EXPECT_EQ(a->all<ResponseReceived>()[0].response.size(), c.response);
        continue;
      }
      CO_REQUIRE(a->count<OutboundFailure>() == 1u);
      // For 1001 bytes b names the size error and a only has to fail; for a 2001-byte answer a
      // reads it and names the error itself.
      if (c.inbound_too_large) {
        CO_REQUIRE(b->count<InboundFailure>() == 1u);
        EXPECT_EQ(b->all<InboundFailure>()[0].error, make_error_code(Error::message_too_large));
      } else {
        EXPECT_EQ(a->all<OutboundFailure>()[0].error, make_error_code(Error::message_too_large));
      }
    }
  });
}

TEST_F(RequestResponseTest, the_default_limits_are_one_and_ten_mebibytes) {
  // Sizes are judged here, not speed: 10 MiB under the sanitizers on a
  // loaded machine can take longer than the default request time-out.
  make(config(2min), config(2min));
  std::size_t response_size = 0;
  b->on_request = [&](RequestReceived& r) { b->rr.send_response(std::move(r.channel), Bytes(response_size, 7)); };
  run([&]() -> awaitable<void> {
    co_await connect();
    response_size = kMaxResponseSize;
    a->rr.send_request(b->id(), Bytes(kMaxRequestSize, 1));
    co_await test::wait_until([&] { return a->events.size() == 1; });
    CO_REQUIRE(a->count<ResponseReceived>() == 1u);

    // The lists are not cleared in this test, so the expected totals grow: one event at a, then
    // two, then three.
    response_size = kMaxResponseSize + 1;
    a->rr.send_request(b->id(), Bytes(1, 1));
    co_await test::wait_until([&] { return a->events.size() == 2; });
    CO_REQUIRE(a->count<OutboundFailure>() == 1u);
    EXPECT_EQ(a->all<OutboundFailure>()[0].error, make_error_code(Error::message_too_large));

    a->rr.send_request(b->id(), Bytes(kMaxRequestSize + 1, 1));
    // b is the reader here, so its error is the one checked; a merely has to see its request end.
    co_await test::wait_until([&] { return b->count<InboundFailure>() == 1 && a->events.size() == 3; });
    EXPECT_EQ(b->all<InboundFailure>()[0].error, make_error_code(Error::message_too_large));
  });
}

TEST_F(RequestResponseTest, a_peer_without_the_protocol_refuses_it) {
  // Only the protocol name differs, so the connection itself works and the refusal comes from
  // negotiating the stream.
  Config other = config();
  other.protocol = "/test/other/1.0.0";
  make(config(), other);
  run([&]() -> awaitable<void> {
    co_await connect();
    // On a stream of its own and on one prepared for it.
    for (const bool prepared : {false, true}) {
      if (prepared) a->rr.prepare_stream(b->id());
      a->rr.send_request(b->id(), Bytes{1});
      // Failures add up over the two passes, so the newest is at index n - 1: index 0 in the first
      // pass, 1 in the second.
      const std::size_t n = prepared ? 2 : 1;
      co_await test::wait_until([&] { return a->count<OutboundFailure>() == n; });
      EXPECT_EQ(a->all<OutboundFailure>()[n - 1].error, make_error_code(Error::unsupported_protocol));
    }
    EXPECT_EQ(b->requests_seen, 0u);
  });
}

TEST_F(RequestResponseTest, a_prepared_stream_carries_the_next_request) {
  // One stream each way: b would refuse a second stream from a, so each
  // request below must travel on the stream prepared for it.
  Config one = config(400ms);
  one.max_concurrent_streams = 1;
  make(one, one);
  echo_reversed(*b);
  run([&]() -> awaitable<void> {
    co_await connect();
    // Claimed while the stream is still being negotiated, then once it is.
    a->rr.prepare_stream(b->id());
    a->rr.send_request(b->id(), Bytes{1, 2});
    co_await test::wait_until([&] { return a->count<ResponseReceived>() == 1; });
    a->rr.prepare_stream(b->id());
    a->rr.prepare_stream(b->id());  // one is prepared at a time
    // Gives the negotiation time to finish. An unclaimed stream lasts half of 400 ms, so after 50
    // ms this one should still be there to claim.
    boost::asio::steady_timer settle(io, 50ms);
    co_await settle.async_wait(use_nothrow);
    a->rr.send_request(b->id(), Bytes{3, 4});
    co_await test::wait_until([&] { return a->count<ResponseReceived>() == 2; });
    EXPECT_EQ(a->all<ResponseReceived>()[0].response, (Bytes{2, 1}));
    EXPECT_EQ(a->all<ResponseReceived>()[1].response, (Bytes{4, 3}));
    EXPECT_EQ(b->count<InboundFailure>(), 0u);

    // Unclaimed, it is reset after half the time-out and frees its stream.
    a->rr.prepare_stream(b->id());
    // b sees the reset as an inbound stream that ended without a request: a failure is counted,
    // yet requests_seen stays at two.
    co_await test::wait_until([&] { return b->count<InboundFailure>() == 1; });
    EXPECT_EQ(b->requests_seen, 2u);
    // Needs the only stream slot, so it would not get through if the reset stream still occupied
    // it.
    a->rr.send_request(b->id(), Bytes{5, 6});
    co_await test::wait_until([&] { return a->count<ResponseReceived>() == 3; });
    EXPECT_EQ(a->count<OutboundFailure>(), 0u);

    // Without a connection nothing is prepared; the connection's end
    // releases a prepared stream.
    a->rr.prepare_stream(b->id());
    a->swarm.disconnect_peer(b->id());
    co_await test::wait_until([&] { return !a->swarm.is_connected(b->id()); });
    a->rr.prepare_stream(b->id());
    // Losing a prepared stream is no failed request, because no request had claimed it.
    EXPECT_EQ(a->count<OutboundFailure>(), 0u);
  });
}

TEST_F(RequestResponseTest, a_closed_connection_fails_what_waits_on_it) {
  make(config(), config());
  std::vector<ResponseChannel> held;
  b->on_request = [&](RequestReceived& r) { held.push_back(std::move(r.channel)); };
  run([&]() -> awaitable<void> {
    co_await connect();
    a->rr.send_request(b->id(), Bytes{1});
    co_await test::wait_until([&] { return held.size() == 1; });
    // The answering side hangs up while its handler still holds the channel, so both the waiting
    // request and the held channel have to end.
    b->swarm.disconnect_peer(a->id());
    co_await test::wait_until([&] { return a->count<OutboundFailure>() == 1 && b->count<InboundFailure>() == 1; });
    EXPECT_EQ(b->all<InboundFailure>()[0].error, make_error_code(Error::connection_closed));
    EXPECT_FALSE(held[0].is_open());
  });
}

TEST_F(RequestResponseTest, stream_limits_queue_outbound_requests_and_refuse_extra_inbound_streams) {
  Config one = config();
  one.max_concurrent_streams = 1;
  Config many = config();
  many.max_concurrent_streams = 100;
  // a sends at most one stream at a time: all five requests are answered.
  make(one, many);
  std::vector<ResponseChannel> held;
  // Raised on each arrival, so it also catches two requests that overlap between the checks in the
  // body.
  std::size_t max_held = 0;
  b->on_request = [&](RequestReceived& r) {
    held.push_back(std::move(r.channel));
    max_held = std::max(max_held, held.size());
  };
  run([&]() -> awaitable<void> {
    co_await connect();
    for (int i = 0; i < 5; ++i) a->rr.send_request(b->id(), Bytes{1});
    for (int answered = 0; answered < 5; ++answered) {
      co_await test::wait_until([&] { return !held.empty(); });
      EXPECT_EQ(held.size(), 1u);
      b->rr.send_response(std::move(held.front()), Bytes{2});
      // Must come before the wait. The next request can arrive during that wait, and clearing
      // afterwards would drop its channel unanswered.
      held.clear();
      co_await test::wait_until([&] { return a->count<ResponseReceived>() == static_cast<std::size_t>(answered + 1); });
    }
    EXPECT_EQ(max_held, 1u);

    // b, answering at most one stream, refuses a's second.
    b->rr.send_request(a->id(), Bytes{1});
    std::vector<ResponseChannel> a_held;
    // Set before the body next suspends, so b's request cannot arrive while there is no handler
    // and be dropped.
    a->on_request = [&](RequestReceived& r) { a_held.push_back(std::move(r.channel)); };
    co_await test::wait_until([&] { return a_held.size() == 1; });
    b->rr.send_request(a->id(), Bytes{1});
    co_await test::wait_until([&] { return a->count<InboundFailure>() == 1 && b->count<OutboundFailure>() == 1; });
    EXPECT_EQ(a->all<InboundFailure>()[0].error, make_error_code(Error::stream_limit));
    a->rr.send_response(std::move(a_held[0]), Bytes{3});
    // Refusing the second stream must leave the first untouched: it can still be answered.
    co_await test::wait_until([&] { return b->count<ResponseReceived>() == 1; });
  });
}

// A connection keeps no state of the protocol while nothing is open on it:
// later rounds each way still meet their stream limits, and a request that
// waits for a stream still fails when the connection goes.
TEST_F(RequestResponseTest, rounds_after_quiet_spells_keep_limits_and_fail_with_the_connection) {
  Config one = config();
  one.max_concurrent_streams = 1;
  Config many = config();
  many.max_concurrent_streams = 100;
  make(one, many);
  std::vector<ResponseChannel> b_held, a_held;
  std::size_t b_max = 0;
  b->on_request = [&](RequestReceived& r) {
    b_held.push_back(std::move(r.channel));
    b_max = std::max(b_max, b_held.size());
  };
  a->on_request = [&](RequestReceived& r) { a_held.push_back(std::move(r.channel)); };
  run([&]() -> awaitable<void> {
    co_await connect();
    // Each round ends with nothing open either way, so the next one starts from a quiet
    // connection.
    for (std::size_t round = 1; round <= 3; ++round) {
      // a queues three requests behind its one stream; each is answered
      // before the next goes out.
      for (int i = 0; i < 3; ++i) a->rr.send_request(b->id(), Bytes{static_cast<std::uint8_t>(i)});
      for (std::size_t answered = 1; answered <= 3; ++answered) {
        co_await test::wait_until([&] { return !b_held.empty(); });
        b->rr.send_response(std::move(b_held.front()), Bytes{9});
        b_held.clear();
        // The count runs over all rounds: the first answer of round 2 makes 3 * 1 + 1 = 4.
        co_await test::wait_until([&] { return a->count<ResponseReceived>() == 3 * (round - 1) + answered; });
      }
      // Then b asks once; a's single inbound stream refuses a second.
      b->rr.send_request(a->id(), Bytes{1});
      co_await test::wait_until([&] { return a_held.size() == 1; });
      b->rr.send_request(a->id(), Bytes{2});
      // One refusal per round. A stream from an earlier round that was still counted would have
      // b's first request refused as well.
      co_await test::wait_until([&] { return a->count<InboundFailure>() == round; });
      a->rr.send_response(std::move(a_held[0]), Bytes{3});
      a_held.clear();
      co_await test::wait_until([&] { return b->count<ResponseReceived>() == round; });
    }
    EXPECT_EQ(b_max, 1u);
    EXPECT_EQ(a->count<OutboundFailure>(), 0u);

    // One request held by b, a second waiting behind it: both fail with
    // the connection.
    a->rr.send_request(b->id(), Bytes{1});
    const RequestId queued = a->rr.send_request(b->id(), Bytes{2});
    // Makes sure the first request is in b's hands before the disconnect, which leaves the second
    // waiting for the single stream.
    co_await test::wait_until([&] { return b_held.size() == 1; });
    b->swarm.disconnect_peer(a->id());
    co_await test::wait_until([&] { return a->count<OutboundFailure>() == 2; });
    for (const auto& f : a->all<OutboundFailure>()) {
      // Only the queued request has its error pinned down; the one already on a stream just has to
      // fail.
      if (f.id == queued) {
        EXPECT_EQ(f.error, make_error_code(Error::connection_closed));
      }
    }
  });
}

TEST_F(RequestResponseTest, requests_each_way_have_streams_of_their_own) {
  // One stream each way: b holds a's request while its own request to a and
  // a's second request to b both go through.
  Config one = config();
  one.max_concurrent_streams = 1;
  make(one, one);
  std::vector<ResponseChannel> b_held, a_held;
  b->on_request = [&](RequestReceived& r) { b_held.push_back(std::move(r.channel)); };
  a->on_request = [&](RequestReceived& r) { a_held.push_back(std::move(r.channel)); };
  run([&]() -> awaitable<void> {
    co_await connect();
    b->rr.send_request(a->id(), Bytes{1});
    co_await test::wait_until([&] { return a_held.size() == 1; });
    // a still holds b's request at this point, so its one inbound stream is taken; its outbound
    // request must not count against that.
    a->rr.send_request(b->id(), Bytes{2});
    co_await test::wait_until([&] { return b_held.size() == 1; });
    // Answered in the opposite order to the asking, so a's exchange completes while b's is still
    // open.
    b->rr.send_response(std::move(b_held[0]), Bytes{3});
    co_await test::wait_until([&] { return a->count<ResponseReceived>() == 1; });
    a->rr.send_response(std::move(a_held[0]), Bytes{4});
    co_await test::wait_until([&] { return b->count<ResponseReceived>() == 1; });
    EXPECT_EQ(a->count<InboundFailure>() + a->count<OutboundFailure>(), 0u);
    EXPECT_EQ(b->count<InboundFailure>() + b->count<OutboundFailure>(), 0u);
  });
}

// A codec over one-byte messages: anything else does not decode.
struct ByteCodec {
  using Request = std::uint8_t;
  using Response = std::uint8_t;
  static Bytes encode_request(const std::uint8_t& v) { return {v}; }
  static Result<std::uint8_t> decode_request(BytesView b) {
    // An empty message is refused as well as a longer one.
    if (b.size() != 1) return netstack::Error::malformed;
    return b[0];
  }
  // Zero is written as two bytes on purpose, giving the tests a response that encodes without
  // trouble but cannot be decoded.
  static Bytes encode_response(const std::uint8_t& v) { return v == 0 ? Bytes{0, 0} : Bytes{v}; }
  static Result<std::uint8_t> decode_response(BytesView b) { return decode_request(b); }
};

TEST(TypedRequestResponse, values_travel_through_the_codec_and_bad_bytes_fail) {
  boost::asio::io_context io;
  using Typed = TypedBehaviour<ByteCodec>;
  test::TcpNode a(io), b(io);
  Typed ta(config()), tb(config());
  Behaviour raw(config());  // sends bytes the codec refuses
  a.swarm.add_behaviour(ta.behaviour());
  b.swarm.add_behaviour(tb.behaviour());
  const Multiaddr b_addr = b.listen();
  std::vector<Typed::Event> a_events, b_events;
  // The lambda captures nothing and takes what it needs as parameters. A capture would be lost
  // with the lambda object while the detached coroutine still ran.
  auto pump = [](Swarm& s, Typed& t, std::vector<Typed::Event>& out) -> awaitable<void> {
    for (;;) {
      co_await s.next_event();
      while (auto e = t.poll()) {
        if (auto* r = std::get_if<Typed::RequestReceived>(&*e)) {
          // Answers v+1; a request of 255 is answered with 0, which the
          // codec writes as two bytes.
          t.send_response(std::move(r->channel), static_cast<std::uint8_t>(r->request + 1));
          continue;
        }
        out.push_back(std::move(*e));
      }
    }
  };
  boost::asio::co_spawn(io, pump(a.swarm, ta, a_events), boost::asio::detached);
  boost::asio::co_spawn(io, pump(b.swarm, tb, b_events), boost::asio::detached);
  test::run_test(io, {&a.swarm, &b.swarm}, [&]() -> awaitable<void> {
    a.swarm.dial(b_addr).value();
    co_await test::wait_until([&] { return a.swarm.is_connected(b.id()); });
    ta.send_request(b.id(), 41);
    // 255 + 1 wraps to 0 in a byte, b encodes that as two bytes, and a's decoder refuses them. The
    // request for 41 comes back as 42.
    ta.send_request(b.id(), 255);
    co_await test::wait_until([&] { return a_events.size() == 2; });
    std::size_t ok = 0, malformed = 0;
    // The two outcomes may arrive in either order, so they are told apart by type and counted.
    for (auto& e : a_events) {
      if (auto* r = std::get_if<Typed::ResponseReceived>(&e)) {
        EXPECT_EQ(r->response, 42);
        ++ok;
      } else if (auto* f = std::get_if<OutboundFailure>(&e)) {
        EXPECT_EQ(f->error, make_error_code(Error::malformed));
        ++malformed;
      }
    }
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(malformed, 1u);

    // Two bytes where the codec wants one: refused on the answering side.
    ta.behaviour().send_request(b.id(), Bytes{1, 2});
    // The bytes were sent through the underlying behaviour, past the encoder, so b's decoder is
    // the first to judge them. a should still get an outcome for a request it did not send through
    // the typed interface.
    co_await test::wait_until([&] { return a_events.size() == 3; });
    EXPECT_TRUE(std::holds_alternative<OutboundFailure>(a_events[2]));
    bool refused = false;
    // b's list also holds events of the earlier exchanges, so the failure is searched for instead
    // of expected at a fixed index.
    for (auto& e : b_events)
      if (auto* f = std::get_if<InboundFailure>(&e)) refused = f->error == make_error_code(Error::malformed);
    EXPECT_TRUE(refused);
  });
}

}  // namespace
}  // namespace netstack::request_response
