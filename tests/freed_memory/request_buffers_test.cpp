// A passphrase sent through the bridge (HTTP and WebSocket) must not be left
// in memory the program releases: this binary replaces operator delete and
// scans every block released while a request runs for a marker passphrase
// (under AddressSanitizer, whose allocator stays, a free hook does the same).
// The client side builds and wipes its own copies, so any hit is the
// server's.
#include <malloc.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "src/crypto/secret_bytes.h"
#include "src/ipc/http_bridge.h"
#include "tests/support/loopback_bridge.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_OWN_ALLOCATOR 1
#endif
#endif
#ifdef OSTREL_OWN_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_hits{0};
char g_marker[64];
std::size_t g_marker_size = 0;
char* volatile g_escaped = nullptr;

// A plain loop: no library call that a sanitizer intercepts.
bool holds_marker(const volatile void* block, std::size_t size) noexcept {
  const auto* bytes = static_cast<const volatile char*>(block);
  for (std::size_t i = 0; i + g_marker_size <= size; ++i) {
    std::size_t k = 0;
    while (k < g_marker_size && bytes[i + k] == g_marker[k]) ++k;
    if (k == g_marker_size) return true;
  }
  return false;
}

#ifdef OSTREL_OWN_ALLOCATOR
// Runs before the sanitizer takes the block back, while it is still readable.
void on_free(const volatile void* p) {
  if (p == nullptr || !g_armed.load(std::memory_order_acquire)) return;
  if (holds_marker(p, __sanitizer_get_allocated_size(p))) g_hits.fetch_add(1);
}
void on_malloc(const volatile void*, std::size_t) {}
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#else
void scan_released(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_acquire)) return;
  if (holds_marker(p, ::malloc_usable_size(p))) g_hits.fetch_add(1);
}
#endif

}  // namespace

#ifndef OSTREL_OWN_ALLOCATOR
// The replacements pair malloc with free; g++ cannot see that through them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  scan_released(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#endif

namespace ostrel::ipc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A text that is wiped when it goes; reserved up front so it never
// reallocates (and leaves no copy behind).
struct Wiped {
  Wiped() { text.reserve(1024); }
  ~Wiped() { crypto::wipe(text); }
  std::string text;
};

void set_marker(std::string_view m) {
  std::memcpy(g_marker, m.data(), m.size());
  g_marker_size = m.size();
}
std::string_view marker() { return {g_marker, g_marker_size}; }

// A bridge on two threads with one command that takes a passphrase and
// wipes its copy when done, as the identity commands do.
class Server {
 public:
  Server() {
    bridge_.table.add_async("check_passphrase", ErrorForm::Object, [](Call& call) -> asio::awaitable<CommandResult> {
      auto passphrase = call.arg<std::string>("passphrase");
      if (!passphrase) co_return passphrase.error();
      const bool right = *passphrase == marker();
      crypto::wipe(*passphrase);
      co_return Json(right);
    });
    port_ = *bridge_.start();
  }
  std::uint16_t port() const { return port_; }

 private:
  test::LoopbackBridge bridge_{AssetTable{{}}, HttpBridgeOptions{0, "secret-token", 1024 * 1024, false}, 2};
  std::uint16_t port_ = 0;
};

tcp::socket connect(asio::io_context& ioc, std::uint16_t port) {
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return sock;
}

// One POST on its own connection; answers the whole response text.
std::string post(std::uint16_t port, std::string_view command, const Wiped& args) {
  asio::io_context ioc;
  auto sock = connect(ioc, port);
  Wiped request;
  request.text += "POST /ipc/";
  request.text += command;
  request.text += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nAuthorization: Bearer secret-token\r\nContent-Type: application/json\r\n"
                  "Connection: close\r\nContent-Length: " +
                  std::to_string(args.text.size()) + "\r\n\r\n";
  request.text += args.text;
  asio::write(sock, asio::buffer(request.text));
  std::string response;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(response), ec);
  return response;
}

// One request over a WebSocket, framed by hand so the client's copies are
// its own to wipe; answers the reply frame's text.
std::string over_websocket(std::uint16_t port, std::string_view command, const Wiped& args) {
  asio::io_context ioc;
  auto sock = connect(ioc, port);
  const std::string handshake = "GET /ipc/ws?token=secret-token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(sock, asio::buffer(handshake));
  std::string head;
  asio::read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n");
  if (head.find(" 101 ") == std::string::npos) return head;

  Wiped payload;
  payload.text += R"({"id":1,"cmd":")";
  payload.text += command;
  payload.text += R"(","args":)";
  payload.text += args.text;
  payload.text += "}";
  Wiped frame;
  const std::size_t n = payload.text.size();
  frame.text += static_cast<char>(0x81);  // a final text frame
  if (n < 126) {
    frame.text += static_cast<char>(0x80 | n);
  } else {
    frame.text += static_cast<char>(0x80 | 126);
    frame.text += static_cast<char>(n >> 8);
    frame.text += static_cast<char>(n & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  frame.text.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) frame.text += static_cast<char>(payload.text[i] ^ key[i % 4]);
  asio::write(sock, asio::buffer(frame.text));

  unsigned char h[4];
  asio::read(sock, asio::buffer(h, 2));
  std::size_t len = h[1] & 0x7F;
  if (len == 126) {
    asio::read(sock, asio::buffer(h + 2, 2));
    len = static_cast<std::size_t>(h[2]) << 8 | h[3];
  }
  std::string reply(len, '\0');
  asio::read(sock, asio::buffer(reply));
  return reply;
}

// `{"passphrase":"<marker>"}` with the first character written as a \u escape.
void escaped_args(Wiped& out) {
  char esc[8];
  std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(marker()[0]));
  out.text += R"({"passphrase":")";
  out.text += esc;
  out.text += marker().substr(1);
  out.text += R"("})";
}

void plain_args(Wiped& out) {
  out.text += R"({"passphrase":")";
  out.text += marker();
  out.text += R"("})";
}

void repeated_args(Wiped& out) {
  plain_args(out);
  out.text.pop_back();
  out.text += R"(,"passphrase":"something else"})";
}

// More members after it: the object grows while the passphrase is in it.
void followed_args(Wiped& out) {
  plain_args(out);
  out.text.pop_back();
  out.text += R"(,"a":1,"b":[2],"c":{"d":"e"},"f":"g"})";
}

class FreedRequestBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef OSTREL_OWN_ALLOCATOR
    ASSERT_NE(g_hooked, 0) << "the sanitizer took no free hook";
#endif
  }
};

// The scan is not blind: a copy released unwiped is found.
TEST_F(FreedRequestBuffers, a_released_copy_is_found) {
  set_marker("released-unwiped-7d1e");
  g_hits = 0;
  g_armed = true;
  char* copy = new char[64];
  std::memcpy(copy, g_marker, g_marker_size);
  g_escaped = copy;  // through a volatile, so the compiler keeps the block
  delete[] g_escaped;
  g_armed = false;
  EXPECT_EQ(g_hits, 1);
}

TEST_F(FreedRequestBuffers, no_released_block_holds_a_passphrase_sent_to_a_command) {
  struct Case {
    const char* name;
    const char* command;
    void (*args)(Wiped&);
    const char* answer;  // found in the response
  };
  const Case cases[] = {
      {"plain", "check_passphrase", plain_args, "true"},
      {"escaped", "check_passphrase", escaped_args, "true"},
      {"repeated key", "check_passphrase", repeated_args, "false"},
      {"more keys", "check_passphrase", followed_args, "true"},
      {"unknown command", "no_such_command", plain_args, "not found"},
  };
  // Long texts live in their own blocks; short ones inside the string object.
  for (const char* m : {"correct horse battery staple 4f9a2c", "Qx7pass9Zk3w"}) {
    for (const auto& c : cases) {
      for (const bool websocket : {false, true}) {
        SCOPED_TRACE(fmt::format("{} / {} / {}", m, c.name, websocket ? "WebSocket" : "HTTP"));
        set_marker(m);
        g_hits = 0;
        g_armed = true;
        {
          Server server;
          Wiped args;
          c.args(args);
          const std::string answer =
              websocket ? over_websocket(server.port(), c.command, args) : post(server.port(), c.command, args);
          EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
        }
        g_armed = false;
        EXPECT_EQ(g_hits, 0);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::ipc
