// Failures of the QUIC transport, as boost::system error codes in the
// category "quic" (messages read "quic: handshake timed out").
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <type_traits>

namespace netstack::quic {

template <class T>
using Result = boost::system::result<T>;

enum class Error {
  bad_certificate = 1,   // the peer's certificate is not a valid libp2p certificate
  bad_signature,         // the host key signature in the certificate does not verify
  unsupported_key,       // a host key type we cannot verify
  peer_id_mismatch,      // the authenticated peer is not the one dialled
  handshake_timeout,     // the handshake did not finish in time
  handshake_failed,      // TLS or QUIC refused the handshake
  idle_timeout,          // nothing heard from the peer for the idle time-out
  connection_closed,     // the connection is closed (locally or by the peer)
  stream_reset,          // the stream was reset by either side
  write_closed,          // a write after close_write
  stream_limit,          // no stream can be opened now (peer's limit)
  limit_exceeded,        // a local bound (connections, buffers) was reached
  malformed,             // bytes that do not decode
  unsupported_address,   // not an "/ip4|ip6/.../udp/N/quic-v1" address
  tls_setup,             // GnuTLS could not be set up
  internal,              // an ngtcp2 call failed unexpectedly
};

const boost::system::error_category& error_category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), error_category()};
}

}  // namespace netstack::quic

template <>
struct boost::system::is_error_code_enum<netstack::quic::Error> : std::true_type {};
