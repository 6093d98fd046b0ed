/*
 * Gives yamux error codes their identity and text: make_error_code pairs an Error value with the
 * single category object kept here, and message() turns the value back into words for logs.
 */
#include <string>

#include "netstack/muxer/yamux/yamux.h"

namespace netstack::yamux {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }

  std::string message(int value) const override {
    // Without a default case compilers can warn of a missing enumerator; a value outside 1 to 11,
    // such as 0, drops to the fallback text.
    switch (static_cast<Error>(value)) {
      case Error::malformed_frame: return "yamux: malformed frame";
      case Error::protocol_error: return "yamux: protocol error";
      case Error::too_many_streams: return "yamux: too many streams";
      case Error::unknown_stream: return "yamux: unknown stream";
      case Error::stream_reset: return "yamux: stream reset";
      case Error::write_closed: return "yamux: stream closed for writing";
      case Error::end_of_stream: return "yamux: end of stream";
      case Error::connection_closed: return "yamux: connection closed";
      case Error::going_away: return "yamux: session going away";
      case Error::internal_error: return "yamux: internal error";
      case Error::timeout: return "yamux: timeout";
    }
    return "yamux: unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  // Boost compares categories that have no id by address, so a second instance would make
  // to_stream_error pass yamux codes through untranslated.
  static const Category category;
  return category;
}

}  // namespace netstack::yamux
