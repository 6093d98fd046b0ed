// An in-memory duplex pipe: two netstack::Stream ends joined back to back,
// each direction a bounded byte queue (a full queue makes the writer wait,
// as a socket's send buffer does). Both ends live on one executor.
//
// Besides the Stream contract, an end can be told to fail (fail()), which
// ends every operation on both ends with Error::connection_closed, to stand
// for a broken transport.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "netstack/core/stream.h"

namespace netstack::test {

namespace memory_stream_detail {

// Waits until the timer is cancelled by a notification; false when the
// awaiting coroutine itself was cancelled. Timers here never get an expiry
// other than "never", so several waiters may share one.
inline awaitable<bool> wait_signal(asio::steady_timer& t) {
  co_await t.async_wait(use_nothrow);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

struct Direction {
  explicit Direction(const Executor& ex)
      : readable(ex, asio::steady_timer::time_point::max()), writable(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::uint8_t> bytes;
  bool write_closed = false;  // the writer half-closed: EOF after the bytes
  bool reader_gone = false;   // the reading end closed: writes fail
  asio::steady_timer readable;
  asio::steady_timer writable;
  void wake() {
    readable.cancel();
    writable.cancel();
  }
};

struct Pipe {
  Pipe(const Executor& ex, std::size_t cap) : executor(ex), capacity(cap), dirs{Direction(ex), Direction(ex)} {}
  Executor executor;
  std::size_t capacity;
  Direction dirs[2];  // dirs[i]: bytes written by end i
  bool reset = false;
  bool failed = false;
  std::size_t bytes_written[2] = {0, 0};
  void wake_all() {
    dirs[0].wake();
    dirs[1].wake();
  }
};

class End final : public Stream {
 public:
  End(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  ~End() override {
    Direction& in = pipe_->dirs[1 - side_];
    in.reader_gone = true;
    out().write_closed = true;
    pipe_->wake_all();
  }

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    Direction& in = pipe_->dirs[1 - side_];
    for (;;) {
      if (pipe_->reset) co_return Error::stream_reset;
      if (pipe_->failed || closed_) co_return Error::connection_closed;
      if (!in.bytes.empty()) {
        const auto n = std::min(buf.size(), in.bytes.size());
        std::copy_n(in.bytes.begin(), n, buf.begin());
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        in.writable.cancel();
        co_return n;
      }
      if (in.write_closed) co_return ErrorCode(asio::error::eof);
      const bool woken = co_await wait_signal(in.readable);
      if (!woken) co_return Error::cancelled;
    }
  }

  awaitable<Result<void>> write(BytesView data) override {
    Direction& o = out();
    std::size_t done = 0;
    while (done < data.size()) {
      if (pipe_->reset) co_return Error::stream_reset;
      if (pipe_->failed || closed_ || o.reader_gone) co_return Error::connection_closed;
      if (o.write_closed) co_return Error::write_closed;
      const auto room = pipe_->capacity - std::min(pipe_->capacity, o.bytes.size());
      if (room == 0) {
        const bool woken = co_await wait_signal(o.writable);
        if (!woken) co_return Error::cancelled;
        continue;
      }
      const auto n = std::min(room, data.size() - done);
      o.bytes.insert(o.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                     data.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      pipe_->bytes_written[side_] += n;
      o.readable.cancel();
    }
    co_return Result<void>{};
  }

  awaitable<Result<void>> close_write() override {
    if (pipe_->reset) co_return Error::stream_reset;
    if (pipe_->failed) co_return Error::connection_closed;
    out().write_closed = true;
    out().readable.cancel();
    co_return Result<void>{};
  }

  awaitable<Result<void>> close() override {
    out().write_closed = true;
    closed_ = true;
    Direction& in = pipe_->dirs[1 - side_];
    in.reader_gone = true;
    in.bytes.clear();
    pipe_->wake_all();
    co_return Result<void>{};
  }

  void reset() override {
    pipe_->reset = true;
    pipe_->dirs[0].bytes.clear();
    pipe_->dirs[1].bytes.clear();
    pipe_->wake_all();
  }

  Executor get_executor() const override { return pipe_->executor; }

  // Breaks the pipe under both ends, as a dropped connection would.
  void fail() {
    pipe_->failed = true;
    pipe_->wake_all();
  }
  std::size_t bytes_written() const { return pipe_->bytes_written[side_]; }

 private:
  Direction& out() { return pipe_->dirs[side_]; }
  std::shared_ptr<Pipe> pipe_;
  int side_;
  bool closed_ = false;
};

}  // namespace memory_stream_detail

using MemoryStream = memory_stream_detail::End;

// Two connected ends; each direction buffers at most `capacity` bytes.
inline std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_memory_stream_pair(
    const Executor& ex, std::size_t capacity = 64 * 1024) {
  auto pipe = std::make_shared<memory_stream_detail::Pipe>(ex, capacity);
  return {std::make_unique<MemoryStream>(pipe, 0), std::make_unique<MemoryStream>(pipe, 1)};
}

}  // namespace netstack::test
