#include "src/p2p/network_thread.h"

#include "netstack/core/io_polling.h"

namespace ostrel::p2p {
namespace {

thread_local NetworkThread* current_thread = nullptr;

}  // namespace

NetworkThread::NetworkThread() : work_(io_.get_executor()) {
  // Before the first socket or timer: they would make the default reactor.
  netstack::poll_io_between_batches(io_);
  thread_ = std::thread([this] { run(); });
}

NetworkThread::~NetworkThread() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void NetworkThread::defer(std::function<void()> task) {
  if (current_thread == nullptr) {
    task();
    return;
  }
  current_thread->idle_work_.push_back(std::move(task));
}

void NetworkThread::run() {
  current_thread = this;
  while (io_.run_one() != 0) {
    for (int i = 1; i < kMaxHandlersBeforeIdleWork && io_.poll_one() != 0; ++i) {
    }
    run_idle_work();
  }
  // Stopped: what waits is still handed over, so no caller is left hanging.
  run_idle_work();
  current_thread = nullptr;
}

void NetworkThread::run_idle_work() {
  while (!idle_work_.empty()) {
    auto batch = std::move(idle_work_);
    idle_work_.clear();
    for (auto& task : batch) task();
  }
}

}  // namespace ostrel::p2p
