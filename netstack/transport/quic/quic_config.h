// Settings of the QUIC transport. Defaults are the values the network
// service runs with; tests shorten the time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace netstack::quic {

// Length of every connection id we issue; short-header packets are routed by
// this many bytes after the first byte.
inline constexpr std::size_t kCidLength = 16;
// Largest datagram we ever send (the path MTU discovery upper bound).
inline constexpr std::size_t kMaxDatagramSize = 1452;

struct Config {
  // A handshake not finished after this long fails (dial and accept).
  std::chrono::milliseconds handshake_timeout{5000};
  // A connection with nothing heard for this long is closed.
  std::chrono::milliseconds idle_timeout{10000};
  // A ping is sent after this long without sending anything.
  std::chrono::milliseconds keep_alive_interval{5000};
  // Bidirectional streams the peer may have open at once.
  std::uint64_t max_concurrent_streams = 256;
  // Flow-control windows, in bytes.
  std::uint64_t stream_receive_window = 10'000'000;
  std::uint64_t connection_receive_window = 15'000'000;
  // Upper bound of path MTU discovery, in bytes of UDP payload.
  std::size_t max_udp_payload_size = kMaxDatagramSize;
  // Bytes a stream buffers (sent but unacknowledged, or not yet sent) before
  // a writer waits.
  std::size_t stream_send_buffer = 4 * 1024 * 1024;
  // Inbound connections per endpoint that may be in their handshake at once;
  // further Initial packets are dropped until one finishes or times out.
  std::size_t max_handshaking_connections = 128;
  // Connections per endpoint (both directions).
  std::size_t max_connections = 4096;
  // Established inbound connections waiting for accept().
  std::size_t accept_backlog = 256;
};

}  // namespace netstack::quic
