/*
 * Tests protocol negotiation over in-memory pipes, with a dialer and a listener as coroutines on
 * one io_context. They store their outcomes in locals captured by reference, which are checked
 * once run_all returns. The eager dial_select takes the listener's answer before it returns, while
 * dial_select_lazy hands back a stream at once and checks the answer on a later read or
 * half-close; several tests are about when that check happens. Order between the sides is staged
 * by giving the other coroutines a few turns before the next step. The last tests feed the
 * listener broken input and the decoder partial input.
 */
#include "netstack/multistream/multistream.h"

#include <gtest/gtest.h>

#include "netstack/core/memory_stream.h"
#include "tests/netstack/scripted_stream.h"
#include "tests/netstack/test_util.h"

namespace netstack::multistream {
namespace {

using test::from_hex;
using test::run_all;

// The wire form of one message: a length that counts the newline, the text, the newline. "abc"
// becomes 04 61 62 63 0a.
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
  // Declared after io because it is built on io's executor, and therefore destroyed before it.
  std::pair<StreamPtr, StreamPtr> pipe = make_memory_pipe(io.get_executor());
  // Refers to the stream, not to the pointer in `pipe`. After pipe.first is moved away, `dialer`
  // is valid just as long as the new owner keeps the stream.
  Stream& dialer = *pipe.first;
  Stream& listener = *pipe.second;
};

// "/a/1" is refused and "/b/1" taken, so the listener has to go on reading proposals after a
// refusal and the dialer has to go on to its next one.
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
  // The choice is recorded on the stream as well as returned.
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
        // After a refusal the listener waits for another proposal; closing is what ends its
        // select.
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
    // The five bytes of "hello" follow the proposal's newline directly. If the select read ahead
    // and dropped them, the read below would not get them.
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
        // Returns without the listener's answer and takes over the stream, which is why pipe.first
        // is moved in.
        auto s = co_await dial_select_lazy(std::move(pipe.first), "/echo/1");
        EXPECT_TRUE(s);
        co_await (*s)->write(as_bytes("ping"));
        // This first read has to strip the header and the echoed protocol before it hands out
        // data, or `reply` would hold their bytes in place of "pong".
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
  // Starts as a success, so the test fails if the coroutine never gets to the read.
  Result<std::size_t> read{0u};
  run_all(
      io,
      [&]() -> awaitable<void> {
        auto s = co_await dial_select_lazy(std::move(pipe.first), "/x/1");
        // The dial can't know of the refusal yet, so the first read is where the error surfaces.
        std::uint8_t b[1];
        read = co_await (*s)->read_some(b);
      },
      [&]() -> awaitable<void> { const std::vector<std::string> protos{"/y/1"};
        co_await listen_select(listener, protos); });
  EXPECT_EQ(read.error(), netstack::Error::unsupported_protocol);
}

// The listener's answers reach a lazy dialer held (there when it first
// reads), in part, or later. A reader takes the answers and the data behind
// them from what the stream holds, without waiting; where they are not all
// there it waits and goes on from what it took.
TEST(LazyDialer, checks_answers_held_or_arriving_and_reads_the_data_behind_them) {
  using Piece = test::ScriptedStream::Piece;
  const auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const std::string header = str(msg(kProtocolId)), answer = str(msg("/echo/1"));
  struct Case {
    const char* name;
    // Each piece is text plus a flag: true for bytes the stream already holds, false for bytes
    // that arrive after a wait.
    std::deque<Piece> script;
    Result<std::string> read;  // read_to_end's outcome: the data behind the answers, or the failure
    bool without_waiting;
  };
  const std::string end;
  // "/echo/1" encodes to 9 bytes: the length 8, seven characters and a newline. Cutting at 4
  // leaves the length and "/ec" held and the rest for later, so the check must resume in the
  // middle of a message. An end before the answer is complete counts as unsupported_protocol, not
  // as end of file.
  const std::vector<Case> cases{
      {"all held", {{header + answer + "pong", true}, {end, true}}, std::string("pong"), true},
      {"all later", {{header + answer + "pong", false}, {end, true}}, std::string("pong"), false},
      {"the header held, the answer later", {{header, true}, {answer + "pong", false}, {end, true}},
       std::string("pong"), false},
      {"the answer cut inside its text", {{header + answer.substr(0, 4), true}, {answer.substr(4) + "pong", false}, {end, true}},
       std::string("pong"), false},
      {"the answers held, the data later", {{header + answer, true}, {"pong", false}, {end, true}}, std::string("pong"),
       false},
      {"refused, held", {{header + str(msg(kNotAvailable)), true}, {end, true}},
       ErrorCode(netstack::Error::unsupported_protocol), true},
      {"refused, later", {{header, true}, {str(msg(kNotAvailable)), false}, {end, true}},
       ErrorCode(netstack::Error::unsupported_protocol), false},
      {"another answer", {{header + str(msg("/other/1")), true}, {end, true}}, ErrorCode(Error::unexpected_answer),
       true},
      {"another header", {{str(msg("/other/1.0.0")) + answer, true}, {end, true}}, ErrorCode(Error::wrong_header),
       true},
      {"the end before the answer", {{header, true}, {end, true}}, ErrorCode(netstack::Error::unsupported_protocol),
       true},
      {"the end before anything", {{end, false}}, ErrorCode(netstack::Error::unsupported_protocol), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto owned = std::make_unique<test::ScriptedStream>(io.get_executor(), c.script);
    // Taken before `owned` is moved from. It must be used while `s` lives, so the checks on it
    // stay inside the coroutine.
    const auto& scripted = *owned;  // owned by the lazy stream while it lives
    run_all(io, [&]() -> awaitable<void> {
      auto s = co_await dial_select_lazy(std::move(owned), "/echo/1");
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto all = co_await read_to_end(**s, 64);
      // read_to_end gives bytes, so both outcomes are turned into a Result of a string to compare
      // data and errors alike.
      EXPECT_EQ(all ? Result<std::string>(str(*all)) : Result<std::string>(all.error()), c.read);
      // Header and proposal go out once and nothing else does, whatever the listener answers.
      EXPECT_EQ(scripted.written, concat({msg(kProtocolId), msg("/echo/1")}));
      // Checked in one direction only: a case that expects waiting does not say how many waits
      // there are.
      if (c.without_waiting) {
        EXPECT_EQ(scripted.waits, 0);
      }
    });
  }
}

// Lets every other ready coroutine on the executor run a few steps.
awaitable<void> let_others_run() {
  auto ex = co_await boost::asio::this_coro::executor;
  // Each post puts this coroutine behind those already queued, so ten rounds carry a ready one
  // through several steps. It does not wait for timers or for input that has yet to come.
  for (int i = 0; i < 10; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// A lazy stream's first end waits for the listener's answer (js listeners
// reset a stream whose proposal, data and end arrive before they answered).
// Once the listener has answered on the connection, a lazy stream's end
// travels with its data; its first confirmed answer marks the connection.
TEST_F(MultistreamTest, lazy_dialer_ends_after_the_answer_or_at_once_where_the_listener_has_answered) {
  for (const bool answered_before : {false, true}) {
    SCOPED_TRACE(answered_before ? "answered before" : "first stream");
    // One flag for all lazy streams of a connection, hence shared. False makes the first
    // half-close wait for the answer, true lets it go out at once.
    auto answered = std::make_shared<bool>(answered_before);
    // A new pipe per round, hiding the fixture's, since each round uses up both ends.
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
          // In the first round this stays suspended until the listener has written its answer; in
          // the second it returns before that.
          auto c = co_await (*s)->close_write();
          EXPECT_TRUE(c) << c.error().message();
          half_closed = true;
          auto r = co_await read_exact(**s, MutableBytesView(reinterpret_cast<std::uint8_t*>(reply.data()), 4));
          EXPECT_TRUE(r) << r.error().message();
        },
        [&]() -> awaitable<void> {
          const Bytes sent = concat({msg(kProtocolId), msg("/rr/1"), Bytes{'p', 'i', 'n', 'g'}});
          Bytes got(sent.size());
          // Reads exactly the bytes sent before the end, so it finishes in both rounds whether or
          // not the dialer has half-closed.
          co_await read_exact(*theirs, got);
          EXPECT_EQ(got, sent);
          co_await let_others_run();
          // Sampled after the dialer had its turns and before the answer is written. Sampling
          // later would give true in both rounds.
          half_closed_before_answer = half_closed;
          const Bytes answer = concat({msg(kProtocolId), msg("/rr/1")});
          co_await theirs->write(answer);
          std::uint8_t b[1];
          // The dialer's end must still arrive, straight after its data. In the first round it is
          // the answer just written that sets it free.
          auto end = co_await theirs->read_some(b);
          EXPECT_EQ(end.error(), boost::asio::error::eof);
          const BytesView pong = as_bytes("pong");
          co_await theirs->write(pong);
          co_await theirs->close();
        });
    EXPECT_EQ(half_closed_before_answer, answered_before);
    // In the first round the lazy stream itself has to set this, having seen the answer confirmed.
    EXPECT_TRUE(*answered);
    EXPECT_EQ(reply, "pong");
  }
}

// The answer comes once, yet a pending read and a pending half-close both depend on it. If each
// tried to consume its own copy, one would take the echoed data for an answer or wait for bytes
// that never come.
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
    // Lives outside the coroutines because the reader and the writer use it at the same time.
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
          // Sized to stop right after the proposal, so the writer's "abc" stays in the pipe for
          // the echo.
          Bytes proposal(msg(kProtocolId).size() + msg("/echo/1").size());
          co_await read_exact(*theirs, proposal);
          // Lets the reader and the writer both reach their wait before the answer goes out.
          co_await let_others_run();
          co_await theirs->write(c.answer);
          // `theirs` stays open here, so the dialer's error has to come from the refusal and not
          // from the stream ending.
          if (c.error) co_return;
          // Returns once the dialer has half-closed, so the echo also shows that close_write got
          // through after the answer.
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
      // Both waiters must get the same error; neither may be left waiting or be told of success.
      EXPECT_EQ(back.error(), c.error);
      EXPECT_EQ(closed.error(), c.error);
    }
  }
}

// The numbers behind some inputs: "ffff03" is a length of 65535, the overlong varint has 11 bytes
// where 64 bits need at most 10, and "10616263" announces 16 bytes but brings 3. The embedded
// newline sits inside a length that is otherwise right, with a newline at its end.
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
      // Ends the input, so the short message is reported as end of file and the listener does not
      // wait for the missing bytes.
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
        // Runs to kMaxProposals inclusive, which is one proposal more than the limit. All are sent
        // without reading the refusals.
        for (int i = 0; i <= kMaxProposals; ++i) {
          auto m = msg("/nope/" + std::to_string(i));
          all.insert(all.end(), m.begin(), m.end());
        }
        co_await dialer.write(all);
      },
      [&]() -> awaitable<void> { const std::vector<std::string> protos{"/a/1"};
        l = co_await listen_select(listener, protos); });
  // The limit has an error of its own, distinct from finding no common protocol.
  EXPECT_EQ(l.error(), Error::too_many_proposals);
}

TEST(MultistreamCodec, decodes_incrementally) {
  Bytes m = msg("/ipfs/ping/1.0.0");
  std::string text;
  std::size_t used = 0;
  ErrorCode ec;
  // Tries every proper prefix, the empty one included. The text has 16 characters, so with length
  // byte and newline the message is 18 bytes and the prefixes run from 0 to 17. Each must ask for
  // more input and not report an error.
  for (std::size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(decode_message(BytesView(m).first(i), text, used, ec), DecodeStatus::incomplete);
  }
  ASSERT_EQ(decode_message(m, text, used, ec), DecodeStatus::ok);
  EXPECT_EQ(text, "/ipfs/ping/1.0.0");
  // `used` counts the length prefix and the newline, though `text` holds neither, so a caller can
  // skip exactly one message.
  EXPECT_EQ(used, m.size());
}

}  // namespace
}  // namespace netstack::multistream
