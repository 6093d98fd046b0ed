/*
 * Two streams share two Lanes crosswise, so what one end writes into its out_ is what the other
 * reads from its in_. Readers and writers check the lane's state in a loop and sleep on a channel
 * when they can't go on; whoever changes that state pokes the channel afterwards. Nothing here
 * locks, so both ends must run where their handlers don't overlap, such as a single-threaded
 * executor.
 */
#include "netstack/core/memory_stream.h"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>

#include <deque>

namespace netstack {
namespace {

using Signal = asio::experimental::channel<void(ErrorCode)>;

// One direction of the pipe.
struct Lane {
  // Each channel holds one signal, so a poke sent while nobody waits is kept for the next waiter.
  // Further pokes are dropped by try_send without harm, since a woken coroutine looks at the state
  // again.
  explicit Lane(const Executor& ex, std::size_t cap) : readable(ex, 1), writable(ex, 1), capacity(cap) {}
  std::deque<std::uint8_t> data;
  bool eof = false;    // writer closed
  bool reset = false;  // either side reset
  bool reader_gone = false;
  Signal readable;  // poked when data, eof or reset arrive
  Signal writable;  // poked when room frees up
  std::size_t capacity;

  void poke(Signal& s) { s.try_send(ErrorCode{}); }
};

class MemoryStream final : public Stream {
 public:
  MemoryStream(Executor ex, std::shared_ptr<Lane> in, std::shared_ptr<Lane> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  // The other end is woken through the executor, not from here: a stream
  // dropped while its io_context is torn down must not touch the channels,
  // whose service is shut down by then (a posted wake-up is discarded).
  ~MemoryStream() override {
    // close() or reset() has already marked the lanes and woken the other end.
    if (closed_) return;
    if (!out_->eof) {
      for (auto* lane : {in_.get(), out_.get()}) {
        lane->reset = true;
        lane->data.clear();
      }
      asio::post(ex_, [in = in_, out = out_] {
        for (auto* lane : {in.get(), out.get()}) {
          lane->poke(lane->readable);
          lane->poke(lane->writable);
        }
      });
      return;
    }
    // Dropped after close_write: what was written stays readable.
    in_->reader_gone = true;
    in_->data.clear();
    asio::post(ex_, [in = in_] { in->poke(in->writable); });
  }

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    // This copy keeps the lane alive while the coroutine is suspended, even if the stream is
    // destroyed meanwhile.
    auto in = in_;
    while (in->data.empty()) {
      // Checked only once the buffer is empty, so bytes written before close_write() are still
      // delivered ahead of eof. A reset clears the buffer and so shows at once.
      if (in->reset) co_return Error::stream_reset;
      if (in->eof || in->reader_gone) co_return ErrorCode(asio::error::eof);
      auto [ec] = co_await in->readable.async_receive(use_nothrow);
      if (ec) co_return ec;
    }
    const std::size_t n = std::min(buf.size(), in->data.size());
    std::copy_n(in->data.begin(), n, buf.begin());
    in->data.erase(in->data.begin(), in->data.begin() + static_cast<std::ptrdiff_t>(n));
    in->poke(in->writable);
    co_return n;
  }

  awaitable<Result<void>> write(BytesView data) override {
    auto out = out_;
    std::size_t done = 0;
    while (done < data.size()) {
      if (out->reset) co_return Error::stream_reset;
      if (out->eof) co_return Error::write_closed;
      if (out->reader_gone) co_return Error::stream_reset;
      // With capacity 10, 8 bytes buffered and 5 to write, room is 2: two bytes go in now and
      // three wait until the reader frees space.
      const std::size_t room = out->capacity > out->data.size() ? out->capacity - out->data.size() : 0;
      if (room == 0) {
        auto [ec] = co_await out->writable.async_receive(use_nothrow);
        if (ec) co_return ec;
        continue;
      }
      const std::size_t n = std::min(room, data.size() - done);
      out->data.insert(out->data.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                       data.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      out->poke(out->readable);
    }
    co_return Result<void>{};
  }

  awaitable<Result<void>> close_write() override {
    if (out_->reset) co_return Error::stream_reset;
    out_->eof = true;
    out_->poke(out_->readable);
    co_return Result<void>{};
  }

  awaitable<Result<void>> close() override {
    // A reset makes close_write() fail; the read side is still shut, and that error is returned at
    // the end.
    auto r = co_await close_write();
    in_->reader_gone = true;
    in_->data.clear();
    // A peer blocked on a full lane wakes, sees reader_gone and gets stream_reset.
    in_->poke(in_->writable);
    closed_ = true;
    co_return r;
  }

  void reset() override {
    closed_ = true;
    for (auto* lane : {in_.get(), out_.get()}) {
      lane->reset = true;
      lane->data.clear();
      // Either end may be asleep as reader or writer, so both signals of both lanes are poked.
      lane->poke(lane->readable);
      lane->poke(lane->writable);
    }
  }

  Executor get_executor() const override { return ex_; }

 private:
  Executor ex_;
  std::shared_ptr<Lane> in_;
  std::shared_ptr<Lane> out_;
  bool closed_ = false;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> make_memory_pipe(const Executor& ex, std::size_t capacity) {
  auto ab = std::make_shared<Lane>(ex, capacity);
  auto ba = std::make_shared<Lane>(ex, capacity);
  return {std::make_unique<MemoryStream>(ex, ba, ab), std::make_unique<MemoryStream>(ex, ab, ba)};
}

}  // namespace netstack
