#include "netstack/transport/quic/quic_error.h"

#include <string>

namespace netstack::quic {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::bad_certificate: return "bad certificate";
      case Error::bad_signature: return "bad signature";
      case Error::unsupported_key: return "unsupported key type";
      case Error::peer_id_mismatch: return "peer id mismatch";
      case Error::handshake_timeout: return "handshake timed out";
      case Error::handshake_failed: return "handshake failed";
      case Error::idle_timeout: return "idle time-out";
      case Error::connection_closed: return "connection closed";
      case Error::stream_reset: return "stream reset";
      case Error::write_closed: return "write side closed";
      case Error::stream_limit: return "stream limit reached";
      case Error::limit_exceeded: return "limit exceeded";
      case Error::malformed: return "malformed input";
      case Error::unsupported_address: return "unsupported address";
      case Error::tls_setup: return "TLS set-up failed";
      case Error::internal: return "internal error";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  static const Category category;
  return category;
}

}  // namespace netstack::quic
