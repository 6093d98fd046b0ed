// A stream layer under a WebSocket stream that looks after the fixed area the
// WebSocket layer reads frames into (inside the stream, out of reach of our
// own buffers), where a frame's payload lies unmasked. The first read of a
// WebSocket stream always goes to that area: it reads a frame header into it.
// Every later read into the area is handed only its free space, which holds
// nothing but bytes already taken (unread bytes lie outside it): that space
// is overwritten before the read starts, so a message's bytes are gone as soon
// as the next read is waiting, not when the next frame arrives.
#pragma once

#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "src/crypto/secret_bytes.h"

namespace ostrel::ipc {

template <class Next>
class FrameAreaStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit FrameAreaStream(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    if (area_.size() == 0) {
      auto it = boost::asio::buffer_sequence_begin(buffers);
      if (it != boost::asio::buffer_sequence_end(buffers)) area_ = *it;
    }
    wipe_inside_area(buffers);
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Overwrites the frame area. Only while the WebSocket stream above is
  // alive and no read is in flight.
  void wipe_frame_area() noexcept { crypto::wipe(area_.data(), area_.size()); }

 private:
  // Overwrites the pieces of `buffers` that lie inside the frame area (reads
  // into the caller's own buffer are left alone).
  template <class Buffers>
  void wipe_inside_area(const Buffers& buffers) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(area_.data());
    const auto end = begin + area_.size();
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      const auto p = reinterpret_cast<std::uintptr_t>(b.data());
      if (p >= begin && p + b.size() <= end) crypto::wipe(b.data(), b.size());
    }
  }

  Next next_;
  boost::asio::mutable_buffer area_;
};

template <class Next>
void teardown(boost::beast::role_type role, FrameAreaStream<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameAreaStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ostrel::ipc
