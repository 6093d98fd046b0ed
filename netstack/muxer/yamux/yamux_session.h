// The yamux protocol state machine for one connection.
//
// Sans-IO: the session never reads a socket, starts a task or reads a clock.
// The owner feeds it the bytes read from the transport (receive), its own
// calls (open, read, write, close, reset) and the current time; the session
// answers with encoded bytes to send (take_output) and events naming what
// changed (take_events). Everything is bounded: a stream buffers at most its
// receive window, which only the session grants; encoded output stops taking
// stream data past Config::max_output_bytes.
//
// Not thread-safe: one owner (one strand) drives a session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/system/result.hpp>

#include "netstack/muxer/yamux/yamux.h"
#include "netstack/muxer/yamux/yamux_frame.h"

namespace netstack::yamux {

enum class EventKind {
  inbound_stream,   // the peer opened a stream; accept_stream returns it
  stream_readable,  // data, end of stream, reset or the session's end
  stream_writable,  // send credit or output room came back, reset or end
  open_room,        // open_stream may now succeed or fail differently
  session_ended,    // the session is over; see end_reason()
};

struct Event {
  EventKind kind;
  StreamId stream;  // 0 for session-wide events
  friend bool operator==(const Event&, const Event&) = default;
};

// A snapshot of one stream, for the owner's bookkeeping and for tests.
struct StreamStatus {
  bool outbound = false;
  bool active = false;        // counted against Config::max_streams
  bool local_fin = false;     // we closed our side
  bool remote_fin = false;    // the peer closed its side
  bool reset = false;         // reset by either side
  std::uint64_t send_credit = 0;   // bytes we may still send
  std::uint32_t recv_credit = 0;   // bytes the peer may still send
  std::uint32_t recv_window = 0;   // the window this stream currently grants
  std::size_t buffered = 0;        // received bytes not read yet
};

class Session {
 public:
  Session(Role role, const Config& config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- Input from the peer.

  // Bytes read from the transport, in order. Whole frames are handled at
  // once; a partial frame waits for the rest. A data frame's length is
  // checked against the stream's window as soon as its header is complete,
  // so a peer cannot make the session buffer more than it granted. After
  // the session has ended, bytes are ignored.
  void receive(std::span<const std::byte> bytes, TimePoint now);

  // One complete frame; for a data frame the payload is its whole body and
  // header.length must equal payload.size() (other types ignore payload).
  void on_frame(const FrameHeader& header, std::span<const std::byte> payload, TimePoint now);

  // The transport ended (end of file or an I/O error). The session ends:
  // bytes already received stay readable.
  void on_transport_closed();

  // ---- Calls from the owner.

  // Opens an outbound stream and queues its SYN. Fails with going_away after
  // a go away either way, connection_closed once ended, too_many_streams at
  // the stream limit or with a full acknowledgement backlog
  // (ack_backlog_full() tells the two apart).
  boost::system::result<StreamId> open_stream(TimePoint now);

  // Takes the next stream the peer opened; nothing when none is waiting.
  // The acknowledgement goes with the stream's first frame (data, window
  // update, FIN or RST), or on its own once a read finds nothing buffered.
  // Streams that arrived before the session ended are still handed out
  // afterwards, for the data they received.
  std::optional<StreamId> accept_stream(TimePoint now);

  // Copies buffered bytes into out. Returns the count (> 0), or 0 when
  // nothing is buffered yet and more may come. Fails with end_of_stream once
  // the peer closed its side and everything was read, stream_reset after a
  // reset (ours drops buffered data; the peer's once it is read),
  // connection_closed once the session has
  // ended and the buffer is empty. Reading may queue a window update, and
  // a read that finds nothing queues an accepted stream's acknowledgement.
  boost::system::result<std::size_t> read(StreamId id, std::span<std::byte> out, LazyNow now);
  // Whether read would answer at once: bytes buffered, or an error to report
  // (end of stream, reset, the session's end, an unknown stream). When it
  // would not, it has done what a read that finds nothing does.
  bool readable(StreamId id, LazyNow now);

  // Queues up to data.size() bytes as data frames of at most
  // Config::max_frame_data bytes, limited by the stream's send credit and
  // the output room. Returns the count taken; 0 means wait for a
  // stream_writable event. Fails with write_closed, stream_reset or
  // connection_closed.
  boost::system::result<std::size_t> write(StreamId id, std::span<const std::byte> data, LazyNow now);

  // Half-closes our side (FIN after all data queued so far). Repeating it
  // is harmless. Fails with stream_reset or connection_closed.
  boost::system::result<void> close_write(StreamId id, LazyNow now);

  // Resets the stream (RST) and drops its buffered data. No effect on a
  // stream already reset or on an ended session.
  void reset(StreamId id, LazyNow now);

  // The owner forgets the stream: a stream still open is reset, and the
  // session drops it once it is closed on the wire.
  void release(StreamId id, LazyNow now);

  // Sends go away (normal): no new streams either way; open ones go on.
  void close();

  // ---- Output.

  bool has_output() const noexcept { return !output_.empty(); }
  std::size_t output_size() const noexcept { return output_.size(); }
  std::size_t output_capacity() const noexcept { return output_.capacity(); }
  // Moves the encoded frames waiting for the transport into out (replacing
  // its content) and wakes writers that waited for output room.
  void take_output(std::vector<std::byte>& out);
  // Frees the output buffer while nothing waits in it.
  void release_output_buffer();

  bool has_events() const noexcept { return !events_.empty(); }
  // Moves the pending events into out (replacing its content).
  void take_events(std::vector<Event>& out);

  // ---- State.

  bool ended() const noexcept { return ended_; }
  // Why the session ended: connection_closed (transport ended), going_away
  // never; protocol_error or internal_error when either side reported one.
  boost::system::error_code end_reason() const noexcept { return end_reason_; }
  bool go_away_received() const noexcept { return remote_go_away_; }
  bool ack_backlog_full() const noexcept { return unacked_outbound_ >= config_.max_ack_backlog; }
  std::size_t active_streams() const noexcept { return active_; }
  std::uint64_t total_receive_window() const noexcept { return total_window_; }
  std::optional<Clock::duration> rtt() const noexcept { return rtt_; }
  std::optional<StreamStatus> stream_status(StreamId id) const;
  Role role() const noexcept { return role_; }

 private:
  struct Stream {
    bool outbound = false;
    bool acked = false;     // outbound: the peer acknowledged; inbound: we did
    bool accepted = false;  // handed to the owner
    bool released = false;
    bool active = true;
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    bool wants_write = false;
    std::uint64_t send_credit = kInitialStreamWindow;
    std::uint32_t recv_credit = kInitialStreamWindow;
    std::uint32_t recv_window = kInitialStreamWindow;
    TimePoint window_since{};
    // A list: a deque allocates half a KiB as it is made, for every stream.
    std::list<std::vector<std::byte>> chunks;
    std::size_t front_offset = 0;
    std::size_t buffered = 0;
  };

  Stream* find(StreamId id);
  const Stream* find(StreamId id) const;
  bool is_peer_id(StreamId id) const noexcept;
  void emit(EventKind kind, StreamId id = {});
  void send_frame(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length);
  // Flags to add to the next frame of a stream: ACK until we acknowledged.
  std::uint16_t take_ack(Stream& s) noexcept;
  bool output_over_hard_cap() const noexcept;
  void refuse(StreamId id);

  // Returns false when the frame ended the session.
  bool begin_data(const FrameHeader& h, TimePoint now);
  void deliver(std::span<const std::byte> bytes);
  void finish_data(TimePoint now);
  void on_window_update(const FrameHeader& h, TimePoint now);
  void on_ping(const FrameHeader& h, TimePoint now);
  void on_go_away(const FrameHeader& h);
  // Opens a peer's stream for a SYN; returns nullptr when refused or on a
  // protocol error (then the session has ended).
  Stream* open_inbound(StreamId id, TimePoint now);
  // Applies ACK, FIN and RST of a frame to a known stream.
  void apply_ack(Stream& s, const FrameHeader& h);
  void apply_close_flags(StreamId id, Stream& s, std::uint16_t flags);
  void grant_window(Stream& s, StreamId id, LazyNow now);
  void clear_buffer(Stream& s);
  void deactivate(Stream& s);
  void forget_if_done(StreamId id);
  void protocol_violation();
  void end(boost::system::error_code reason);

  Role role_;
  Config config_;
  std::unordered_map<StreamId, Stream> streams_;
  // A list: an empty deque holds more than half a KiB on every connection.
  std::list<StreamId> pending_accept_;
  std::vector<StreamId> blocked_writers_;
  std::vector<std::byte> output_;
  std::vector<Event> events_;
  std::uint32_t next_outbound_;
  std::size_t active_ = 0;
  std::size_t unacked_outbound_ = 0;
  std::uint64_t total_window_ = 0;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  bool ended_ = false;
  boost::system::error_code end_reason_;

  // Round-trip time, measured with our own pings; window growth needs it.
  std::optional<Clock::duration> rtt_;
  std::optional<std::uint32_t> ping_outstanding_;
  TimePoint ping_sent_at_{};
  std::uint32_t next_ping_value_ = 1;

  // Receive-side decoder state.
  std::array<std::byte, kHeaderSize> header_buf_{};
  std::size_t header_fill_ = 0;
  bool in_body_ = false;
  FrameHeader body_header_;
  std::uint32_t body_left_ = 0;
  std::optional<StreamId> body_target_;  // empty: the body is discarded
};

}  // namespace netstack::yamux
