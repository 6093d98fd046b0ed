// yamux stream multiplexer: shared ids, limits, configuration and errors.
//
// The module has three layers: yamux_frame (the 12-byte header codec, pure),
// yamux_session (the protocol state machine, no I/O and no clock of its own)
// and yamux_connection (the one driver that moves bytes over a secured
// stream and hands out muxed streams).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace netstack::yamux {

// Protocol id negotiated with multistream-select.
inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

// Every frame starts with a header of this many bytes.
inline constexpr std::size_t kHeaderSize = 12;
// The only header version there is.
inline constexpr std::uint8_t kProtocolVersion = 0;
// Both sides start every stream with this much credit in each direction.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The time of a call that seldom needs it: a given time (tests), or the
// clock read the first time it is asked for.
class LazyNow {
 public:
  LazyNow() = default;
  LazyNow(TimePoint given) : time_(given) {}  // NOLINT(google-explicit-constructor): a time stands for itself
  TimePoint get() {
    if (!time_) time_ = Clock::now();
    return *time_;
  }

 private:
  std::optional<TimePoint> time_;
};

// A stream's number on the wire. Clients open odd ids, servers even ids;
// 0 names the session itself (ping, go away).
struct StreamId {
  std::uint32_t value = 0;
  friend auto operator<=>(const StreamId&, const StreamId&) = default;
};

// Which end of the underlying connection this session is: the dialer is the
// client (odd stream ids), the listener the server (even stream ids).
enum class Role { client, server };

// Limits of one session. Defaults are the values the network stack runs with.
struct Config {
  // Streams open at once (opened by either side). A peer's stream past this
  // is refused with RST; a local open past it fails with too_many_streams.
  std::size_t max_streams = 512;
  // Outbound streams the peer has not acknowledged yet; further opens wait.
  std::size_t max_ack_backlog = 256;
  // Sum of all streams' receive windows; windows grow only while the sum
  // stays within this many bytes.
  std::uint64_t max_connection_receive_window = std::uint64_t{1} << 30;
  // Largest receive window one stream may grow to, in bytes.
  std::uint32_t max_stream_receive_window = 16 * 1024 * 1024;
  // Outgoing data is cut into frames of at most this many payload bytes.
  std::uint32_t max_frame_data = 16 * 1024;
  // Encoded bytes waiting for the transport above which stream writes stop
  // being taken until the writer drains them.
  std::size_t max_output_bytes = 1024 * 1024;
  // How often the round-trip time used for window growth is measured again
  // (a ping is sent with the next window update after this much time).
  std::chrono::milliseconds rtt_refresh_interval{10'000};
};

// Why a yamux operation failed. Values are stable; messages read
// "yamux: <text>".
enum class Error {
  malformed_frame = 1,   // a header that is no yamux frame (version, type)
  protocol_error,        // the peer broke the protocol; the session ended
  too_many_streams,      // the stream limit or acknowledgement backlog is full
  unknown_stream,        // no such stream in this session
  stream_reset,          // the stream was reset by either side
  write_closed,          // write after close_write
  end_of_stream,         // the peer closed its side and every byte was read
  connection_closed,     // the connection ended (locally, by the peer or I/O)
  going_away,            // a go away was sent or received: no new streams
  internal_error,        // the peer ended the session with an internal error
  timeout,               // a deadline passed
};

const boost::system::error_category& error_category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), error_category()};
}

}  // namespace netstack::yamux

template <>
struct boost::system::is_error_code_enum<netstack::yamux::Error> : std::true_type {};

template <>
struct std::hash<netstack::yamux::StreamId> {
  std::size_t operator()(netstack::yamux::StreamId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.value);
  }
};
