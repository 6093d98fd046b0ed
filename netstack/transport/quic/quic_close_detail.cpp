/*
 * Turns an ngtcp2 close record into one line of text. describe_close() picks the wording by the
 * type of the close, looks up a name for transport codes, and appends the frame type and the
 * reason phrase where they apply. Bytes of the reason pass through printable() first, because they
 * come from the network and end up inside quotes in a log line.
 */
#include "netstack/transport/quic/quic_close_detail.h"

#include <fmt/format.h>

namespace netstack::quic {
namespace {

const char* transport_error_name(std::uint64_t code) {
  switch (code) {
    case 0x0: return "NO_ERROR";
    case 0x1: return "INTERNAL_ERROR";
    case 0x2: return "CONNECTION_REFUSED";
    case 0x3: return "FLOW_CONTROL_ERROR";
    case 0x4: return "STREAM_LIMIT_ERROR";
    case 0x5: return "STREAM_STATE_ERROR";
    case 0x6: return "FINAL_SIZE_ERROR";
    case 0x7: return "FRAME_ENCODING_ERROR";
    case 0x8: return "TRANSPORT_PARAMETER_ERROR";
    case 0x9: return "CONNECTION_ID_LIMIT_ERROR";
    case 0xa: return "PROTOCOL_VIOLATION";
    case 0xb: return "INVALID_TOKEN";
    case 0xc: return "APPLICATION_ERROR";
    case 0xd: return "CRYPTO_BUFFER_EXCEEDED";
    case 0xe: return "KEY_UPDATE_ERROR";
    case 0xf: return "AEAD_LIMIT_REACHED";
    case 0x10: return "NO_VIABLE_PATH";
  }
  // The range 0x100 to 0x1ff carries a TLS alert in its low byte: 0x12a is a CRYPTO_ERROR with
  // alert 42.
  return code >= 0x100 && code <= 0x1ff ? "CRYPTO_ERROR" : "unknown";
}

// Printable ASCII only, cut to kMaxReasonPhrase.
std::string printable(const std::uint8_t* data, std::size_t len) {
  // Quotes and backslashes become '?' as well, so the text cannot end the quoted reason early. A
  // phrase of 200 bytes yields 128 characters plus "...", 131 in all, which is what the reserve
  // allows for.
  std::string out;
  const bool cut = len > kMaxReasonPhrase;
  if (cut) len = kMaxReasonPhrase;
  out.reserve(len + 3);
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<char>(data[i]);
    out.push_back(data[i] >= 0x20 && data[i] < 0x7f && c != '"' && c != '\\' ? c : '?');
  }
  if (cut) out += "...";
  return out;
}

}  // namespace

std::string describe_close(const ngtcp2_connection_close_error& ccerr, bool by_peer) {
  std::string out = by_peer ? "closed by the peer: " : "closed by us: ";
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      out += fmt::format("application error 0x{:x}", ccerr.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      out += "idle time-out";
      break;
    // Every type other than the two above is described as a transport error, with its code and
    // name.
    default:
      out += fmt::format("transport error 0x{:x} {}", ccerr.error_code, transport_error_name(ccerr.error_code));
      if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff) {
        out += fmt::format(" (TLS alert {})", ccerr.error_code - 0x100);
      }
      break;
  }
  // An application close carries no frame type, and an idle time-out has no frame behind it.
  if (ccerr.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
      ccerr.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    out += fmt::format(", frame 0x{:x}", ccerr.frame_type);
  }
  // The reason is a pointer and a length without a terminating zero, and is left out when empty.
  if (ccerr.reason && ccerr.reasonlen > 0) {
    out += ", reason \"" + printable(ccerr.reason, ccerr.reasonlen) + "\"";
  }
  return out;
}

}  // namespace netstack::quic
