// The headless bridge on loopback with what it serves, for tests and
// benchmarks: commands go into `table` (and shared objects into `state`)
// before start(); the io_context runs on `thread_count` threads from start()
// until the object goes.
#pragma once

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/ipc/http_bridge.h"

namespace ostrel::test {

struct LoopbackBridge {
  LoopbackBridge(ipc::AssetTable asset_table, ipc::HttpBridgeOptions options, int thread_count)
      : ioc(thread_count),
        assets(std::move(asset_table)),
        http(ioc, bridge, assets, std::move(options)),
        thread_count_(thread_count) {}
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  // Listens on a free port and starts the threads; answers the port.
  boost::system::result<std::uint16_t> start() {
    auto port = http.start();
    if (!port) return port;
    work_.emplace(ioc.get_executor());
    for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { ioc.run(); });
    return port;
  }

  ~LoopbackBridge() {
    http.stop();
    work_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::io_context ioc;
  ipc::AssetTable assets;
  ipc::AppState state;
  ipc::EventHub events;
  ipc::AppHandle app{state, events};
  ipc::CommandTable table, facility_table;
  ipc::Dispatcher commands{table, app, ioc.get_executor()};
  ipc::Dispatcher facilities{facility_table, app, ioc.get_executor()};
  ipc::Bridge bridge{commands, facilities, ipc::InterfacePermissionSet::standard()};
  ipc::HttpBridge http;

 private:
  int thread_count_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::test
