#include "netstack/core/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "netstack/core/error.h"
#include "netstack/core/memory_stream.h"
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

}  // namespace
}  // namespace netstack
