// multistream-select from hostile bytes: the codec and a listener fed the
// bytes over an in-memory pipe; a lazy dialer and a deferred listener fed them
// over a stream that holds their first part and hands over the rest later.
#include <boost/asio/io_context.hpp>

#include "netstack/core/memory_stream.h"
#include "netstack/multistream/multistream.h"
#include "tests/netstack/scripted_stream.h"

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
  // The first byte chooses where what is held ends.
  const std::size_t held = size == 0 ? 0 : data[0] % size;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto script = [&] {
    std::deque<test::ScriptedStream::Piece> pieces;
    if (held > 0) pieces.push_back({bytes.substr(0, held), true});
    if (held < size) pieces.push_back({bytes.substr(held), false});
    pieces.push_back({"", true});  // the end
    return pieces;
  };
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto lazy = co_await multistream::dial_select_lazy(std::make_unique<test::ScriptedStream>(io.get_executor(), script()),
                                                       "/a/1.0.0");
    if (lazy) co_await read_to_end(**lazy, 4096);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    StreamPtr s = std::make_unique<test::ScriptedStream>(io.get_executor(), script());
    const std::vector<std::string> protocols{"/a/1.0.0", "/b/1.0.0"};
    if (co_await multistream::listen_select_deferred(s, protocols)) {
      co_await read_to_end(*s, 4096);
      co_await s->write(BytesView(data, size));
      co_await s->close();
    }
  }, asio::detached);
  io.run();
  return 0;
}
