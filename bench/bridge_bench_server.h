// What the bridge benchmarks share: the headless bridge on loopback, served
// by four threads, and a kept-alive client posting JSON with its token.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "src/ipc/http_bridge.h"
#include "tests/support/loopback_bridge.h"

namespace ostrel::bench {

inline const unsigned char kBenchIndex[] = "<!doctype html>";

// Commands go into `table` (and shared objects into `state`) before start().
struct BridgeBenchServer : test::LoopbackBridge {
  explicit BridgeBenchServer(std::size_t body_limit)
      : LoopbackBridge(ipc::AssetTable{{ipc::Asset{"/index.html", {kBenchIndex, sizeof kBenchIndex - 1}}}},
                       ipc::HttpBridgeOptions{0, "bench-token", body_limit, true}, 4) {}
  void start() { LoopbackBridge::start().value(); }
};

struct BridgeBenchClient {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock{ioc};
  boost::beast::flat_buffer buf;
  std::uint16_t port;

  explicit BridgeBenchClient(std::uint16_t p) : port(p) {
    sock.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    sock.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  // One round trip: its duration and the answer's body.
  std::pair<std::chrono::nanoseconds, std::string> call(const std::string& target, std::string body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(http::field::authorization, "Bearer bench-token");
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    auto t0 = std::chrono::steady_clock::now();
    http::write(sock, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    http::read(sock, buf, parser);
    auto t1 = std::chrono::steady_clock::now();
    if (parser.get().result() != http::status::ok) throw std::runtime_error("unexpected status: " + parser.get().body());
    return {t1 - t0, std::move(parser.get().body())};
  }
};

}  // namespace ostrel::bench
