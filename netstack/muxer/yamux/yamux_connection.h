// yamux over a secured byte stream: the driver that turns a Session into a
// MuxedConnection.
//
// Per connection there is one reader coroutine (transport -> session) and one
// writer coroutine (session output -> transport); both run on the secured
// stream's executor, which must be a strand (or a single-threaded context):
// the connection and its streams are called only from there. The reader never
// waits for the owner: inbound streams and data queue in the session, bounded
// by the stream limit and the receive windows. The writer drains the session's
// output, which stops taking stream data past Config::max_output_bytes, so a
// slow transport pushes back on stream writers.
//
// Streams handed out keep the connection's state alive: after the connection
// ends they still return the data already received, then
// Error::connection_closed (asio::error::eof when the peer had closed its
// side). Dropping a stream that is still open resets it; one whose writing
// side was closed is left for the peer to finish.
#pragma once

#include <chrono>

#include "netstack/core/muxed_connection.h"
#include "netstack/core/stream.h"
#include "netstack/transport/upgrade.h"
#include "netstack/muxer/yamux/yamux.h"

namespace netstack::yamux {

// How long close() lets queued frames and the go away drain into the
// transport before it resets the transport.
inline constexpr std::chrono::seconds kCloseFlushTimeout{5};

// Starts yamux on the secured stream (taking ownership) and returns the
// connection; the dialer runs the client side. Dropping the returned
// connection without close() closes it in the background the same way.
MuxedConnectionPtr make_connection(SecuredConnection secured, const Config& config = {});

// The factory for UpgradeConfig::muxer (with UpgradeConfig::muxer_protocol
// set to kProtocolId).
MuxerFactory muxer_factory(const Config& config = {});

}  // namespace netstack::yamux
