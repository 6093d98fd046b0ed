// A CONNECTION_CLOSE as text for logs and tool output: which side closed, the
// error code (with its name for transport errors), the frame type that
// caused it and the reason phrase, cut to a bounded length.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <string>

namespace netstack::quic {

// Longest reason phrase kept; the peer chooses it.
inline constexpr std::size_t kMaxReasonPhrase = 128;

// "closed by the peer: transport error 0x3 FLOW_CONTROL_ERROR, frame 0x11, reason \"...\""
std::string describe_close(const ngtcp2_connection_close_error& ccerr, bool by_peer);

}  // namespace netstack::quic
