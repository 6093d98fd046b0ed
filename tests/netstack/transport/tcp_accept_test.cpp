// The TCP listener's accept loop when the process is out of descriptors:
// it pauses between tries and writes one line, not one per failure, and
// goes on accepting once descriptors are free.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "netstack/core/deadline.h"
#include "netstack/core/log.h"
#include "netstack/transport/tcp/tcp_transport.h"
#include "netstack/transport/upgrade.h"

// Every accept of this test program passes here: the ones that fail for
// want of a descriptor are counted.
std::atomic<int> accepts_out_of_descriptors{0};

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
  const int r = real(fd, addr, len);
  if (r < 0 && errno == EMFILE) accepts_out_of_descriptors.fetch_add(1);
  return r;
}

namespace netstack {
namespace {

using namespace std::chrono_literals;
using TcpSocket = asio::ip::tcp::socket;

TEST(TcpAccept, out_of_descriptors_pauses_logs_once_and_recovers) {
#ifdef OSTREL_TEST_SANITIZED
  // The undefined-behaviour sanitizer reads a vtable it has not seen yet
  // through a pipe of its own: with no descriptor left it cannot, and it
  // reports a type mismatch that is not one.
  GTEST_SKIP() << "needs descriptors the sanitizer would take";
#endif
  std::mutex mutex;
  std::vector<std::string> lines;
  set_log_sink([&](LogLevel, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex);
    if (target == "netstack::tcp" && message.starts_with("accept on")) lines.emplace_back(message);
  });

  asio::io_context io;
  auto upgrade = std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(IdentityKey::generate()));
  tcp::TcpTransport transport(io.get_executor(), upgrade);
  auto listener = transport.listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener);
  TcpSocket client(io);
  client.connect(*tcp::to_endpoint((*listener)->local_address()));

  // No descriptor is left: the lowest free one is the limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  accepts_out_of_descriptors = 0;
  io.run_for(1500ms);
  const int tries = accepts_out_of_descriptors;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Tried at 0, 0.1, 0.3 and 0.7 s (pauses of 100 ms doubling), perhaps at
  // 1.5 s: a loop that did not pause would try thousands of times.
  EXPECT_GE(tries, 2);
  EXPECT_LE(tries, 5);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(1 failures since the last line)"), std::string::npos) << lines[0];
  }

  // Descriptors are free again: the waiting connection is taken, and its
  // end (before a word of the upgrade) ends the upgrade.
  bool closed = false;
  client.shutdown(asio::socket_base::shutdown_send);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    std::uint8_t buf[256];
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
    }
    closed = true;
    io.stop();
  }, asio::detached);
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(closed);
  (*listener)->close();
  set_log_sink({});
}

}  // namespace
}  // namespace netstack
