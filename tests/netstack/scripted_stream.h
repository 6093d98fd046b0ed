// A stream for tests of readers: what it holds and what comes later, set
// out as a script.
#pragma once

#include <algorithm>
#include <deque>
#include <string>

#include "netstack/core/stream.h"

namespace netstack::test {

// A stream read from a script of pieces: a piece already held is what
// try_read_some hands out; a later one comes only through read_some, which
// counts the waits. An empty piece is the end of the stream.
class ScriptedStream final : public Stream {
 public:
  struct Piece {
    std::string bytes;
    bool held;
  };
  explicit ScriptedStream(const Executor& ex, std::deque<Piece> script) : ex_(ex), script_(std::move(script)) {}

  int waits = 0;
  Bytes written;

  Result<std::size_t> try_read_some(MutableBytesView buf) override {
    if (script_.empty() || !script_.front().held) return ErrorCode(asio::error::would_block);
    return take(buf);
  }
  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    ++waits;
    if (script_.empty()) co_return ErrorCode(asio::error::eof);
    co_return take(buf);
  }
  // Writes are kept in `written`, all taken at once.
  Result<std::size_t> try_write_some(BytesView data) override {
    written.insert(written.end(), data.begin(), data.end());
    return data.size();
  }
  awaitable<Result<void>> write(BytesView data) override {
    (void)try_write_some(data);
    co_return Result<void>{};
  }
  awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  awaitable<Result<void>> close() override { co_return Result<void>{}; }
  void reset() override {}
  Executor get_executor() const override { return ex_; }

 private:
  Result<std::size_t> take(MutableBytesView buf) {
    Piece& p = script_.front();
    if (p.bytes.empty()) return ErrorCode(asio::error::eof);
    const std::size_t n = std::min(buf.size(), p.bytes.size());
    std::copy_n(p.bytes.begin(), n, buf.begin());
    p.bytes.erase(0, n);
    // What is left of a later piece has arrived by now.
    p.held = true;
    if (p.bytes.empty()) script_.pop_front();
    return n;
  }

  Executor ex_;
  std::deque<Piece> script_;
};

}  // namespace netstack::test
