// Failures particular to the QUIC transport, as boost::system error codes in
// the category "quic" ("quic: bad certificate"). Failures every transport
// shares (time-out, peer id mismatch, closed, reset, limits) use
// netstack::Error.
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

#include "netstack/core/error.h"

namespace netstack::quic {

enum class Error {
  bad_certificate = 1,   // the peer's certificate is not a valid libp2p certificate
  unsupported_key,       // a host key type we cannot verify
  handshake_failed,      // TLS or QUIC refused the handshake
  idle_timeout,          // nothing heard from the peer for the idle time-out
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
