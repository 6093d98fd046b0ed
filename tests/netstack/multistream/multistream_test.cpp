#include "netstack/multistream/multistream.h"

#include <gtest/gtest.h>

#include "netstack/core/memory_stream.h"
#include "tests/netstack/test_util.h"

namespace netstack::multistream {
namespace {

using test::from_hex;
using test::run_all;

Bytes msg(std::string_view text) {
  Bytes out;
  encode_message(text, out);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class MultistreamTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::pair<StreamPtr, StreamPtr> pipe = make_memory_pipe(io.get_executor());
  Stream& dialer = *pipe.first;
  Stream& listener = *pipe.second;
};

TEST_F(MultistreamTest, dialer_falls_back_to_second_proposal) {
  Result<std::string> d, l;
  run_all(
      io, [&]() -> awaitable<void> { const std::vector<std::string> protos{"/a/1", "/b/1"};
        d = co_await dial_select(dialer, protos); },
      [&]() -> awaitable<void> { const std::vector<std::string> protos{"/b/1", "/c/1"};
        l = co_await listen_select(listener, protos); });
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(*d, "/b/1");
  EXPECT_EQ(*l, "/b/1");
  EXPECT_EQ(dialer.protocol(), "/b/1");
  EXPECT_EQ(listener.protocol(), "/b/1");
}

TEST_F(MultistreamTest, no_common_protocol) {
  Result<std::string> d, l;
  run_all(
      io,
      [&]() -> awaitable<void> {
        const std::vector<std::string> protos{"/a/1"};
        d = co_await dial_select(dialer, protos);
        co_await dialer.close();
      },
      [&]() -> awaitable<void> { const std::vector<std::string> protos{"/b/1"};
        l = co_await listen_select(listener, protos); });
  EXPECT_EQ(d.error(), netstack::Error::unsupported_protocol);
  EXPECT_FALSE(l);
}

TEST_F(MultistreamTest, listener_keeps_data_sent_with_the_proposal) {
  // A js dialer writes header, proposal and its first bytes in one go.
  Result<std::string> l;
  std::string rest(5, '\0');
  run_all(io, [&]() -> awaitable<void> {
    auto all = concat({msg(kProtocolId), msg("/echo/1"), Bytes{'h', 'e', 'l', 'l', 'o'}});
    co_await dialer.write(all);
    const std::vector<std::string> protos{"/echo/1"};
        l = co_await listen_select(listener, protos);
    co_await read_exact(listener, MutableBytesView(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()));
  });
  ASSERT_TRUE(l);
  EXPECT_EQ(rest, "hello");
}

TEST_F(MultistreamTest, lazy_dialer_sends_data_before_the_answer) {
  Result<std::string> l;
  std::string got(4, '\0'), reply(4, '\0');
  run_all(
      io,
      [&]() -> awaitable<void> {
        auto s = co_await dial_select_lazy(std::move(pipe.first), "/echo/1");
        EXPECT_TRUE(s);
        co_await (*s)->write(as_bytes("ping"));
        auto r = co_await read_exact(**s, MutableBytesView(reinterpret_cast<std::uint8_t*>(reply.data()), 4));
        EXPECT_TRUE(r) << r.error().message();
      },
      [&]() -> awaitable<void> {
        const std::vector<std::string> protos{"/echo/1"};
        l = co_await listen_select(listener, protos);
        co_await read_exact(listener, MutableBytesView(reinterpret_cast<std::uint8_t*>(got.data()), 4));
        co_await listener.write(as_bytes("pong"));
      });
  ASSERT_TRUE(l);
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(reply, "pong");
}

TEST_F(MultistreamTest, lazy_dialer_reports_refusal_on_read) {
  Result<std::size_t> read{0u};
  run_all(
      io,
      [&]() -> awaitable<void> {
        auto s = co_await dial_select_lazy(std::move(pipe.first), "/x/1");
        std::uint8_t b[1];
        read = co_await (*s)->read_some(b);
      },
      [&]() -> awaitable<void> { const std::vector<std::string> protos{"/y/1"};
        co_await listen_select(listener, protos); });
  EXPECT_EQ(read.error(), netstack::Error::unsupported_protocol);
}

// Lets every other ready coroutine on the executor run a few steps.
awaitable<void> let_others_run() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 10; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// A lazy stream's first end waits for the listener's answer (js listeners
// reset a stream whose proposal, data and end arrive before they answered).
// Once the listener has answered on the connection, a lazy stream's end
// travels with its data; its first confirmed answer marks the connection.
TEST_F(MultistreamTest, lazy_dialer_ends_after_the_answer_or_at_once_where_the_listener_has_answered) {
  for (const bool answered_before : {false, true}) {
    SCOPED_TRACE(answered_before ? "answered before" : "first stream");
    auto answered = std::make_shared<bool>(answered_before);
    auto pipe = make_memory_pipe(io.get_executor());
    StreamPtr mine = std::move(pipe.first), theirs = std::move(pipe.second);
    bool half_closed = false;
    bool half_closed_before_answer = false;
    std::string reply(4, '\0');
    run_all(
        io,
        [&]() -> awaitable<void> {
          auto s = co_await dial_select_lazy(std::move(mine), "/rr/1", answered);
          const BytesView ping = as_bytes("ping");
          co_await (*s)->write(ping);
          auto c = co_await (*s)->close_write();
          EXPECT_TRUE(c) << c.error().message();
          half_closed = true;
          auto r = co_await read_exact(**s, MutableBytesView(reinterpret_cast<std::uint8_t*>(reply.data()), 4));
          EXPECT_TRUE(r) << r.error().message();
        },
        [&]() -> awaitable<void> {
          const Bytes sent = concat({msg(kProtocolId), msg("/rr/1"), Bytes{'p', 'i', 'n', 'g'}});
          Bytes got(sent.size());
          co_await read_exact(*theirs, got);
          EXPECT_EQ(got, sent);
          co_await let_others_run();
          half_closed_before_answer = half_closed;
          const Bytes answer = concat({msg(kProtocolId), msg("/rr/1")});
          co_await theirs->write(answer);
          std::uint8_t b[1];
          auto end = co_await theirs->read_some(b);
          EXPECT_EQ(end.error(), boost::asio::error::eof);
          const BytesView pong = as_bytes("pong");
          co_await theirs->write(pong);
          co_await theirs->close();
        });
    EXPECT_EQ(half_closed_before_answer, answered_before);
    EXPECT_TRUE(*answered);
    EXPECT_EQ(reply, "pong");
  }
}

TEST_F(MultistreamTest, lazy_dialer_reader_and_writer_share_one_check_of_the_answer) {
  struct Case {
    const char* name;
    Bytes answer;
    ErrorCode error;  // none: the echo comes back
  };
  const Case cases[] = {
      {"taken", concat({msg(kProtocolId), msg("/echo/1")}), {}},
      {"refused", concat({msg(kProtocolId), msg(kNotAvailable)}), netstack::Error::unsupported_protocol},
  };
  const Bytes abc{'a', 'b', 'c'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain variables: clang 14 cannot capture structured bindings.
    auto pipe = make_memory_pipe(io.get_executor());
    StreamPtr mine = std::move(pipe.first), theirs = std::move(pipe.second);
    StreamPtr lazy;
    Result<Bytes> back{Bytes{}};
    Result<void> closed;
    // The writer half-closes while the reader waits for the answer.
    auto writer = [&]() -> awaitable<void> {
      co_await lazy->write(abc);
      closed = co_await lazy->close_write();
    };
    run_all(
        io,
        [&]() -> awaitable<void> {
          auto l = co_await dial_select_lazy(std::move(mine), "/echo/1");
          lazy = std::move(*l);
          auto ex = co_await boost::asio::this_coro::executor;
          boost::asio::co_spawn(ex, writer, boost::asio::detached);
          back = co_await read_to_end(*lazy, 16);
        },
        [&]() -> awaitable<void> {
          Bytes proposal(msg(kProtocolId).size() + msg("/echo/1").size());
          co_await read_exact(*theirs, proposal);
          co_await let_others_run();
          co_await theirs->write(c.answer);
          if (c.error) co_return;
          auto data = co_await read_to_end(*theirs, 16);
          EXPECT_TRUE(data);
          if (data) co_await theirs->write(*data);
          co_await theirs->close();
        });
    if (!c.error) {
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, abc);
      EXPECT_TRUE(closed) << closed.error().message();
    } else {
      EXPECT_EQ(back.error(), c.error);
      EXPECT_EQ(closed.error(), c.error);
    }
  }
}

TEST_F(MultistreamTest, listener_refuses_hostile_input) {
  struct Case {
    const char* name;
    Bytes input;
    ErrorCode expected;
  } cases[] = {
      {"wrong header", msg("/multistream/2.0.0"), Error::wrong_header},
      {"no newline", from_hex("03616263"), Error::malformed_message},
      {"embedded newline", concat({msg(kProtocolId), from_hex("04610a620a")}), Error::malformed_message},
      {"length over limit", from_hex("ffff03"), Error::message_too_long},
      {"zero length", from_hex("00"), Error::malformed_message},
      {"overlong varint", from_hex("8080808080808080808001"), Error::malformed_message},
      {"ends early", concat({msg(kProtocolId), from_hex("10616263")}), asio::error::eof},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe_ab = make_memory_pipe(io.get_executor());
    auto& a = pipe_ab.first;
    auto& b = pipe_ab.second;
    Result<std::string> l;
    run_all(io, [&]() -> awaitable<void> {
      co_await a->write(c.input);
      co_await a->close_write();
      const std::vector<std::string> protos{"/a/1"};
        l = co_await listen_select(*b, protos);
    });
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), c.expected) << l.error().message();
  }
}

TEST_F(MultistreamTest, listener_stops_after_too_many_proposals) {
  Result<std::string> l;
  run_all(
      io,
      [&]() -> awaitable<void> {
        Bytes all = msg(kProtocolId);
        for (int i = 0; i <= kMaxProposals; ++i) {
          auto m = msg("/nope/" + std::to_string(i));
          all.insert(all.end(), m.begin(), m.end());
        }
        co_await dialer.write(all);
      },
      [&]() -> awaitable<void> { const std::vector<std::string> protos{"/a/1"};
        l = co_await listen_select(listener, protos); });
  EXPECT_EQ(l.error(), Error::too_many_proposals);
}

TEST(MultistreamCodec, decodes_incrementally) {
  Bytes m = msg("/ipfs/ping/1.0.0");
  std::string text;
  std::size_t used = 0;
  ErrorCode ec;
  for (std::size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(decode_message(BytesView(m).first(i), text, used, ec), DecodeStatus::incomplete);
  }
  ASSERT_EQ(decode_message(m, text, used, ec), DecodeStatus::ok);
  EXPECT_EQ(text, "/ipfs/ping/1.0.0");
  EXPECT_EQ(used, m.size());
}

}  // namespace
}  // namespace netstack::multistream
