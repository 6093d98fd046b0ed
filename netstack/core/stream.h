// The async byte stream every protocol runs over: a raw TCP socket, a Noise
// session, a yamux or QUIC stream, a relayed circuit.
//
// Threading: a stream lives on one executor (its connection's strand); call
// it only from there. At most one read_some and one write (or close_write) may
// be in flight at once, typically from one reader and one writer coroutine;
// reset() and close() may be called at any time.
//
// Cancellation: pending read_some / write honour the awaiting coroutine's
// cancellation (the deadline helper relies on it); a cancelled write may have
// sent part of its bytes, after which the stream should be reset.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "netstack/core/asio.h"
#include "netstack/core/bytes.h"
#include "netstack/core/error.h"
#include "netstack/core/varint.h"

namespace netstack {

class Stream {
 public:
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads between 1 and buf.size() bytes. After the remote closed its writing
  // side and every byte was read: asio::error::eof. A reset stream:
  // Error::stream_reset. A closed connection: Error::connection_closed.
  virtual awaitable<Result<std::size_t>> read_some(MutableBytesView buf) = 0;
  // Returns once read_some would not wait (bytes, end of stream or an
  // error to report), so that a reader of a quiet stream need not hold a
  // buffer meanwhile; the error of a stream that can no longer be read. A
  // stream that cannot tell returns at once. Not in flight together with
  // read_some.
  virtual awaitable<Result<void>> wait_readable() { co_return Result<void>{}; }
  // Non-waiting forms, for a stream that can answer from what it holds.
  // try_read_some returns what read_some would return at once, or
  // asio::error::would_block where read_some would wait; try_write_some takes
  // what can go now (perhaps nothing). A stream that cannot tell answers
  // would_block to both. Not in flight together with read_some / write.
  virtual Result<std::size_t> try_read_some(MutableBytesView) { return ErrorCode(asio::error::would_block); }
  virtual Result<std::size_t> try_write_some(BytesView) { return ErrorCode(asio::error::would_block); }
  // Writes every byte (returns once the lower layer took them, subject to
  // its flow control). After close_write: Error::write_closed.
  virtual awaitable<Result<void>> write(BytesView data) = 0;
  // Half close: the remote reads EOF after the bytes already written; this
  // side may go on reading.
  virtual awaitable<Result<void>> close_write() = 0;
  // Graceful close of both directions: close_write, then unread inbound data
  // is discarded. The stream is finished afterwards.
  virtual awaitable<Result<void>> close() = 0;
  // Abrupt end: the remote sees a reset, buffered data is dropped, pending
  // operations complete with Error::stream_reset. Never waits.
  virtual void reset() = 0;

  virtual Executor get_executor() const = 0;

  // The protocol negotiated on this stream ("" before negotiation).
  const std::string& protocol() const { return protocol_; }
  void set_protocol(std::string protocol) { protocol_ = std::move(protocol); }

 protected:
  Stream() = default;

 private:
  std::string protocol_;
};

using StreamPtr = std::unique_ptr<Stream>;

// True when a non-waiting call answered that its awaitable form would wait: a
// reader takes what a stream already holds at once (no coroutine frames on the
// way down) and awaits read_some only then.
template <class T>
bool would_wait(const Result<T>& r) {
  return !r && r.error() == asio::error::would_block;
}

// The non-waiting halves of the readers below, for a caller that would
// rather not start a coroutine for bytes the stream already holds: each takes
// what is held and answers asio::error::would_block where it would have to
// wait, keeping what it took, so that the awaitable form goes on from there.

// A length prefix (at most `max_size`), read a byte at a time so nothing
// after it is consumed.
class LengthPrefixReader {
 public:
  explicit LengthPrefixReader(std::size_t max_size) : max_size_(max_size) {}
  Result<std::size_t> take_held(Stream& s);
  awaitable<Result<std::size_t>> read(Stream& s);

 private:
  // After one more byte: the length, an error, or would_block for more.
  Result<std::size_t> added();

  std::uint8_t prefix_[kMaxVarintSize] = {};
  std::size_t have_ = 0;
  std::size_t max_size_;
};

// Fills buf from `done` on, moving `done` past what it took.
Result<void> take_held_exact(Stream& s, MutableBytesView buf, std::size_t& done);

// Hands the stream what it takes without waiting (try_write_some until it
// takes nothing more); how many bytes it took, or the stream's error. The
// rest, if any, goes with write.
Result<std::size_t> write_at_once(Stream& s, BytesView data);

// Reads exactly buf.size() bytes (asio::error::eof when the stream ends
// first, even part-way).
awaitable<Result<void>> read_exact(Stream& s, MutableBytesView buf);
// Reads until EOF; Error::limit_exceeded past `max_size` bytes.
awaitable<Result<Bytes>> read_to_end(Stream& s, std::size_t max_size);
// An unsigned-varint length prefix followed by that many bytes (at most
// `max_size`), as multistream-select and length-prefixed protobufs use.
awaitable<Result<Bytes>> read_length_prefixed(Stream& s, std::size_t max_size);
awaitable<Result<void>> write_length_prefixed(Stream& s, BytesView payload);

}  // namespace netstack
