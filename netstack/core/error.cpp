/*
 * Supplies the category that gives netstack error codes their name and text. make_error_code pairs
 * an Error value with the one object returned here; having no id of its own, that category is
 * compared by address, so equal codes need the same instance.
 */
#include "netstack/core/error.h"

#include <string>

namespace netstack {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "netstack"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::timeout: return "timed out";
      case Error::connection_closed: return "connection closed";
      case Error::stream_reset: return "stream reset";
      case Error::write_closed: return "stream closed for writing";
      case Error::unsupported_protocol: return "protocol not supported";
      case Error::malformed: return "malformed message";
      case Error::limit_exceeded: return "limit exceeded";
      case Error::bad_signature: return "bad signature";
      case Error::peer_id_mismatch: return "remote peer id differs from the one dialled";
      case Error::unsupported_address: return "no transport for this address";
      case Error::invalid_key: return "invalid key";
      case Error::cancelled: return "cancelled";
      case Error::no_addresses: return "no addresses to dial";
      case Error::local_peer: return "dial to the local peer";
    }
    // Reached for integers that match no enumerator, such as 0. With no default case above,
    // compilers can warn when a new enumerator lacks its text.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  static const Category category;
  return category;
}

}  // namespace netstack
