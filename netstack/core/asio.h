// Asio names used throughout netstack. netstack coroutines take expected
// errors as values: `co_await op(..., use_nothrow)` gives a tuple
// (error_code, result...) instead of throwing. The operation is awaited
// where it starts, without a coroutine frame of its own;
// `use_nothrow_awaitable` makes it an awaitable to keep or combine
// (awaitable operators).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace netstack {

namespace asio = boost::asio;
using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;
using ErrorCode = boost::system::error_code;

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::deferred);
inline constexpr auto use_nothrow_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace netstack
