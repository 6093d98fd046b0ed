// The network service's own thread: one I/O context run by one thread. The
// swarm's sockets and timers live there, so the reads, writes and
// handlers of one message follow each other on that thread instead of being
// handed from one of the app's threads to another at every step.
//
// Work that wakes another thread (an answer to a command) can wait with
// when_idle until this thread has run what was ready: a thread woken on this
// core runs before us, and would hold up the writes just queued for as long
// as it runs.
//
// Destroying it stops the context, joins the thread and then drops whatever
// work was still queued; stop the service first.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "netstack/core/asio.h"

namespace ostrel::p2p {

class NetworkThread {
 public:
  // Ready handlers run before idle work; past this many in a row the idle
  // work goes first, so a busy thread still answers.
  static constexpr int kMaxHandlersBeforeIdleWork = 64;

  NetworkThread();
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  netstack::Executor executor() { return io_.get_executor(); }

  // On a network thread: runs `fn` there once nothing else is ready to run
  // (or after kMaxHandlersBeforeIdleWork handlers), in the order given.
  // Anywhere else: runs it now. `fn` may be move-only.
  template <class F>
  static void when_idle(F fn) {
    auto held = std::make_shared<F>(std::move(fn));
    defer([held] { std::move (*held)(); });
  }

 private:
  static void defer(std::function<void()> task);
  void run();
  void run_idle_work();

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::function<void()>> idle_work_;  // touched by the thread only
  std::thread thread_;
};

}  // namespace ostrel::p2p
