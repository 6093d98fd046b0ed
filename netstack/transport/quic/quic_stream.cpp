/*
 * Adapts a connection's streams to the Stream and MuxedConnection interfaces. Operations try the
 * connection first and park on a Signal only when it can make no progress; Endpoint::service()
 * wakes them and they look again. Changes that need packets sent are followed by schedule(), as
 * long as the endpoint can still be locked.
 */
#include "netstack/transport/quic/quic_stream.h"

namespace netstack::quic {
namespace {

// The error a stream operation reports once the connection is gone.
ErrorCode closed_error(const Connection& conn) {
  (void)conn;
  return netstack::Error::connection_closed;
}

}  // namespace

QuicStream::QuicStream(std::shared_ptr<ConnState> state, StreamId id)
    : state_(std::move(state)), id_(id), read_(state_->timer.get_executor()), write_(state_->timer.get_executor()) {
  // A plain pointer through which service() wakes this handle; the destructor removes it, so an id
  // may have only one handle at a time.
  state_->streams[id_] = this;
}

QuicStream::~QuicStream() {
  release();
  state_->streams.erase(id_);
}

Executor QuicStream::get_executor() const { return state_->timer.get_executor(); }

void QuicStream::release() {
  if (released_) return;
  released_ = true;
  state_->conn->release(id_);
  if (auto ep = state_->endpoint.lock()) ep->schedule(state_);
}

awaitable<Result<std::size_t>> QuicStream::read_some(MutableBytesView buf) {
  Connection& conn = *state_->conn;
  for (;;) {
    if (was_reset_) co_return netstack::Error::stream_reset;
    const ReadState st = conn.read_state(id_);
    // Data comes before end, reset and closure, so bytes that arrived before the connection closed
    // are still delivered. Only a local reset() overrides them.
    if (st.available > 0 && !buf.empty()) {
      const std::size_t n = conn.read(id_, buf);
      // Reading returns flow-control credit, which must be sent.
      if (auto ep = state_->endpoint.lock()) ep->schedule(state_);
      co_return n;
    }
    if (st.fin) co_return ErrorCode(asio::error::eof);
    if (st.reset) co_return conn.closed() ? closed_error(conn) : ErrorCode(netstack::Error::stream_reset);
    if (conn.closed() || released_) co_return closed_error(conn);
    if (buf.empty()) co_return 0;
    if (!co_await read_.wait()) co_return netstack::Error::cancelled;
  }
}

awaitable<Result<void>> QuicStream::write(BytesView data) {
  Connection& conn = *state_->conn;
  // The connection may take part of the data: of 10000 bytes it may accept 4000, and the other
  // 6000 wait for stream_writable. The caller's buffer must stay valid until the write completes.
  while (!data.empty()) {
    if (was_reset_) co_return netstack::Error::stream_reset;
    auto n = conn.write(id_, data);
    if (!n) co_return conn.closed() ? closed_error(conn) : n.error();
    data = data.subspan(*n);
    if (auto ep = state_->endpoint.lock()) ep->schedule(state_);
    if (data.empty()) break;
    if (!co_await write_.wait()) co_return netstack::Error::cancelled;
  }
  co_return Result<void>{};
}

awaitable<Result<void>> QuicStream::close_write() {
  if (was_reset_) co_return netstack::Error::stream_reset;
  auto r = state_->conn->close_write(id_);
  if (!r) co_return r.error();
  if (auto ep = state_->endpoint.lock()) ep->schedule(state_);
  co_return Result<void>{};
}

awaitable<Result<void>> QuicStream::close() {
  auto r = co_await close_write();
  release();
  // Closing after close_write() is no failure. The stream is released whatever the result.
  if (!r && r.error() != netstack::Error::write_closed) co_return r.error();
  co_return Result<void>{};
}

void QuicStream::reset() {
  if (was_reset_) return;
  // Set before the waiters are woken, so that they report stream_reset.
  was_reset_ = true;
  state_->conn->reset(id_);
  release();
  read_.notify();
  write_.notify();
}

// The state refers to its endpoint only weakly, which avoids an ownership cycle through conns_;
// this handle holds the strong reference.
QuicMuxedConnection::QuicMuxedConnection(std::shared_ptr<ConnState> state)
    : state_(std::move(state)), endpoint_(state_->endpoint.lock()) {}

QuicMuxedConnection::~QuicMuxedConnection() { close_now(); }

Executor QuicMuxedConnection::get_executor() const { return state_->timer.get_executor(); }

awaitable<Result<StreamPtr>> QuicMuxedConnection::open_stream() {
  if (state_->conn->closed()) co_return netstack::Error::connection_closed;
  auto id = state_->conn->open_stream();
  if (!id) co_return id.error();
  co_return StreamPtr(std::make_unique<QuicStream>(state_, *id));
}

awaitable<Result<StreamPtr>> QuicMuxedConnection::accept_stream() {
  for (;;) {
    // Streams already queued are handed out even after the connection closed.
    if (!state_->inbound.empty()) {
      const StreamId id = state_->inbound.front();
      state_->inbound.pop_front();
      co_return StreamPtr(std::make_unique<QuicStream>(state_, id));
    }
    if (state_->conn->closed()) co_return netstack::Error::connection_closed;
    if (!co_await state_->accept.wait()) co_return netstack::Error::cancelled;
  }
}

void QuicMuxedConnection::close_now() {
  if (state_->conn->closed()) return;
  if (auto ep = state_->endpoint.lock()) {
    state_->conn->close(0, ep->now());
    // Run now rather than scheduled, so the close is sent before the destructor gives up the
    // endpoint.
    ep->service(*state_);
  }
}

awaitable<void> QuicMuxedConnection::close() {
  close_now();
  co_return;
}

}  // namespace netstack::quic
