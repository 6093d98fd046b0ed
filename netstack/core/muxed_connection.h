// An authenticated, multiplexed connection to one peer: yamux over Noise on
// TCP and relayed circuits, or a QUIC connection. Streams come out raw (no
// protocol negotiated); the swarm runs multistream-select on each.
//
// Threading: lives on one executor (strand); call it only from there.
// Ownership: the swarm owns connections (unique_ptr); streams it hands out
// may outlive the connection object's close() and then fail with
// Error::connection_closed (data already received stays readable).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "netstack/core/asio.h"
#include "netstack/core/error.h"
#include "netstack/core/identity_key.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"
#include "netstack/core/stream.h"

namespace netstack {

// Which side opened the underlying connection.
enum class Role { dialer, listener };

class MuxedConnection {
 public:
  virtual ~MuxedConnection() = default;
  MuxedConnection(const MuxedConnection&) = delete;
  MuxedConnection& operator=(const MuxedConnection&) = delete;

  virtual const PeerId& local_peer() const = 0;
  virtual const PeerId& remote_peer() const = 0;
  // The remote's identity key as authenticated by the security handshake.
  virtual const PublicKey& remote_public_key() const = 0;
  virtual const Multiaddr& local_address() const = 0;
  // The remote's transport address (without /p2p/).
  virtual const Multiaddr& remote_address() const = 0;
  virtual Role role() const = 0;

  // Opens an outbound stream. Error::connection_closed once closed,
  // Error::limit_exceeded when the stream limit is reached.
  virtual awaitable<Result<StreamPtr>> open_stream() = 0;
  // Waits for the next inbound stream. Error::connection_closed (or the
  // transport's error) once the connection is gone: then no more streams come.
  virtual awaitable<Result<StreamPtr>> accept_stream() = 0;
  // Graceful close (GoAway / CONNECTION_CLOSE), then the transport is closed.
  // Pending accept_stream calls complete with Error::connection_closed.
  virtual awaitable<void> close() = 0;
  virtual bool is_closed() const = 0;
  // Why the transport closed, in words (who closed and what was sent);
  // empty when it does not know more than the close reason's code.
  virtual std::string close_detail() const { return {}; }
  // Streams opened or accepted and not yet finished (closed both ways or reset).
  virtual std::size_t stream_count() const = 0;

  virtual Executor get_executor() const = 0;

 protected:
  MuxedConnection() = default;
};

using MuxedConnectionPtr = std::unique_ptr<MuxedConnection>;

}  // namespace netstack
