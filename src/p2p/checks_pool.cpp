/*
 * Hands out one process-wide thread pool, started on first use.
 */
#include "src/p2p/checks_pool.h"

#include <algorithm>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace ostrel::p2p {

boost::asio::any_io_executor checks_executor() {
  // 16 hardware threads give 4; an unknown count (0) gives 2.
  static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency() / 2, 2U, 4U));
  return pool.get_executor();
}

}  // namespace ostrel::p2p
