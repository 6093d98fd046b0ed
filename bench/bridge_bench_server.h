// What the bridge benchmarks share: the headless bridge on loopback, served
// by four threads, and a kept-alive client posting JSON with its token.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "src/ipc/http_bridge.h"

namespace ostrel::bench {

inline const unsigned char kBenchIndex[] = "<!doctype html>";

// Commands go into `table` (and shared objects into `state`) before start().
struct BridgeBenchServer {
  boost::asio::io_context ioc{4};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ioc.get_executor()};
  ipc::AssetTable assets{{ipc::Asset{"/index.html", {kBenchIndex, sizeof kBenchIndex - 1}}}};
  ipc::AppState state;
  ipc::EventHub events;
  ipc::AppHandle app{state, events};
  ipc::CommandTable table, facility_table;
  ipc::Dispatcher commands{table, app, ioc.get_executor()};
  ipc::Dispatcher facilities{facility_table, app, ioc.get_executor()};
  ipc::Bridge bridge{commands, facilities, ipc::InterfacePermissionSet::standard()};
  ipc::HttpBridge http;
  std::vector<std::thread> threads;

  explicit BridgeBenchServer(std::size_t body_limit)
      : http{ioc, bridge, assets, ipc::HttpBridgeOptions{0, "bench-token", body_limit, true}} {}
  void start() {
    http.start().value();
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~BridgeBenchServer() {
    http.stop();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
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
