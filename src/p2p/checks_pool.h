// Signature checks, and the store writes that follow them, run on a few
// threads of their own so that the network strand goes on meanwhile.
//
// Thread safety: the work must be safe to run on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/services/run_on.h"

namespace ostrel::p2p {

// The process's check threads (two to four, by the number of cores).
boost::asio::any_io_executor checks_executor();

// Runs `work` on the check threads and resumes the caller on its own
// executor with the result.
template <class F>
auto run_checks(F work) -> boost::asio::awaitable<decltype(work())> {
  return services::run_on(checks_executor(), std::move(work));
}

}  // namespace ostrel::p2p
