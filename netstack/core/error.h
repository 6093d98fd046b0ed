// Failure kinds shared by every netstack layer, as boost::system error codes
// with the category "netstack" (messages read "netstack: timed out").
// Protocols with failures of their own add an enum and category beside their
// code; everything below is common to all of them.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <type_traits>

namespace netstack {

template <class T>
using Result = boost::system::result<T>;

enum class Error {
  timeout = 1,            // a deadline passed
  connection_closed,      // the connection or session is gone
  stream_reset,           // the remote (or we) reset the stream
  write_closed,           // write after close_write
  unsupported_protocol,   // negotiation found no common protocol
  malformed,              // bytes from outside that do not decode
  limit_exceeded,         // a bounded size or count was exceeded
  bad_signature,          // a signature that does not verify
  peer_id_mismatch,       // the authenticated peer is not the one dialled
  unsupported_address,    // no transport takes this multiaddr
  invalid_key,            // a key of the wrong type or length
  cancelled,              // the local side gave up (shutdown, dial aborted)
  no_addresses,           // dial by peer id with nothing to dial
  local_peer,             // dial to our own peer id
};

const boost::system::error_category& error_category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), error_category()};
}

}  // namespace netstack

template <>
struct boost::system::is_error_code_enum<netstack::Error> : std::true_type {};
