#include "netstack/core/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <string>

#include "netstack/core/error.h"
#include "netstack/core/memory_stream.h"
#include "tests/netstack/scripted_stream.h"
#include "tests/netstack/test_util.h"

namespace netstack {
namespace {

struct ReadToEndCase {
  std::size_t size;    // bytes the writer sends before its end
  std::size_t max;     // the reader's limit
  std::size_t piece;   // the writer's write size
  bool fits;
};

class ReadToEnd : public ::testing::TestWithParam<ReadToEndCase> {};

// Everything up to the limit arrives intact however it was cut, and one
// byte past the limit is refused.
TEST_P(ReadToEnd, reads_up_to_the_limit_and_refuses_one_byte_more) {
  const ReadToEndCase c = GetParam();
  asio::io_context io;
  auto pipe = make_memory_pipe(io.get_executor());
  auto& writer = pipe.first;
  auto& reader = pipe.second;
  Bytes sent(c.size);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Result<Bytes> got = Bytes{};
  test::run_all(
      io,
      [&]() -> awaitable<void> {
        for (std::size_t off = 0; off < sent.size(); off += c.piece) {
          const std::size_t n = std::min(c.piece, sent.size() - off);
          if (!co_await writer->write(BytesView(sent.data() + off, n))) co_return;
        }
        co_await writer->close_write();
      },
      [&]() -> awaitable<void> { got = co_await read_to_end(*reader, c.max); });
  if (c.fits) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, sent);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), make_error_code(Error::limit_exceeded));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadToEnd,
    ::testing::Values(ReadToEndCase{0, 16, 1, true}, ReadToEndCase{16, 16, 16, true},
                      ReadToEndCase{17, 16, 17, false}, ReadToEndCase{17, 16, 1, false},
                      ReadToEndCase{1024, 1024, 1024, true}, ReadToEndCase{1025, 1024, 1025, false},
                      ReadToEndCase{5000, 100000, 777, true}, ReadToEndCase{300000, 300000, 65536, true},
                      ReadToEndCase{300001, 300000, 65536, false}));

struct HeldBytesCase {
  const char* name;
  std::deque<test::ScriptedStream::Piece> script;
  std::string read;  // what a length prefix and its message, then the rest to the end, give
  int waits;         // read_some calls: one per piece that was not held yet
};

// The length prefix and its message, through the awaitable helpers or by
// taking what is held first and awaiting only where that stopped.
awaitable<Result<std::string>> read_prefixed_message(Stream& s, bool held_first) {
  LengthPrefixReader prefix(1024);
  Result<std::size_t> n = ErrorCode(asio::error::would_block);
  if (held_first) n = prefix.take_held(s);
  if (would_wait(n)) n = co_await prefix.read(s);
  if (!n) co_return n.error();
  const std::size_t len = *n;
  std::string message(len, '\0');
  const MutableBytesView into(reinterpret_cast<std::uint8_t*>(message.data()), len);
  std::size_t done = 0;
  Result<void> r = ErrorCode(asio::error::would_block);
  if (held_first) r = take_held_exact(s, into, done);
  if (would_wait(r)) r = co_await read_exact(s, into.subspan(done));
  if (!r) co_return r.error();
  co_return message;
}

// Bytes a stream already holds are taken without waiting; read_some is
// awaited only for what has not arrived, and the bytes read are the same.
TEST(ReadHelpers, take_held_bytes_at_once_and_wait_only_for_later_ones) {
  const HeldBytesCase cases[] = {
      {"all held", {{"\x03" "abcdef", true}, {"", true}}, "abc|def", 0},
      {"prefix's second byte later",
       {{"\x81", true}, {"\x01", false}, {std::string(129, 'x'), true}, {"", true}},
       std::string(129, 'x') + "|",
       1},
      {"message later", {{"\x02", true}, {"hi", false}, {"", true}}, "hi|", 1},
      {"message in two pieces", {{"\x04" "ab", true}, {"cd!", false}, {"", false}}, "abcd|!", 2},
      {"end later", {{"\x01" "a", true}, {"tail", true}, {"", false}}, "a|tail", 1},
  };
  for (const auto& c : cases) {
    for (const bool held_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held_first ? ", held bytes first" : ""));
      asio::io_context io;
      test::ScriptedStream stream(io.get_executor(), c.script);
      std::string got;
      test::run_all(io, [&]() -> awaitable<void> {
        auto message = co_await read_prefixed_message(stream, held_first);
        if (!message) co_return;
        auto rest = co_await read_to_end(stream, 1024);
        if (!rest) co_return;
        got = *message + "|" + std::string(rest->begin(), rest->end());
      });
      EXPECT_EQ(got, c.read);
      EXPECT_EQ(stream.waits, c.waits);
    }
  }
}

// A prefix that is too long or over the limit is refused, whether its bytes
// were held or came later; a stream that ends inside one reports its end.
TEST(ReadHelpers, length_prefix_errors_are_the_same_held_or_awaited) {
  struct Case {
    const char* name;
    std::deque<test::ScriptedStream::Piece> script;
    ErrorCode error;
  };
  const Case cases[] = {
      {"over the limit", {{"\x81", true}, {"\x08", false}}, Error::limit_exceeded},  // 1025
      {"ten bytes", {{std::string(5, '\x80'), true}, {std::string(5, '\x80'), false}}, Error::malformed},
      {"not minimal", {{"\x80", false}, {std::string(1, '\0'), true}}, Error::malformed},
      {"ends inside", {{"\x80", true}, {"", false}}, asio::error::eof},
  };
  for (const auto& c : cases) {
    for (const bool held_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held_first ? ", held bytes first" : ""));
      asio::io_context io;
      test::ScriptedStream stream(io.get_executor(), c.script);
      ErrorCode got;
      test::run_all(io, [&]() -> awaitable<void> {
        auto message = co_await read_prefixed_message(stream, held_first);
        if (!message) got = message.error();
      });
      EXPECT_EQ(got, c.error);
    }
  }
}

// A stream whose try_write_some takes at most `piece` bytes a call while it
// has room, then nothing; with no room and `refuse` set, it fails instead.
class RoomStream final : public Stream {
 public:
  RoomStream(const Executor& ex, std::size_t room, std::size_t piece, bool can_tell, bool refuse)
      : ex_(ex), room_(room), piece_(piece), can_tell_(can_tell), refuse_(refuse) {}

  std::string taken;

  Result<std::size_t> try_write_some(BytesView data) override {
    if (!can_tell_) return ErrorCode(asio::error::would_block);
    if (room_ == 0 && refuse_) return Error::stream_reset;
    const std::size_t n = std::min({data.size(), piece_, room_});
    taken.append(reinterpret_cast<const char*>(data.data()), n);
    room_ -= n;
    return n;
  }
  awaitable<Result<std::size_t>> read_some(MutableBytesView) override { co_return ErrorCode(asio::error::eof); }
  awaitable<Result<void>> write(BytesView) override { co_return Result<void>{}; }
  awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  awaitable<Result<void>> close() override { co_return Result<void>{}; }
  void reset() override {}
  Executor get_executor() const override { return ex_; }

 private:
  Executor ex_;
  std::size_t room_, piece_;
  bool can_tell_, refuse_;
};

// write_at_once hands over what the stream takes without waiting, in order,
// and stops where it takes nothing; a stream's error is reported.
TEST(WriteAtOnce, hands_over_what_fits_and_stops_where_the_stream_takes_nothing) {
  struct Case {
    const char* name;
    std::size_t room, piece;
    bool can_tell, refuse;
    Result<std::size_t> want;
  };
  const std::string data = "0123456789";
  const Case cases[] = {
      {"all fits, in pieces", 100, 4, true, false, std::size_t{10}},
      {"room for part", 6, 4, true, false, std::size_t{6}},
      {"no room", 0, 4, true, false, std::size_t{0}},
      {"cannot tell", 100, 4, false, false, std::size_t{0}},
      {"fails once full", 6, 4, true, true, ErrorCode(Error::stream_reset)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RoomStream stream(io.get_executor(), c.room, c.piece, c.can_tell, c.refuse);
    const auto got = write_at_once(stream, BytesView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(stream.taken, data.substr(0, *got));
    }
  }
}

}  // namespace
}  // namespace netstack
