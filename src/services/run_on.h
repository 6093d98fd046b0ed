// Runs work on another executor's threads and resumes the awaiting
// coroutine on its own executor with the result.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::services {

// `work` must be safe to run on any thread of `where`.
template <class F>
auto run_on(boost::asio::any_io_executor where, F work) -> boost::asio::awaitable<decltype(work())> {
  using R = decltype(work());
  auto initiate = [where](auto handler, F w) {
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(where, [h = std::move(handler), w = std::move(w), g = std::move(guard)]() mutable {
      auto back = g.get_executor();
      boost::asio::post(back, [h = std::move(h), r = w(), g = std::move(g)]() mutable { std::move(h)(std::move(r)); });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(initiate, boost::asio::use_awaitable,
                                                                                     std::move(work));
}

}  // namespace ostrel::services
