// The network service's own thread: one I/O context run by one thread. The
// swarm's sockets, timers and strand live there, so the reads, writes and
// handlers of one message follow each other on that thread instead of being
// handed from one of the app's threads to another at every step.
//
// Destroying it stops the context, joins the thread and then drops whatever
// work was still queued; stop the service first.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "netstack/core/asio.h"

namespace ostrel::p2p {

class NetworkThread {
 public:
  NetworkThread();
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  netstack::Executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace ostrel::p2p
