/*
 * Supplies the boost::system category that turns the transport's Error numbers into text.
 */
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
      case Error::unsupported_key: return "unsupported key type";
      case Error::handshake_failed: return "handshake failed";
      case Error::idle_timeout: return "idle time-out";
      case Error::tls_setup: return "TLS set-up failed";
      case Error::internal: return "internal error";
    }
    // Reached for numbers outside the enum, since an error_code can carry any int.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  // Categories are compared by address, so every code must refer to this single instance.
  static const Category category;
  return category;
}

}  // namespace netstack::quic
