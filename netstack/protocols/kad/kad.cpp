/*
 * Gives the Kademlia error values a Boost.System category, so that make_error_code() can turn them
 * into error codes carrying a name and a readable text.
 */
#include "netstack/protocols/kad/kad.h"

#include <string>

namespace netstack::kad {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kad"; }
  std::string message(int ev) const override {
    // There is no default case, so a compiler can warn about an enumerator without a text; a value
    // outside the enum reaches the last return.
    switch (static_cast<Error>(ev)) {
      case Error::message_too_large: return "message too large";
      case Error::malformed_message: return "malformed message";
      case Error::unexpected_message: return "unexpected message type";
      case Error::timeout: return "timed out";
      case Error::unsupported_protocol: return "protocol not supported by the peer";
      case Error::connection_closed: return "connection closed";
      case Error::dial_failure: return "could not connect to the peer";
      case Error::no_known_peers: return "no known peers";
      case Error::store_full: return "record store full";
      case Error::value_too_large: return "record value too large";
      case Error::provided_keys_full: return "too many provided keys";
      case Error::not_found: return "record not found";
      case Error::not_stored: return "no peer stored the record";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  // One shared instance, built on first use: error codes compare their category as well as their
  // value.
  static const Category category;
  return category;
}

}  // namespace netstack::kad
