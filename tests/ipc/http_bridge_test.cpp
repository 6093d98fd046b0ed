#include "src/ipc/http_bridge.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "src/ipc/shell_facilities.h"
#include "tests/support/loopback_bridge.h"

// While set, the answer to a WebSocket upgrade cannot be written, as to a
// page that reads nothing: the upgrade stays under way.
std::atomic<bool> g_hold_upgrade_answers{false};
std::atomic<int> g_upgrade_answers_held{0};

namespace {
bool held_upgrade_answer(const void* data, std::size_t size) {
  constexpr std::string_view kSwitching = "HTTP/1.1 101";
  if (!g_hold_upgrade_answers || size < kSwitching.size() ||
      std::memcmp(data, kSwitching.data(), kSwitching.size()) != 0) {
    return false;
  }
  ++g_upgrade_answers_held;
  errno = EAGAIN;
  return true;
}
}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using Send = ssize_t (*)(int, const msghdr*, int);
  static const auto real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "sendmsg"));
  if (msg->msg_iovlen > 0 && held_upgrade_answer(msg->msg_iov[0].iov_base, msg->msg_iov[0].iov_len)) return -1;
  return real(fd, msg, flags);
}

extern "C" ssize_t send(int fd, const void* data, std::size_t size, int flags) {
  using Send = ssize_t (*)(int, const void*, std::size_t, int);
  static const auto real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
  if (held_upgrade_answer(data, size)) return -1;
  return real(fd, data, size, flags);
}

namespace ostrel::ipc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const unsigned char kIndex[] = "<!doctype html><div id=\"root\"></div>";
const unsigned char kScript[] = "console.log(1)";

std::atomic<int> g_ran{0};
std::atomic<int> g_started{0};

class HttpBridgeTest : public ::testing::Test {
 protected:
  HttpBridgeTest() {
    register_shell_facilities(server_.facility_table);
    server_.table.add_async("add", ErrorForm::Object, [](Call& call) -> asio::awaitable<CommandResult> {
      auto a = call.arg<std::int64_t>("a");
      if (!a) co_return a.error();
      ++g_ran;
      co_return Json(*a + 1);
    });
    // Answers after `ms` milliseconds, as a command still busy when the
    // program stops.
    server_.table.add_async("slow", ErrorForm::Object, [](Call& call) -> asio::awaitable<CommandResult> {
      auto ms = call.arg<std::int64_t>("ms");
      if (!ms) co_return ms.error();
      ++g_started;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
      co_await timer.async_wait(asio::use_awaitable);
      co_return Json("done");
    });
  }

  void SetUp() override {
    g_ran = 0;
    g_started = 0;
    auto port = server_.start();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }

  // One request on a fresh connection.
  http::response<http::string_body> send(http::verb verb, std::string target, std::string body = {},
                                         std::map<std::string, std::string> headers = {}) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
  }
  http::response<http::string_body> command(std::string name, std::string body,
                                            std::map<std::string, std::string> headers = {{"Authorization",
                                                                                           "Bearer secret-token"}}) {
    return send(http::verb::post, "/ipc/" + name, std::move(body), std::move(headers));
  }

  // A page's WebSocket, connected with the token. `receive_buffer`, when
  // set, is the socket's receive window.
  std::unique_ptr<websocket::stream<tcp::socket>> open_ws(asio::io_context& ioc, int receive_buffer = 0) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    if (receive_buffer > 0) {
      ws->next_layer().open(tcp::v4());
      ws->next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws->handshake(fmt::format("127.0.0.1:{}", port_), "/ipc/ws?token=secret-token");
    return ws;
  }
  // A page that has had one reply: its session is subscribed to events.
  std::unique_ptr<websocket::stream<tcp::socket>> open_page(asio::io_context& ioc, int receive_buffer = 0) {
    auto ws = open_ws(ioc, receive_buffer);
    ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"add","args":{"a":1}})")));
    beast::flat_buffer buf;
    ws->read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"id":1,"ok":true,"value":2})");
    return ws;
  }

  test::LoopbackBridge server_{
      AssetTable{{Asset{"/index.html", {kIndex, sizeof kIndex - 1}}, Asset{"/assets/app.js", {kScript, sizeof kScript - 1}}}},
      HttpBridgeOptions{0, "secret-token", 1024 * 1024, false},
      2};
  std::uint16_t port_ = 0;
};

TEST_F(HttpBridgeTest, command_with_the_token_is_answered) {
  auto res = command("add", R"({"a":41})");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "42");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(g_ran, 1);
}

TEST_F(HttpBridgeTest, rejections_carry_the_rejection_value) {
  struct Case {
    std::string name, body, expected;
  };
  const Case cases[] = {
      {"nope", "{}", R"("Command nope not found")"},
      {"add", "{}", R"("invalid args `a` for command `add`: command add missing required key a")"},
      {"plugin%3Aopener%7Copen_path", "{}", R"("Command plugin:opener|open_path not allowed by ACL")"},
      {"add", "{not json", R"("The request body is not valid JSON")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.body);
    auto res = command(c.name, c.body);
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_EQ(res.body(), c.expected);
  }
  auto raw = command("add", "\x01\x02", {{"Authorization", "Bearer secret-token"},
                                          {"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(raw.body(),
            R"("invalid args `a` for command `add`: command add expected a value for key a but the IPC call used a bytes payload")");
  EXPECT_EQ(g_ran, 0);
}

// A body nested hundreds of thousands deep is answered with the argument
// error: no handler, copy or writer ever walks it.
TEST_F(HttpBridgeTest, deeply_nested_bodies_get_the_argument_error) {
  const std::size_t depth = 400'000;
  const std::string nest = std::string(depth, '[') + std::string(depth, ']');
  auto res = command("plugin%3Aevent%7Cemit", R"({"event":"x","payload":)" + nest + "}");
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_EQ(res.body(),
            R"("invalid args `event` for command `plugin:event|emit`: the arguments are nested deeper than 128 levels")");
  auto add = command("add", R"({"a":)" + nest + "}");
  EXPECT_EQ(add.body(), R"("invalid args `a` for command `add`: the arguments are nested deeper than 128 levels")");
  EXPECT_EQ(g_ran, 0);
}

TEST_F(HttpBridgeTest, wrong_or_missing_token_is_refused_and_nothing_runs) {
  for (auto headers : std::vector<std::map<std::string, std::string>>{
           {}, {{"Authorization", "Bearer wrong-token!"}}, {{"Authorization", "Bearer secret-toke"}},
           {{"Authorization", "secret-token"}}, {{"Authorization", "Bearer "}}}) {
    auto res = command("add", R"({"a":1})", headers);
    EXPECT_EQ(res.result(), http::status::unauthorized);
  }
  EXPECT_EQ(g_ran, 0);
}

TEST_F(HttpBridgeTest, host_and_origin_must_name_this_server) {
  struct Case {
    std::map<std::string, std::string> headers;
    http::status expected;
  };
  std::string self = fmt::format("127.0.0.1:{}", port_);
  const Case cases[] = {
      {{{"Host", "evil.example:80"}}, http::status::forbidden},
      {{{"Host", "127.0.0.1"}}, http::status::forbidden},
      {{{"Host", fmt::format("127.0.0.2:{}", port_)}}, http::status::forbidden},
      {{{"Host", fmt::format("localhost:{}", port_)}}, http::status::ok},
      {{{"Origin", "http://evil.example"}}, http::status::forbidden},
      {{{"Origin", "null"}}, http::status::forbidden},
      {{{"Origin", "http://" + self}}, http::status::ok},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers["Authorization"] = "Bearer secret-token";
    auto res = command("add", R"({"a":1})", headers);
    EXPECT_EQ(res.result(), c.expected) << headers.begin()->first << ": " << headers.begin()->second;
    EXPECT_EQ(res.count(http::field::access_control_allow_origin), 0u);
  }
  // Assets need no token but still the right Host.
  EXPECT_EQ(send(http::verb::get, "/", "", {{"Host", "evil.example"}}).result(), http::status::forbidden);
  EXPECT_EQ(g_ran, 2);
}

TEST_F(HttpBridgeTest, assets_are_served_with_type_and_policy_and_routes_get_the_page) {
  for (const char* path : {"/", "/index.html", "/boards", "/chat/", "/nope/deeper?x=1"}) {
    SCOPED_TRACE(path);
    auto res = send(http::verb::get, path);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], "text/html");
    EXPECT_EQ(res.body(), reinterpret_cast<const char*>(kIndex));
    std::string csp(res["Content-Security-Policy"]);
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    EXPECT_NE(csp.find(fmt::format("ws://127.0.0.1:{}", port_)), std::string::npos) << csp;
  }
  auto js = send(http::verb::get, "/assets/app.js");
  EXPECT_EQ(js[http::field::content_type], "text/javascript");
  EXPECT_EQ(js.body(), "console.log(1)");
}

TEST_F(HttpBridgeTest, websocket_needs_the_token_and_carries_replies_and_events) {
  asio::io_context ioc;
  auto refused = [&](const std::string& target) {
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    beast::error_code ec;
    ws.handshake(fmt::format("127.0.0.1:{}", port_), target, ec);
    return static_cast<bool>(ec);
  };
  EXPECT_TRUE(refused("/ipc/ws?token=wrong"));
  EXPECT_TRUE(refused("/ipc/ws"));

  auto page = open_ws(ioc);
  auto& ws = *page;
  ws.write(asio::buffer(std::string(R"({"id":7,"cmd":"add","args":{"a":1}})")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"id":7,"ok":true,"value":2})");
  buf.consume(buf.size());

  ws.write(asio::buffer(std::string(R"({"id":8,"cmd":"nope","args":{}})")));
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"id":8,"ok":false,"value":"Command nope not found"})");
  buf.consume(buf.size());

  const std::string nest = std::string(100'000, '[') + std::string(100'000, ']');
  ws.write(asio::buffer(R"({"id":9,"cmd":"add","args":{"a":)" + nest + "}}"));
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()),
            R"({"id":9,"ok":false,"value":"invalid args `a` for command `add`: )"
            R"(the arguments are nested deeper than 128 levels"})");
  buf.consume(buf.size());

  // Once subscribed (the reply above proves the session is up), events arrive.
  server_.events.emit("deep_link_contact", Json("ostrel://abc"));
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"deep_link_contact","payload":"ostrel://abc"})");
}

// Events emitted from several threads while earlier frames are still being
// written all arrive, each thread's in the order it emitted them.
TEST_F(HttpBridgeTest, a_burst_of_events_from_several_threads_arrives_whole_and_in_order) {
  asio::io_context ioc;
  auto page = open_page(ioc);
  auto& ws = *page;
  beast::flat_buffer buf;

  constexpr int kThreads = 3;
  constexpr int kEach = 400;
  const std::string padding(2000, 'x');  // frames big enough to keep writes in flight
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) server_.events.emit("ostrel:network", Json{{"t", t}, {"i", i}, {"pad", padding}});
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    ws.read(buf);
    auto msg = Json::parse(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    const int t = msg["payload"]["t"].get<int>();
    ASSERT_EQ(msg["payload"]["i"].get<int>(), next[t]) << "thread " << t;
    ++next[t];
  }
  for (auto& e : emitters) e.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// A reload: the page goes away while a burst of events is still being
// written to it, and the new page gets replies and events as before.
TEST_F(HttpBridgeTest, a_page_gone_in_the_middle_of_a_burst_leaves_the_next_page_served) {
  asio::io_context ioc;
  beast::flat_buffer buf;
  auto first = open_page(ioc);
  const std::string padding(64 * 1024, 'x');  // more than the socket takes at once
  for (int i = 0; i < 50; ++i) server_.events.emit("ostrel:network", Json{{"i", i}, {"pad", padding}});
  first->read(buf);  // one event in: the rest are queued or being written
  buf.consume(buf.size());
  first->next_layer().close();  // gone without a closing handshake, as a reload
  first.reset();

  auto second = open_page(ioc);
  server_.events.emit("deep_link_contact", Json("ostrel://after"));
  second->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"deep_link_contact","payload":"ostrel://after"})");
}

// The command that asked for the stop is still being answered when the
// stop begins: its reply goes out on both transports before the connections
// close, and nothing new is taken meanwhile.
TEST_F(HttpBridgeTest, a_stop_lets_replies_already_owed_go_out_first) {
  asio::io_context ioc;
  auto page = open_ws(ioc);
  auto& ws = *page;
  ws.write(asio::buffer(std::string(R"({"id":1,"cmd":"slow","args":{"ms":400}})")));
  http::response<http::string_body> over_http;
  std::thread http_caller([&] { over_http = command("slow", R"({"ms":400})"); });
  while (g_started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  server_.http.stop(std::chrono::seconds(10));
  http_caller.join();
  EXPECT_EQ(over_http.result(), http::status::ok);
  EXPECT_EQ(over_http.body(), R"("done")");
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"id":1,"ok":true,"value":"done"})");
  buf.consume(buf.size());
  // Then the page's connection closes, and the port takes no new one.
  beast::error_code ec;
  ws.read(buf, ec);
  EXPECT_TRUE(ec);
  tcp::socket late(ioc);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_TRUE(ec);
}

// A page whose upgrade is still under way when the program stops (its
// answer cannot be written yet) is closed by the stop like any other.
TEST_F(HttpBridgeTest, a_stop_closes_a_page_whose_upgrade_is_under_way) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  g_upgrade_answers_held = 0;
  g_hold_upgrade_answers = true;
  const std::string upgrade = fmt::format(
      "GET /ipc/ws?token=secret-token HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port_);
  asio::write(sock, asio::buffer(upgrade));
  for (int i = 0; i < 500 && g_upgrade_answers_held == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(g_upgrade_answers_held.load(), 0) << "the upgrade was not answered";

  server_.http.stop(std::chrono::seconds(1));
  g_hold_upgrade_answers = false;
  // The connection ends without the upgrade's answer: the read sees its end
  // (or a reset), not a wait until the page's own time runs out.
  sock.non_blocking(false);
  timeval limit{5, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  const ssize_t n = ::recv(sock.native_handle(), &byte, 1, 0);
  const int err = errno;
  EXPECT_TRUE(n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK))
      << "the page's connection outlived the stop (read " << n << ", " << std::strerror(err) << ")";
}

// A slow page with a backlog of events: once the stop begins the queued
// events are dropped, so the owed reply is not stuck behind them and still
// reaches the page within the stop's limit.
TEST_F(HttpBridgeTest, a_stop_sends_the_owed_reply_ahead_of_queued_events) {
  asio::io_context ioc;
  // A small window, so most of the backlog waits in the bridge, not in the
  // kernel's buffers.
  auto page = open_page(ioc, 16 * 1024);
  auto& ws = *page;
  beast::flat_buffer buf;

  const std::string padding(64 * 1024, 'x');
  for (int i = 0; i < 300; ++i) server_.events.emit("ostrel:network", Json{{"i", i}, {"pad", padding}});
  ws.write(asio::buffer(std::string(R"({"id":2,"cmd":"slow","args":{"ms":100}})")));
  while (g_started < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread stopper([&] { server_.http.stop(std::chrono::seconds(2)); });

  // The page reads slowly: 300 events at this pace take 3 s.
  bool answered = false;
  int events_before = 0;
  for (;;) {
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) break;
    const auto msg = Json::parse(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    if (msg.contains("id")) {
      EXPECT_EQ(msg, Json::parse(R"({"id":2,"ok":true,"value":"done"})"));
      answered = true;
      break;
    }
    ++events_before;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopper.join();
  EXPECT_TRUE(answered) << events_before << " events were read and no reply";
  EXPECT_LT(events_before, 300);
}

// A reply that does not come within the limit does not hold the stop: the
// connection closes without it.
TEST_F(HttpBridgeTest, a_stop_waits_for_owed_replies_only_up_to_its_limit) {
  asio::io_context ioc;
  auto page = open_ws(ioc);
  auto& ws = *page;
  ws.write(asio::buffer(std::string(R"({"id":1,"cmd":"slow","args":{"ms":3600000}})")));
  while (g_started < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server_.http.stop(std::chrono::milliseconds(100));
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(buf.size(), 0u);
}

TEST_F(HttpBridgeTest, bridge_file_is_private_and_names_address_and_token) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrel-bridgefile-{}", ::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(write_bridge_file(dir / "bridge.json", server_.http, "secret-token"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "bridge.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir / "bridge.json");
  auto doc = Json::parse(in);
  EXPECT_EQ(doc["address"], fmt::format("http://127.0.0.1:{}", port_));
  EXPECT_EQ(doc["token"], "secret-token");
  EXPECT_EQ(doc["url"], fmt::format("http://127.0.0.1:{}/#token=secret-token", port_));
  std::filesystem::remove_all(dir);
}

// A token is taken back from a bridge file only when no one else could
// have read it and it has the form of one made here.
TEST(BridgeToken, is_read_back_only_from_a_private_file_of_this_user) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrel-bridgetoken-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "bridge.json";
  EXPECT_EQ(read_bridge_token(file), std::nullopt);  // none yet

  const std::string token = make_bridge_token();
  const auto write = [&](const std::string& text, mode_t mode) {
    std::filesystem::remove(file);
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
  };
  const std::string doc = fmt::format(R"({{"address":"http://127.0.0.1:1","token":"{}"}})", token);
  struct Case {
    std::string text;
    mode_t mode;
    bool taken;
  };
  const Case cases[] = {
      {doc, 0600, true},
      {doc, 0640, false},
      {doc, 0604, false},
      {R"({"token":"abc"})", 0600, false},
      {fmt::format(R"({{"token":"{}"}})", std::string(64, 'G')), 0600, false},
      {R"({"token":42})", 0600, false},
      {"not json", 0600, false},
      {"", 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:o}", c.text, c.mode));
    write(c.text, c.mode);
    const auto got = read_bridge_token(file);
    ASSERT_EQ(got.has_value(), c.taken);
    if (got) {
      EXPECT_EQ(*got, token);
    }
  }
  // A link in its place is not followed.
  write(doc, 0600);
  const auto link = dir / "link.json";
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(read_bridge_token(link), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::ipc
