/*
 * Checks the one-line text that describe_close builds from an ngtcp2 close error and a flag for
 * which side closed. A table pairs inputs with the exact text wanted and one loop compares them,
 * so a change in wording, order or punctuation fails here.
 */
#include "netstack/transport/quic/quic_close_detail.h"

#include <gtest/gtest.h>

#include <string>

namespace netstack::quic {
namespace {

// The error points into `reason` and takes no copy, so the string must outlive the returned value.
// With null, the reason stays as ngtcp2's default call left it.
ngtcp2_connection_close_error make(ngtcp2_connection_close_error_code_type type, std::uint64_t code,
                                   std::uint64_t frame, std::string* reason = nullptr) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  e.type = type;
  e.error_code = code;
  e.frame_type = frame;
  if (reason) {
    e.reason = reinterpret_cast<std::uint8_t*>(reason->data());
    e.reasonlen = reason->size();
  }
  return e;
}

TEST(QuicCloseDetail, names_the_side_code_frame_and_reason) {
  std::string phrase = "stream data blocked";
  // Six characters, three of which (quote, backslash, newline) must each come out as '?', then 500
  // more to pass the bound. The expected text holds kMaxReasonPhrase characters with those six
  // counted in, hence the `- 6` below, and then "...".
  std::string hostile = std::string("a\"b\\c\n") + std::string(500, 'x');
  struct Case {
    ngtcp2_connection_close_error ccerr;
    bool by_peer;
    std::string want;
  } cases[] = {
      {make(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0x3, 0x11, &phrase), true,
       "closed by the peer: transport error 0x3 FLOW_CONTROL_ERROR, frame 0x11, reason \"stream data blocked\""},
      {make(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0x128, 0x6), false,
       "closed by us: transport error 0x128 CRYPTO_ERROR (TLS alert 40), frame 0x6"},
      {make(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, 0x0, 0), true,
       "closed by the peer: application error 0x0"},
      {make(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0x99, 0x1c), true,
       "closed by the peer: transport error 0x99 unknown, frame 0x1c"},
      // A peer's phrase is printable, quoted safely and bounded.
      {make(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, 0x1, 0, &hostile), true,
       "closed by the peer: application error 0x1, reason \"a?b?c?" + std::string(kMaxReasonPhrase - 6, 'x') +
           "...\""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_close(c.ccerr, c.by_peer), c.want);
}

}  // namespace
}  // namespace netstack::quic
