// A stream layer under a WebSocket stream that remembers the fixed area the
// WebSocket layer reads frames into (inside the stream, out of reach of our
// own buffers), so the bytes of the last messages can be overwritten before
// the stream is destroyed. The first read of a WebSocket stream always goes to
// that area: it reads a frame header into it.
#pragma once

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
