#include "netstack/muxer/yamux/yamux_session.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace netstack::yamux {
namespace {

// Frames the peer's own input makes us answer (pongs, refusals) are dropped
// once this much beyond the output limit is waiting: a peer that never reads
// cannot make us buffer without end.
constexpr std::size_t kControlSlack = 64 * 1024;
// Small received pieces are copied into the previous chunk up to this size.
constexpr std::size_t kCoalesceBelow = 4096;
// What a fresh output buffer holds at first: a request's frames fit.
constexpr std::size_t kFirstOutputRoom = 512;
// What a stream's first buffered piece has room for.
constexpr std::size_t kFirstChunkRoom = 256;

}  // namespace

Session::Session(Role role, const Config& config)
    : role_(role), config_(config), next_outbound_(role == Role::client ? 1 : 2) {
  if (config_.max_frame_data == 0) config_.max_frame_data = 1;
}

// ---------------------------------------------------------------- helpers

Session::Stream* Session::find(StreamId id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Session::Stream* Session::find(StreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

bool Session::is_peer_id(StreamId id) const noexcept {
  const bool odd = (id.value & 1U) != 0;
  // The client opens odd ids, so the server's peer uses odd ones.
  return role_ == Role::server ? odd : !odd;
}

void Session::emit(EventKind kind, StreamId id) { events_.push_back(Event{kind, id}); }

void Session::send_frame(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length) {
  // A fresh buffer starts with room for a few frames, not one header that
  // then doubles its way up.
  if (output_.capacity() == 0) output_.reserve(kFirstOutputRoom);
  append_header(FrameHeader{type, flags, id, length}, output_);
}

std::uint16_t Session::take_ack(Stream& s) noexcept {
  if (s.outbound || s.acked) return 0;
  s.acked = true;
  return flag::ack;
}

bool Session::output_over_hard_cap() const noexcept {
  return output_.size() > config_.max_output_bytes + kControlSlack;
}

void Session::refuse(StreamId id) {
  if (output_over_hard_cap()) return;
  send_frame(FrameType::window_update, flag::rst, id, 0);
}

std::optional<StreamStatus> Session::stream_status(StreamId id) const {
  const Stream* s = find(id);
  if (!s) return std::nullopt;
  StreamStatus st;
  st.outbound = s->outbound;
  st.active = s->active;
  st.local_fin = s->local_fin;
  st.remote_fin = s->remote_fin;
  st.reset = s->reset;
  st.send_credit = s->send_credit;
  st.recv_credit = s->recv_credit;
  st.recv_window = s->recv_window;
  st.buffered = s->buffered;
  return st;
}

// ------------------------------------------------------------------ input

void Session::receive(std::span<const std::byte> bytes, TimePoint now) {
  while (!bytes.empty() && !ended_) {
    if (in_body_) {
      const auto take = std::min<std::size_t>(body_left_, bytes.size());
      deliver(bytes.first(take));
      body_left_ -= static_cast<std::uint32_t>(take);
      bytes = bytes.subspan(take);
      if (body_left_ == 0) finish_data(now);
      continue;
    }
    const auto take = std::min(kHeaderSize - header_fill_, bytes.size());
    std::memcpy(header_buf_.data() + header_fill_, bytes.data(), take);
    header_fill_ += take;
    bytes = bytes.subspan(take);
    if (header_fill_ < kHeaderSize) break;
    header_fill_ = 0;
    auto header = decode_header(std::span<const std::byte, kHeaderSize>(header_buf_));
    if (!header) {
      protocol_violation();
      return;
    }
    switch (header->type) {
      case FrameType::data:
        if (begin_data(*header, now) && body_left_ == 0) finish_data(now);
        break;
      case FrameType::window_update: on_window_update(*header, now); break;
      case FrameType::ping: on_ping(*header, now); break;
      case FrameType::go_away: on_go_away(*header); break;
    }
  }
}

void Session::on_frame(const FrameHeader& header, std::span<const std::byte> payload, TimePoint now) {
  if (ended_) return;
  switch (header.type) {
    case FrameType::data: {
      FrameHeader h = header;
      h.length = static_cast<std::uint32_t>(payload.size());
      if (!begin_data(h, now)) return;
      deliver(payload);
      body_left_ = 0;
      finish_data(now);
      break;
    }
    case FrameType::window_update: on_window_update(header, now); break;
    case FrameType::ping: on_ping(header, now); break;
    case FrameType::go_away: on_go_away(header); break;
  }
}

Session::Stream* Session::open_inbound(StreamId id, TimePoint now) {
  if (id.value == 0 || !is_peer_id(id) || find(id) != nullptr) {
    // A SYN on our own id space or on a stream that exists breaks the protocol.
    protocol_violation();
    return nullptr;
  }
  if (local_go_away_ || active_ >= config_.max_streams) {
    refuse(id);
    return nullptr;
  }
  Stream& s = streams_[id];
  s.outbound = false;
  s.window_since = now;
  ++active_;
  total_window_ += s.recv_window;
  pending_accept_.push_back(id);
  emit(EventKind::inbound_stream, id);
  return &s;
}

bool Session::begin_data(const FrameHeader& h, TimePoint now) {
  in_body_ = true;
  body_header_ = h;
  body_left_ = h.length;
  body_target_.reset();
  if (h.stream.value == 0) {
    protocol_violation();
    return false;
  }
  Stream* s = nullptr;
  if (h.has(flag::syn)) {
    s = open_inbound(h.stream, now);
    if (ended_) return false;
  } else {
    s = find(h.stream);
  }
  // Unknown (already forgotten or refused) streams: the body is read and dropped.
  if (!s) return true;
  apply_ack(*s, h);
  if (s->reset) return true;  // reset here while the peer was still sending
  if (h.length > 0) {
    if (s->remote_fin || h.length > s->recv_credit) {
      protocol_violation();
      return false;
    }
    s->recv_credit -= h.length;
  }
  body_target_ = h.stream;
  return true;
}

void Session::deliver(std::span<const std::byte> bytes) {
  if (bytes.empty() || !body_target_) return;
  Stream* s = find(*body_target_);
  if (!s || s->reset || s->released) return;
  if (!s->chunks.empty() && s->chunks.back().size() < kCoalesceBelow) {
    auto& back = s->chunks.back();
    back.insert(back.end(), bytes.begin(), bytes.end());
  } else {
    // Room for the small pieces that often follow (a request behind its
    // protocol proposal), so that taking them in moves nothing.
    auto& chunk = s->chunks.emplace_back();
    chunk.reserve(std::max(bytes.size(), kFirstChunkRoom));
    chunk.assign(bytes.begin(), bytes.end());
  }
  s->buffered += bytes.size();
}

void Session::finish_data(TimePoint now) {
  in_body_ = false;
  const FrameHeader h = body_header_;
  const auto target = body_target_;
  body_target_.reset();
  if (!target) return;
  Stream* s = find(*target);
  if (!s) return;
  if (h.length > 0) {
    emit(EventKind::stream_readable, *target);
    // Nobody reads a released stream: its data was dropped on arrival, so
    // the credit comes back at once and the peer can finish its side.
    if (s->released) grant_window(*s, *target, now);
  }
  apply_close_flags(*target, *s, h.flags);
}

void Session::on_window_update(const FrameHeader& h, TimePoint now) {
  if (h.stream.value == 0) {
    protocol_violation();
    return;
  }
  Stream* s = nullptr;
  if (h.has(flag::syn)) {
    s = open_inbound(h.stream, now);
  } else {
    s = find(h.stream);
  }
  if (!s) return;
  apply_ack(*s, h);
  if (!s->reset && h.length > 0) {
    // Credit beyond 32 bits means nothing more; saturate instead of failing.
    constexpr std::uint64_t kMaxCredit = std::numeric_limits<std::uint32_t>::max();
    const bool was_blocked = s->send_credit == 0;
    s->send_credit = std::min(kMaxCredit, s->send_credit + h.length);
    if (was_blocked || s->wants_write) emit(EventKind::stream_writable, h.stream);
  }
  apply_close_flags(h.stream, *s, h.flags);
}

void Session::on_ping(const FrameHeader& h, TimePoint now) {
  if (h.has(flag::syn)) {
    if (!output_over_hard_cap()) send_frame(FrameType::ping, flag::ack, StreamId{0}, h.length);
    return;
  }
  if (h.has(flag::ack) && ping_outstanding_ && *ping_outstanding_ == h.length) {
    rtt_ = now - ping_sent_at_;
    ping_outstanding_.reset();
  }
}

void Session::on_go_away(const FrameHeader& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::normal:
      remote_go_away_ = true;
      emit(EventKind::open_room);
      break;
    case GoAwayCode::protocol_error: end(Error::protocol_error); break;
    default: end(Error::internal_error); break;
  }
}

void Session::apply_ack(Stream& s, const FrameHeader& h) {
  if (!h.has(flag::ack) || !s.outbound || s.acked) return;
  s.acked = true;
  if (s.active) {
    --unacked_outbound_;
    emit(EventKind::open_room);
  }
}

void Session::apply_close_flags(StreamId id, Stream& s, std::uint16_t flags) {
  if (s.reset) return;
  if ((flags & flag::rst) != 0) {
    s.reset = true;
    // What arrived before the reset stays readable for an owner (an answer
    // the peer sent just before giving up); reads fail once it is taken.
    if (!s.accepted || s.released) clear_buffer(s);
    deactivate(s);
    emit(EventKind::stream_readable, id);
    emit(EventKind::stream_writable, id);
    forget_if_done(id);
    return;
  }
  if ((flags & flag::fin) != 0 && !s.remote_fin) {
    s.remote_fin = true;
    if (s.local_fin) deactivate(s);
    emit(EventKind::stream_readable, id);
    forget_if_done(id);
  }
}

// ------------------------------------------------------------ owner calls

boost::system::result<StreamId> Session::open_stream(TimePoint now) {
  if (ended_) return Error::connection_closed;
  if (local_go_away_ || remote_go_away_) return Error::going_away;
  if (active_ >= config_.max_streams || ack_backlog_full()) return Error::too_many_streams;
  // Ids are never reused; a session that ran out of them opens no more.
  if (next_outbound_ > std::numeric_limits<std::uint32_t>::max() - 2) return Error::too_many_streams;
  const StreamId id{next_outbound_};
  next_outbound_ += 2;
  Stream& s = streams_[id];
  s.outbound = true;
  s.accepted = true;
  s.window_since = now;
  ++active_;
  ++unacked_outbound_;
  total_window_ += s.recv_window;
  send_frame(FrameType::window_update, flag::syn, id, 0);
  return id;
}

std::optional<StreamId> Session::accept_stream(TimePoint) {
  while (!pending_accept_.empty()) {
    const StreamId id = pending_accept_.front();
    pending_accept_.pop_front();
    Stream* s = find(id);
    if (!s) continue;
    if (s->reset) {
      // Never handed out: nobody will release it.
      s->released = true;
      forget_if_done(id);
      continue;
    }
    s->accepted = true;
    // Acknowledged by the stream's first frame, or once its reader finds
    // nothing to read (see read): an owner that answers at once so sends one
    // packet, not an acknowledgement ahead of its answer.
    return id;
  }
  return std::nullopt;
}

boost::system::result<std::size_t> Session::read(StreamId id, std::span<std::byte> out, LazyNow now) {
  Stream* s = find(id);
  if (!s) return Error::unknown_stream;
  if (s->reset && s->buffered == 0) return Error::stream_reset;
  if (s->buffered == 0) {
    if (s->remote_fin) return Error::end_of_stream;
    if (ended_) return Error::connection_closed;
    // The owner waits for the peer, which may wait for our acknowledgement.
    if (!s->outbound && !s->acked) send_frame(FrameType::window_update, take_ack(*s), id, 0);
    return std::size_t{0};
  }
  std::size_t copied = 0;
  while (copied < out.size() && !s->chunks.empty()) {
    auto& front = s->chunks.front();
    const auto n = std::min(out.size() - copied, front.size() - s->front_offset);
    std::memcpy(out.data() + copied, front.data() + s->front_offset, n);
    copied += n;
    s->front_offset += n;
    if (s->front_offset == front.size()) {
      s->chunks.pop_front();
      s->front_offset = 0;
    }
  }
  s->buffered -= copied;
  grant_window(*s, id, now);
  return copied;
}

bool Session::readable(StreamId id, LazyNow now) {
  const Stream* s = find(id);
  if (s != nullptr && s->buffered > 0) return true;
  return !read(id, {}, now);
}

void Session::grant_window(Stream& s, StreamId id, LazyNow now) {
  if (ended_ || s.reset || s.remote_fin || !s.active) return;
  // Bytes of a frame body still on the way count as used: they were granted.
  const std::uint64_t in_flight = (in_body_ && body_target_ == id) ? body_left_ : 0;
  const std::uint64_t in_use = std::uint64_t{s.recv_credit} + s.buffered + in_flight;
  if (in_use >= s.recv_window) return;
  std::uint64_t grant = s.recv_window - in_use;
  if (grant < s.recv_window / 2) return;
  const TimePoint at = now.get();

  // The peer used half the window within two round trips: the window, not the
  // path, limits this stream, so it doubles, within the stream's and the
  // connection's bounds.
  if (rtt_ && at - s.window_since < 2 * *rtt_) {
    const std::uint64_t budget = config_.max_connection_receive_window > total_window_
                                     ? config_.max_connection_receive_window - total_window_
                                     : 0;
    const std::uint64_t stream_room = config_.max_stream_receive_window > s.recv_window
                                          ? config_.max_stream_receive_window - s.recv_window
                                          : 0;
    const std::uint64_t grow = std::min({std::uint64_t{s.recv_window}, stream_room, budget});
    s.recv_window += static_cast<std::uint32_t>(grow);
    total_window_ += grow;
    grant += grow;
  }
  s.window_since = at;
  s.recv_credit += static_cast<std::uint32_t>(grant);
  send_frame(FrameType::window_update, take_ack(s), id, static_cast<std::uint32_t>(grant));

  // Measure the round trip now and then, riding on window traffic.
  if (!ping_outstanding_ && (!rtt_ || at - ping_sent_at_ >= config_.rtt_refresh_interval)) {
    ping_outstanding_ = next_ping_value_++;
    ping_sent_at_ = at;
    send_frame(FrameType::ping, flag::syn, StreamId{0}, *ping_outstanding_);
  }
}

boost::system::result<std::size_t> Session::write(StreamId id, std::span<const std::byte> data, LazyNow) {
  Stream* s = find(id);
  if (!s) return Error::unknown_stream;
  if (s->reset) return Error::stream_reset;
  if (s->local_fin) return Error::write_closed;
  if (ended_) return Error::connection_closed;
  if (data.empty()) return std::size_t{0};
  const std::size_t room = output_.size() < config_.max_output_bytes ? config_.max_output_bytes - output_.size() : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({data.size(), s->send_credit, room}));
  if (n == 0) {
    if (!s->wants_write) {
      s->wants_write = true;
      blocked_writers_.push_back(id);
    }
    return std::size_t{0};
  }
  // Grown by doubling up to the output cap: growing by each write's size
  // would move everything queued on every write.
  const std::size_t need = output_.size() + n + (n / config_.max_frame_data + 1) * kHeaderSize;
  if (need > output_.capacity()) {
    output_.reserve(std::max(
        {need, kFirstOutputRoom, std::min(2 * output_.capacity(), config_.max_output_bytes + kControlSlack)}));
  }
  std::size_t done = 0;
  while (done < n) {
    const auto chunk = std::min<std::size_t>(n - done, config_.max_frame_data);
    send_frame(FrameType::data, take_ack(*s), id, static_cast<std::uint32_t>(chunk));
    const auto* p = data.data() + done;
    output_.insert(output_.end(), p, p + chunk);
    done += chunk;
  }
  s->send_credit -= n;
  return n;
}

boost::system::result<void> Session::close_write(StreamId id, LazyNow) {
  Stream* s = find(id);
  if (!s) return Error::unknown_stream;
  if (s->reset) return Error::stream_reset;
  if (s->local_fin) return {};
  if (ended_) return Error::connection_closed;
  s->local_fin = true;
  send_frame(FrameType::window_update, static_cast<std::uint16_t>(flag::fin | take_ack(*s)), id, 0);
  if (s->remote_fin) deactivate(*s);
  forget_if_done(id);
  return {};
}

void Session::reset(StreamId id, LazyNow) {
  Stream* s = find(id);
  if (!s || s->reset) return;
  s->reset = true;
  clear_buffer(*s);
  // A stream closed both ways, or one on an ended session, has nothing to reset on the wire.
  if (s->active && !ended_) send_frame(FrameType::window_update, static_cast<std::uint16_t>(flag::rst | take_ack(*s)), id, 0);
  deactivate(*s);
  emit(EventKind::stream_readable, id);
  emit(EventKind::stream_writable, id);
  forget_if_done(id);
}

void Session::release(StreamId id, LazyNow now) {
  Stream* s = find(id);
  if (!s) return;
  s->released = true;
  clear_buffer(*s);
  // A stream we finished writing stays until the peer finishes too, so the
  // data we sent is not cut short by a reset; anything else open is reset.
  if (s->active && !s->local_fin) reset(id, now);
  forget_if_done(id);
}

void Session::close() {
  if (ended_ || local_go_away_) return;
  local_go_away_ = true;
  send_frame(FrameType::go_away, 0, StreamId{0}, static_cast<std::uint32_t>(GoAwayCode::normal));
  emit(EventKind::open_room);
}

void Session::on_transport_closed() { end(Error::connection_closed); }

// ----------------------------------------------------------------- output

void Session::take_output(std::vector<std::byte>& out) {
  out.clear();
  out.swap(output_);
  for (StreamId id : blocked_writers_) {
    if (Stream* s = find(id); s && s->wants_write) {
      s->wants_write = false;
      emit(EventKind::stream_writable, id);
    }
  }
  blocked_writers_.clear();
}

void Session::release_output_buffer() {
  if (output_.empty()) std::vector<std::byte>().swap(output_);
}

void Session::take_events(std::vector<Event>& out) {
  out.clear();
  out.swap(events_);
}

// -------------------------------------------------------------- lifecycle

void Session::clear_buffer(Stream& s) {
  s.chunks.clear();
  s.front_offset = 0;
  s.buffered = 0;
}

void Session::deactivate(Stream& s) {
  if (!s.active) return;
  s.active = false;
  --active_;
  total_window_ -= s.recv_window;
  if (s.outbound && !s.acked) {
    --unacked_outbound_;
    emit(EventKind::open_room);
  }
}

void Session::forget_if_done(StreamId id) {
  Stream* s = find(id);
  if (s && s->released && !s->active) streams_.erase(id);
}

void Session::protocol_violation() {
  if (ended_) return;
  send_frame(FrameType::go_away, 0, StreamId{0}, static_cast<std::uint32_t>(GoAwayCode::protocol_error));
  end(Error::protocol_error);
}

void Session::end(boost::system::error_code reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = reason;
  in_body_ = false;
  body_target_.reset();
  std::vector<StreamId> forget;
  for (auto& [id, s] : streams_) {
    deactivate(s);
    emit(EventKind::stream_readable, id);
    emit(EventKind::stream_writable, id);
    if (s.released) forget.push_back(id);
  }
  for (StreamId id : forget) streams_.erase(id);
  // Streams not accepted yet stay in the queue: what they received can
  // still be read.
  blocked_writers_.clear();
  emit(EventKind::session_ended);
}

}  // namespace netstack::yamux
