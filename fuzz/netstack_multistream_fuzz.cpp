// multistream-select from hostile bytes: the codec and a listener fed the
// bytes over an in-memory pipe.
#include <boost/asio/io_context.hpp>

#include "netstack/core/memory_stream.h"
#include "netstack/multistream/multistream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netstack;
  const BytesView in(data, size);
  std::string text;
  std::size_t used = 0;
  ErrorCode ec;
  (void)multistream::decode_message(in, text, used, ec);

  boost::asio::io_context io;
  auto pipe_ab = make_memory_pipe(io.get_executor());
    auto& a = pipe_ab.first;
    auto& b = pipe_ab.second;
  Bytes input(in.begin(), in.end());
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await a->write(input);
    co_await a->close_write();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    const std::vector<std::string> protocols{"/a/1.0.0", "/b/1.0.0"};
    co_await multistream::listen_select(*b, protocols);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto pipe_cd = make_memory_pipe(io.get_executor());
    auto& c = pipe_cd.first;
    auto& d = pipe_cd.second;
    co_await d->write(input);
    co_await d->close_write();
    const std::vector<std::string> protocols{"/a/1.0.0"};
    co_await multistream::dial_select(*c, protocols);
  }, asio::detached);
  io.run();
  return 0;
}
