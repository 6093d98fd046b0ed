// A QUIC bidirectional stream behind netstack::Stream, and a QUIC connection
// behind netstack::MuxedConnection. Both live on their endpoint's executor.
#pragma once

#include <memory>

#include "netstack/core/muxed_connection.h"
#include "netstack/core/stream.h"
#include "netstack/transport/quic/quic_endpoint.h"

namespace netstack::quic {

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<ConnState> state, StreamId id);
  // Dropping a stream that was not closed resets it.
  ~QuicStream() override;

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override;
  awaitable<Result<void>> write(BytesView data) override;
  awaitable<Result<void>> close_write() override;
  awaitable<Result<void>> close() override;
  void reset() override;
  Executor get_executor() const override;

  StreamId id() const { return id_; }
  void wake_read() { read_.notify(); }
  void wake_write() { write_.notify(); }

 private:
  void release();
  std::shared_ptr<ConnState> state_;
  StreamId id_;
  Signal read_, write_;
  bool released_ = false;
  bool was_reset_ = false;
};

class QuicMuxedConnection final : public MuxedConnection {
 public:
  explicit QuicMuxedConnection(std::shared_ptr<ConnState> state);
  // Dropping an open connection closes it.
  ~QuicMuxedConnection() override;

  const PeerId& local_peer() const override { return state_->local_peer; }
  const PeerId& remote_peer() const override { return *state_->remote_peer; }
  const PublicKey& remote_public_key() const override { return *state_->remote_key; }
  const Multiaddr& local_address() const override { return state_->local_address; }
  const Multiaddr& remote_address() const override { return state_->remote_address; }
  Role role() const override { return state_->role; }

  awaitable<Result<StreamPtr>> open_stream() override;
  awaitable<Result<StreamPtr>> accept_stream() override;
  awaitable<void> close() override;
  bool is_closed() const override { return state_->conn->closed(); }
  std::string close_detail() const override { return state_->conn->close_detail(); }
  std::size_t stream_count() const override { return state_->streams.size(); }
  Executor get_executor() const override;

 private:
  void close_now();
  std::shared_ptr<ConnState> state_;
  std::shared_ptr<Endpoint> endpoint_;  // keeps the socket while the connection is held
};

}  // namespace netstack::quic
