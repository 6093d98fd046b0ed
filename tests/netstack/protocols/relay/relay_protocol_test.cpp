// The client's wire steps against scripted peers on an in-memory pipe.
#include "netstack/protocols/relay/relay_protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "netstack/core/memory_stream.h"
#include "netstack/core/varint.h"
#include "tests/netstack/protocols/request_response/tcp_test_node.h"
#include "tests/netstack/test_util.h"

namespace netstack::relay {
namespace {

// Puts the body's length in front of it as a varint. Building the frame by hand lets a test send a
// broken body, or join a frame and later bytes in a single write.
Bytes framed(const Bytes& body) {
  Bytes out;
  append_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class RelayProtocolTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // Needs io, so it must follow it. The two references below name its halves and in turn depend on
  // being declared after it.
  std::pair<StreamPtr, StreamPtr> pipe = make_memory_pipe(io.get_executor());
  StreamPtr& ours = pipe.first;
  StreamPtr& theirs = pipe.second;
};

TEST_F(RelayProtocolTest, reservation_granted_or_refused) {
  // Each row is a scripted reply and the error the client should return, with no error meaning
  // success. An OK status without a reservation counts as malformed, because the client would have
  // nothing to keep.
  const struct {
    const char* name;
    HopMessage reply;
    std::optional<Error> error;
  } cases[] = {
      {"granted", [] {
         HopMessage m{HopType::status, {}, Reservation{123, {}, {}}, Limit{std::chrono::seconds(60), 1024},
                      static_cast<std::uint32_t>(Status::ok)};
         return m;
       }(), std::nullopt},
      {"refused", HopMessage{HopType::status, {}, {}, {}, static_cast<std::uint32_t>(Status::reservation_refused)},
       Error::reservation_refused},
      {"ok without reservation", HopMessage{HopType::status, {}, {}, {}, static_cast<std::uint32_t>(Status::ok)},
       Error::malformed_message},
      {"status missing", HopMessage{HopType::status, {}, {}, {}, {}}, Error::malformed_message},
      {"not a status", reserve_request(), Error::unexpected_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pipe for each row keeps bytes or a closed end from one case out of the next.
    auto [mine, peer] = make_memory_pipe(io.get_executor());
    test::run_all(
        io,
        [&, &mine = mine]() -> awaitable<void> {
          auto r = co_await request_reservation(*mine);
          if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
          } else {
            // Leaves the coroutine on failure, so the lines below do not read a result that is not
            // there.
            CO_REQUIRE(r);
            EXPECT_EQ(r->reservation.expire, 123u);
            EXPECT_EQ(r->limit, c.reply.limit);
          }
        },
        [&, &peer = peer]() -> awaitable<void> {
          // The scripted relay reads the request before it answers, which also checks that the
          // client sent a reserve.
          auto req = co_await read_length_prefixed(*peer, kMaxMessageSize);
          EXPECT_EQ(decode_hop(*req).value().type, HopType::reserve);
          co_await write_length_prefixed(*peer, encode(c.reply));
        });
  }
}

TEST_F(RelayProtocolTest, circuit_bytes_follow_the_status_unread) {
  const PeerId dest = PeerId::random();
  test::run_all(
      io,
      [&]() -> awaitable<void> {
        auto r = co_await request_circuit(*ours, dest);
        CO_REQUIRE(r);
        // Two layers are tested: r says whether the circuit was granted, and the value inside is
        // an optional limit, empty here.
        EXPECT_FALSE(*r);  // no limit announced
        std::uint8_t buf[5];
        // The client must stop reading exactly at the end of the status frame. If it read ahead,
        // the greeting would be lost to whoever uses the stream next.
        EXPECT_TRUE(co_await read_exact(*ours, buf));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
      },
      [&]() -> awaitable<void> {
        auto req = decode_hop((co_await read_length_prefixed(*theirs, kMaxMessageSize)).value()).value();
        EXPECT_EQ(req.type, HopType::connect);
        EXPECT_EQ(req.peer->id, dest);
        // The status and the first circuit bytes in one write.
        Bytes out = framed(encode(HopMessage{HopType::status, {}, {}, {}, static_cast<std::uint32_t>(Status::ok)}));
        for (char ch : std::string("hello")) out.push_back(static_cast<std::uint8_t>(ch));
        co_await theirs->write(out);
      });
}

TEST_F(RelayProtocolTest, hostile_stop_requests_are_answered_with_their_status) {
  // A well-formed stop message of the wrong type. It decodes without trouble, so it tests the type
  // check and not the decoder.
  StopMessage wrong_type = stop_status(Status::ok);
  StopMessage no_peer;
  no_peer.type = StopType::connect;
  Bytes huge_prefix;
  // Only the prefix is sent, with no body behind it. The reader must refuse on the announced
  // length alone, since waiting for the body would never end.
  append_varint(huge_prefix, kMaxMessageSize + 1);
  const struct {
    const char* name;
    Bytes bytes;
    Error error;
    Status answer;
  } cases[] = {
      {"garbage", framed(Bytes{0xff, 0xff, 0xff}), Error::malformed_message, Status::malformed_message},
      {"connect without peer", framed(encode(no_peer)), Error::malformed_message, Status::malformed_message},
      {"status instead of connect", framed(encode(wrong_type)), Error::unexpected_message, Status::unexpected_message},
      {"length past the limit", huge_prefix, Error::malformed_message, Status::malformed_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, peer] = make_memory_pipe(io.get_executor());
    test::run_all(
        io,
        [&, &mine = mine]() -> awaitable<void> {
          // Each bad request has two effects: the error returned here, and the matching status
          // that the other side reads below.
          auto r = co_await read_stop_request(*mine);
          EXPECT_EQ(r.error(), c.error);
        },
        [&, &peer = peer]() -> awaitable<void> {
          co_await peer->write(c.bytes);
          auto reply = co_await read_length_prefixed(*peer, kMaxMessageSize);
          // If no reply could be read, the coroutine ends here before decoding it.
          CO_REQUIRE(reply);
          EXPECT_EQ(decode_stop(*reply).value().status, static_cast<std::uint32_t>(c.answer));
        });
  }
}

}  // namespace
}  // namespace netstack::relay
