// Small helpers shared by the netstack tests.
#pragma once

#include <string>
#include <string_view>

#include "netstack/core/bytes.h"

namespace netstack::test {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string to_hex(BytesView b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace netstack::test

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <stdexcept>

#include "netstack/core/asio.h"

namespace netstack::test {

// Runs the coroutines on `io` until all finish; rethrows the first exception.
template <class... Tasks>
void run_all(boost::asio::io_context& io, Tasks&&... tasks) {
  std::exception_ptr failure;
  auto done = [&](std::exception_ptr e) {
    if (e && !failure) failure = e;
  };
  (boost::asio::co_spawn(io, std::forward<Tasks>(tasks), done), ...);
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace netstack::test
