/*
 * Drives the protocol state machine directly, with no sockets, coroutines or real clock. Bytes go
 * in through receive() and come out through take_output(), changes the owner should hear of are
 * collected with take_events(), and the time is an argument of the calls that need it. The fixture
 * joins a client and a server session and carries output between them when a test calls pump();
 * until then a frame stays where it was queued. Tests that need exact frames drain one session and
 * decode, or feed hand-made frames to the other.
 */
#include "netstack/muxer/yamux/yamux_session.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netstack::yamux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

struct Frame {
  FrameHeader header;
  // Filled for data frames only; for the other types the header is the whole frame.
  Bytes payload;
};

Bytes text(std::string_view s) {
  Bytes out(s.size());
  std::transform(s.begin(), s.end(), out.begin(), [](char c) { return std::byte(c); });
  return out;
}

std::string as_text(std::span<const std::byte> b) {
  std::string s(b.size(), '\0');
  std::transform(b.begin(), b.end(), s.begin(), [](std::byte c) { return static_cast<char>(c); });
  return s;
}

Bytes pattern(std::size_t n) {
  Bytes out(n);
  // The cast keeps the low eight bits. i * 7 alone would repeat every 256 bytes, so i / 251 adds a
  // shift: byte 251 is 222 instead of 221. Data that is lost, repeated or out of order then shows
  // when buffers are compared.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(i * 7 + i / 251);
  return out;
}

// Decodes everything the session wants to send.
std::vector<Frame> drain(Session& s) {
  Bytes wire;
  // Takes the output away from the session, so the peer never sees these frames unless the test
  // encodes them again and passes them on. Several tests call this just to throw earlier output
  // away.
  s.take_output(wire);
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < wire.size()) {
    auto h = decode_header(std::span<const std::byte, kHeaderSize>(wire.data() + at, kHeaderSize));
    EXPECT_TRUE(h);
    at += kHeaderSize;
    Frame f{*h, {}};
    // The length counts payload bytes only in a data frame. A window update for 262,144 bytes has
    // nothing behind its header, and stepping over that many would run past the buffer.
    if (h->type == FrameType::data) {
      f.payload.assign(wire.begin() + at, wire.begin() + at + h->length);
      at += h->length;
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// Does not compare the payload with the header's length. The violation cases use this to announce
// more data than follows.
Bytes encode(const FrameHeader& h, const Bytes& payload = {}) {
  Bytes out;
  append_header(h, out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Takes the pending events, so a second call returns just what happened since. Tests call it and
// ignore the result to clear old events before the step they check.
std::vector<Event> events(Session& s) {
  std::vector<Event> out;
  s.take_events(out);
  return out;
}

// Events that concern the whole session, such as open_room and session_ended, are looked up with
// the default stream id.
bool has_event(const std::vector<Event>& evs, EventKind kind, StreamId id = {}) {
  return std::find(evs.begin(), evs.end(), Event{kind, id}) != evs.end();
}

bool is_go_away(const Frame& f, GoAwayCode code) {
  return f.header.type == FrameType::go_away && f.header.length == static_cast<std::uint32_t>(code);
}

// Two sessions joined by a lossless in-memory wire; the clock only moves
// when a test moves it.
class YamuxSessionPair : public ::testing::Test {
 protected:
  explicit YamuxSessionPair(Config config = {}) : client_(Role::client, config), server_(Role::server, config) {}

  // Moves bytes both ways until neither side has anything to send.
  void pump() {
    // The limit on rounds keeps a pair of sessions that go on answering each other from hanging
    // the test. In normal use the loop ends when both outputs are empty.
    for (int i = 0; i < 10000 && (client_.has_output() || server_.has_output()); ++i) {
      move(client_, server_);
      move(server_, client_);
    }
  }
  void move(Session& from, Session& to) {
    Bytes wire;
    from.take_output(wire);
    if (!wire.empty()) to.receive(wire, now_);
  }

  std::string read_all(Session& s, StreamId id) {
    std::string out;
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = s.read(id, buf, now_);
      // An error and an empty buffer both end the loop, and the text does not tell them apart.
      // Tests that care follow up with a read into an empty span, which reports why the stream has
      // no more.
      if (!n || *n == 0) return out;
      out += as_text(std::span(buf).first(*n));
    }
  }

  void write_all(Session& s, StreamId id, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = s.write(id, std::span(data).subspan(done), now_);
      ASSERT_TRUE(n);
      // Zero means that the window or the output room is used up. The first pump delivers what is
      // queued, the readers then consume it, and the second pump brings their window updates back
      // so that the next write finds credit. The receiving stream must be listed in readers_, or a
      // transfer larger than the window would never get past this point.
      if (*n == 0) {
        pump();
        // Let the receiver consume so that credit comes back.
        for (auto& [sess, sid] : readers_) drain_into(*sess, sid);
        pump();
        continue;
      }
      done += *n;
    }
  }

  void drain_into(Session& s, StreamId id) {
    std::array<std::byte, 16384> buf;
    for (;;) {
      auto n = s.read(id, buf, now_);
      if (!n || *n == 0) return;
      // Appends, so the bytes of successive calls add up to the whole transfer.
      received_.insert(received_.end(), buf.begin(), buf.begin() + *n);
    }
  }

  // The stream returned is open on both sides but not yet acknowledged: accepting sends nothing by
  // itself. The acknowledgement goes with the server's first frame or with a read that finds
  // nothing.
  StreamId open_and_accept() {
    auto id = client_.open_stream(now_);
    EXPECT_TRUE(id);
    pump();
    auto accepted = server_.accept_stream(now_);
    EXPECT_EQ(accepted, *id);
    pump();
    return *id;
  }

  TimePoint now_{};
  Session client_;
  Session server_;
  // The stream ends that write_all() empties when the sender is stuck. The sessions are not owned
  // here.
  std::vector<std::pair<Session*, StreamId>> readers_;
  Bytes received_;
};

// ------------------------------------------------------------ open/accept

TEST_F(YamuxSessionPair, opens_with_syn_and_acknowledges_with_the_first_frame_or_a_read_that_finds_nothing) {
  auto id = client_.open_stream(now_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->value, 1u);
  auto syn = drain(client_);
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].header.type, FrameType::window_update);
  EXPECT_TRUE(syn[0].header.has(flag::syn));

  for (auto& f : syn) server_.receive(encode(f.header), now_);
  EXPECT_TRUE(has_event(events(server_), EventKind::inbound_stream, *id));
  ASSERT_EQ(server_.accept_stream(now_), *id);
  EXPECT_EQ(server_.accept_stream(now_), std::nullopt);
  // Nothing goes until the owner answers or waits to read.
  EXPECT_TRUE(drain(server_).empty());
  std::array<std::byte, 16> buf;
  // Succeeds with zero bytes, which means "nothing yet" and not the end. It also shows that the
  // owner is now waiting, and that is what releases the acknowledgement.
  ASSERT_EQ(server_.read(*id, buf, now_).value(), 0u);
  auto ack = drain(server_);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_TRUE(ack[0].header.has(flag::ack));
  EXPECT_EQ(ack[0].header.stream, *id);
  // Once only.
  ASSERT_EQ(server_.read(*id, buf, now_).value(), 0u);
  EXPECT_TRUE(drain(server_).empty());

  // Ids keep their parity: the client opens odd ids, the server even ones.
  EXPECT_EQ(client_.open_stream(now_)->value, 3u);
  EXPECT_EQ(server_.open_stream(now_)->value, 2u);
  EXPECT_EQ(server_.open_stream(now_)->value, 4u);
}

// What the owner of an accepted stream does first carries the acknowledgement,
// in one frame.
TEST_F(YamuxSessionPair, the_first_frame_of_an_accepted_stream_carries_its_acknowledgement) {
  struct Case {
    const char* name;
    std::function<void(Session&, StreamId)> act;
    FrameType type;
    std::uint16_t flag;  // besides ACK
  };
  const std::vector<Case> cases{
      {"write", [this](Session& s, StreamId id) { ASSERT_TRUE(s.write(id, text("answer"), now_)); }, FrameType::data, 0},
      {"close_write", [this](Session& s, StreamId id) { ASSERT_TRUE(s.close_write(id, now_)); },
       FrameType::window_update, flag::fin},
      {"reset", [this](Session& s, StreamId id) { s.reset(id, now_); }, FrameType::window_update, flag::rst},
      {"release", [this](Session& s, StreamId id) { s.release(id, now_); }, FrameType::window_update, flag::rst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New sessions for each case, because every action changes the stream for good. The fixture's
    // pair would carry what one case left behind into the next.
    Session client(Role::client, Config{}), server(Role::server, Config{});
    auto id = client.open_stream(now_);
    ASSERT_TRUE(id);
    ASSERT_TRUE(client.write(*id, text("request"), now_));
    Bytes wire;
    client.take_output(wire);
    server.receive(wire, now_);
    ASSERT_EQ(server.accept_stream(now_), *id);
    std::array<std::byte, 7> buf;  // "request", read without a read that finds nothing
    ASSERT_EQ(server.read(*id, buf, now_).value(), buf.size());
    EXPECT_TRUE(drain(server).empty());
    c.act(server, *id);
    auto out = drain(server);
    // Exactly one frame: the acknowledgement must ride on the frame the action needs anyway. A
    // separate acknowledgement in front of it would make two.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.type, c.type);
    EXPECT_TRUE(out[0].header.has(flag::ack));
    if (c.flag != 0) {
      EXPECT_TRUE(out[0].header.has(c.flag));
    }
  }
}

TEST_F(YamuxSessionPair, carries_data_both_ways) {
  auto id = open_and_accept();
  ASSERT_TRUE(client_.write(id, text("ping?"), now_));
  pump();
  EXPECT_TRUE(has_event(events(server_), EventKind::stream_readable, id));
  EXPECT_EQ(read_all(server_, id), "ping?");
  ASSERT_TRUE(server_.write(id, text("pong!"), now_));
  pump();
  EXPECT_EQ(read_all(client_, id), "pong!");
}

// readable() says whether a read would answer at once, and where it would
// not, does what such a read does: an accepted stream is acknowledged.
TEST_F(YamuxSessionPair, readable_answers_whether_a_read_would_not_wait) {
  struct Case {
    const char* name;
    std::function<void(StreamId)> before;  // on a stream the server accepted
    bool readable;
  };
  // The fixture's sessions are shared by the cases, each on a stream of its own. The case that
  // ends the server's session has to stay last, as no later stream could be opened and accepted
  // after it.
  const std::vector<Case> cases{
      {"nothing yet", [](StreamId) {}, false},
      {"data buffered", [&](StreamId id) { ASSERT_TRUE(client_.write(id, text("x"), now_)); }, true},
      {"the peer ended its side", [&](StreamId id) { ASSERT_TRUE(client_.close_write(id, now_)); }, true},
      {"reset by the peer", [&](StreamId id) { client_.reset(id, now_); }, true},
      {"the session ended", [&](StreamId) { server_.on_transport_closed(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = client_.open_stream(now_);
    ASSERT_TRUE(id);
    pump();
    ASSERT_EQ(server_.accept_stream(now_), *id);
    c.before(*id);
    pump();
    EXPECT_TRUE(drain(server_).empty());
    EXPECT_EQ(server_.readable(*id, now_), c.readable);
    if (!c.readable) {
      // Acknowledged, as a read that finds nothing does.
      auto ack = drain(server_);
      ASSERT_EQ(ack.size(), 1u);
      EXPECT_TRUE(ack[0].header.has(flag::ack));
      EXPECT_EQ(ack[0].header.stream, *id);
    }
    // Asking again changes nothing, and a read agrees.
    EXPECT_EQ(server_.readable(*id, now_), c.readable);
    EXPECT_TRUE(drain(server_).empty());
    std::array<std::byte, 8> buf;
    auto n = server_.read(*id, buf, now_);
    // A read that returns an error has an answer too, so it counts as readable. Only success with
    // zero bytes means that the reader would have to wait.
    EXPECT_EQ(!n || *n > 0, c.readable);
  }
  // An id that was never opened also counts as readable. Answering false would leave its owner
  // waiting for something that cannot come.
  EXPECT_TRUE(server_.readable(StreamId{999}, now_));
}

TEST_F(YamuxSessionPair, decodes_frames_split_at_every_byte) {
  auto id = client_.open_stream(now_);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client_.write(*id, text("split me"), now_));
  ASSERT_TRUE(client_.close_write(*id, now_));
  Bytes wire;
  client_.take_output(wire);
  // Each call brings a single byte, so the session has to keep a partial header or payload from
  // one call to the next. The cuts fall inside the 12-byte headers as well as between frames.
  for (std::byte b : wire) server_.receive(std::span(&b, 1), now_);
  ASSERT_EQ(server_.accept_stream(now_), *id);
  EXPECT_EQ(read_all(server_, *id), "split me");
  // With no room in the buffer a read can still report the end, so the tests use an empty span to
  // ask for a stream's final state.
  EXPECT_EQ(server_.read(*id, std::span<std::byte>(), now_).error(), make_error_code(Error::end_of_stream));
}

// ------------------------------------------------------- data and windows

TEST_F(YamuxSessionPair, sends_at_most_the_window_then_resumes_on_update) {
  auto id = open_and_accept();
  const Bytes data = pattern(1024 * 1024);
  // Of the 1,048,576 bytes offered the session takes 262,144, one whole window. The next write
  // takes none and still succeeds: lack of credit is a reason to wait, not an error.
  auto n = client_.write(id, data, now_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kInitialStreamWindow);
  EXPECT_EQ(*client_.write(id, std::span(data).subspan(*n), now_), 0u);

  // Frames are cut at 16 KiB.
  auto frames = drain(client_);
  for (auto& f : frames) {
    EXPECT_LE(f.payload.size(), 16u * 1024);
    server_.receive(encode(f.header, f.payload), now_);
  }
  EXPECT_EQ(server_.stream_status(id)->recv_credit, 0u);

  readers_.push_back({&server_, id});
  // Reading is what gives credit back. The pump then carries the window update to the client,
  // which raises stream_writable for the writer that was told zero.
  drain_into(server_, id);
  pump();
  EXPECT_TRUE(has_event(events(client_), EventKind::stream_writable, id));
  write_all(client_, id, Bytes(data.begin() + *n, data.end()));
  pump();
  drain_into(server_, id);
  EXPECT_EQ(received_, data);
}

TEST_F(YamuxSessionPair, unread_data_never_exceeds_the_window) {
  auto id = open_and_accept();
  const Bytes data = pattern(600 * 1024);
  std::size_t sent = 0;
  // The first round sends the full window and the nine others add nothing, since the server never
  // reads. Both sides must agree on the figure: 262,144 bytes sent and the same number buffered.
  for (int i = 0; i < 10; ++i) {
    sent += *client_.write(id, std::span(data).subspan(sent), now_);
    pump();
  }
  EXPECT_EQ(sent, kInitialStreamWindow);
  EXPECT_EQ(server_.stream_status(id)->buffered, kInitialStreamWindow);
}

TEST_F(YamuxSessionPair, output_room_limits_writes_and_draining_wakes_the_writer) {
  Config small;
  // 20 KiB is far below the 256 KiB window, so here the room for output stops the writer while
  // credit remains. Draining alone must wake it, with no window update from the peer.
  small.max_output_bytes = 20 * 1024;
  Session client(Role::client, small);
  auto id = client.open_stream(now_);
  ASSERT_TRUE(id);
  const Bytes data = pattern(100 * 1024);
  auto n = client.write(*id, data, now_);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  EXPECT_LE(*n, small.max_output_bytes);
  EXPECT_EQ(*client.write(*id, std::span(data).subspan(*n), now_), 0u);
  drain(client);
  EXPECT_TRUE(has_event(events(client), EventKind::stream_writable, *id));
  EXPECT_GT(*client.write(*id, std::span(data).subspan(*n), now_), 0u);
}

TEST_F(YamuxSessionPair, window_grows_when_consumed_within_two_round_trips) {
  auto id = open_and_accept();
  // First round: the window update carries a ping that measures the RTT.
  ASSERT_TRUE(client_.write(id, pattern(kInitialStreamWindow), now_));
  pump();
  drain_into(server_, id);
  // The ping was queued at time zero, when the server drained the stream. Moving the clock before
  // the pump makes it cross and come back at 10 ms, so that is the round trip measured.
  now_ += 10ms;
  pump();  // ping answered 10 ms later
  ASSERT_TRUE(server_.rtt());
  EXPECT_EQ(*server_.rtt(), 10ms);

  // Each following window is used up in 1 ms, well within two round trips.
  std::uint32_t last = server_.stream_status(id)->recv_window;
  EXPECT_EQ(last, kInitialStreamWindow);
  for (int round = 0; round < 12; ++round) {
    now_ += 1ms;
    // Takes the credit of the moment instead of a fixed size. As the window grows the client sends
    // more, so each round uses up the whole of it within 1 ms, against a limit of 20 ms for two
    // round trips.
    const auto credit = client_.stream_status(id)->send_credit;
    ASSERT_TRUE(client_.write(id, pattern(credit), now_));
    pump();
    drain_into(server_, id);
    pump();
    const auto window = server_.stream_status(id)->recv_window;
    EXPECT_GE(window, last);
    last = window;
  }
  // After 12 rounds the window stands at its configured maximum and has not shrunk on the way.
  // With one stream open, that window is also the total for the connection.
  EXPECT_EQ(last, Config{}.max_stream_receive_window);
  EXPECT_EQ(server_.total_receive_window(), last);
}

class YamuxSmallBudget : public YamuxSessionPair {
 protected:
  // Static because it runs before the base class exists: its result is the argument of the base
  // constructor.
  static Config budget() {
    Config c;
    c.max_connection_receive_window = 3 * kInitialStreamWindow;
    return c;
  }
  YamuxSmallBudget() : YamuxSessionPair(budget()) {}
};

// Two streams start with 524,288 bytes of window between them, out of a budget of 786,432. Both
// use their windows up fast enough to grow, yet there is just one initial window left to share.
// The total has to reach the budget and stay there.
TEST_F(YamuxSmallBudget, connection_total_window_stays_within_the_budget) {
  auto a = open_and_accept();
  auto b = open_and_accept();
  ASSERT_TRUE(client_.write(a, pattern(kInitialStreamWindow), now_));
  pump();
  drain_into(server_, a);
  now_ += 10ms;
  pump();
  for (int round = 0; round < 6; ++round) {
    now_ += 1ms;
    for (StreamId id : {a, b}) {
      ASSERT_TRUE(client_.write(id, pattern(client_.stream_status(id)->send_credit), now_));
      pump();
      drain_into(server_, id);
      pump();
    }
    EXPECT_LE(server_.total_receive_window(), 3 * kInitialStreamWindow);
  }
  EXPECT_EQ(server_.total_receive_window(), 3 * kInitialStreamWindow);
}

// ------------------------------------------------------------ half close

TEST_F(YamuxSessionPair, half_close_each_way_then_both) {
  auto id = open_and_accept();
  ASSERT_TRUE(client_.write(id, text("request"), now_));
  ASSERT_TRUE(client_.close_write(id, now_));
  ASSERT_TRUE(client_.close_write(id, now_));  // repeating is harmless
  EXPECT_EQ(client_.write(id, text("late"), now_).error(), make_error_code(Error::write_closed));
  pump();

  // The server reads the data, then the end; it can still answer.
  EXPECT_EQ(read_all(server_, id), "request");
  EXPECT_EQ(server_.read(id, std::span<std::byte>(), now_).error(), make_error_code(Error::end_of_stream));
  // The client has ended its side but the server has not, so the stream still counts. It leaves
  // the count when both directions are closed.
  EXPECT_EQ(server_.active_streams(), 1u);
  ASSERT_TRUE(server_.write(id, text("response"), now_));
  ASSERT_TRUE(server_.close_write(id, now_));
  pump();
  EXPECT_EQ(read_all(client_, id), "response");
  EXPECT_EQ(client_.read(id, std::span<std::byte>(), now_).error(), make_error_code(Error::end_of_stream));

  // Closed both ways: no longer counted, forgotten once released.
  EXPECT_EQ(client_.active_streams(), 0u);
  EXPECT_EQ(server_.active_streams(), 0u);
  client_.release(id, now_);
  EXPECT_FALSE(client_.stream_status(id));
  // A stream that is closed both ways is forgotten without a frame. Releasing one that is still
  // open sends a reset instead, as a later test shows.
  EXPECT_TRUE(drain(client_).empty());  // nothing to reset
}

TEST_F(YamuxSessionPair, release_after_close_write_waits_for_the_peer_instead_of_resetting) {
  auto id = open_and_accept();
  ASSERT_TRUE(server_.write(id, text("answer"), now_));
  ASSERT_TRUE(server_.close_write(id, now_));
  server_.release(id, now_);
  auto frames = drain(server_);
  // The server has sent its whole answer and lets go of the stream. A reset here could make the
  // client treat a complete answer as broken, so the session keeps the stream until the peer ends
  // its side too.
  for (auto& f : frames) EXPECT_FALSE(f.header.has(flag::rst));
  for (auto& f : frames) client_.receive(encode(f.header, f.payload), now_);
  EXPECT_EQ(read_all(client_, id), "answer");
  // The peer may still send more than a window: it is dropped and credited.
  const Bytes rest = pattern(3 * kInitialStreamWindow);
  std::size_t sent = 0;
  // Three windows, 786,432 bytes, arrive for a stream nobody reads. The sender gets through only
  // because the server gives credit back for what it drops; otherwise it would stop after the
  // first 262,144.
  for (int i = 0; i < 20 && sent < rest.size(); ++i) {
    sent += *client_.write(id, std::span(rest).subspan(sent), now_);
    pump();
  }
  EXPECT_EQ(sent, rest.size());
  EXPECT_EQ(server_.stream_status(id)->buffered, 0u);
  ASSERT_TRUE(client_.close_write(id, now_));
  pump();
  // The peer's end of stream was the last thing the session waited for, so the released stream is
  // now forgotten.
  EXPECT_FALSE(server_.stream_status(id));
}

// ----------------------------------------------------------------- reset

TEST_F(YamuxSessionPair, reset_drops_data_and_fails_both_ends) {
  auto id = open_and_accept();
  ASSERT_TRUE(client_.write(id, text("unread"), now_));
  pump();
  events(server_);
  server_.reset(id, now_);
  // A reset by the owner itself throws the unread text away at once. This differs from a reset by
  // the peer, after which data that came before it can still be read.
  EXPECT_EQ(server_.read(id, std::span<std::byte>(), now_).error(), make_error_code(Error::stream_reset));
  EXPECT_EQ(server_.stream_status(id)->buffered, 0u);
  pump();
  auto evs = events(client_);
  // Both events are raised, because one task may be waiting to read and another to write, and both
  // have to find out.
  EXPECT_TRUE(has_event(evs, EventKind::stream_readable, id));
  EXPECT_TRUE(has_event(evs, EventKind::stream_writable, id));
  std::array<std::byte, 8> buf;
  EXPECT_EQ(client_.read(id, buf, now_).error(), make_error_code(Error::stream_reset));
  EXPECT_EQ(client_.write(id, text("x"), now_).error(), make_error_code(Error::stream_reset));
  EXPECT_EQ(client_.close_write(id, now_).error(), make_error_code(Error::stream_reset));
  EXPECT_EQ(client_.active_streams(), 0u);
  EXPECT_EQ(server_.active_streams(), 0u);
}

// An answer sent just before a reset (a refusal, then giving up) reaches the
// owner; the reset is reported once it is read.
TEST_F(YamuxSessionPair, a_reset_by_the_peer_leaves_what_arrived_before_it_readable) {
  auto id = open_and_accept();
  ASSERT_TRUE(server_.write(id, text("na"), now_));
  server_.reset(id, now_);
  pump();
  std::array<std::byte, 8> buf;
  // The data frame arrives ahead of the reset, and the read must hand out its two bytes first.
  // Writing is another matter: nothing sent now could arrive, so it fails with stream_reset.
  auto n = client_.read(id, buf, now_);
  ASSERT_TRUE(n);
  EXPECT_EQ(as_text(std::span(buf).first(*n)), "na");
  EXPECT_EQ(client_.read(id, buf, now_).error(), make_error_code(Error::stream_reset));
  EXPECT_EQ(client_.write(id, text("x"), now_).error(), make_error_code(Error::stream_reset));
  EXPECT_EQ(client_.active_streams(), 0u);
}

// A stream the peer opened and reset before it was accepted keeps nothing.
TEST_F(YamuxSessionPair, a_reset_before_accept_drops_the_data) {
  auto id = client_.open_stream(now_);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client_.write(*id, text("unread"), now_));
  client_.reset(*id, now_);
  pump();
  // Either outcome is allowed: the session may still offer the stream or may have dropped it. If
  // it is offered, it holds no data and reports the reset on the first read.
  if (auto accepted = server_.accept_stream(now_)) {
    EXPECT_EQ(server_.stream_status(*accepted)->buffered, 0u);
    std::array<std::byte, 8> buf;
    EXPECT_EQ(server_.read(*accepted, buf, now_).error(), make_error_code(Error::stream_reset));
  }
}

TEST_F(YamuxSessionPair, releasing_an_open_stream_resets_it) {
  auto id = open_and_accept();
  client_.release(id, now_);
  auto frames = drain(client_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].header.has(flag::rst));
  EXPECT_FALSE(client_.stream_status(id));
  // Frames still in flight for the forgotten stream are dropped quietly.
  client_.receive(encode({FrameType::data, 0, id, 3}, text("abc")), now_);
  EXPECT_FALSE(client_.ended());
}

// ---------------------------------------------------------- stream limits

TEST_F(YamuxSessionPair, refuses_the_peers_stream_past_the_limit_with_rst) {
  // The ids run from 1 to 1,023 in steps of two, which makes 512 streams, and the extra one is
  // 1,025. The opening frames are fed in by hand because a client session would stop earlier, at
  // 256 unacknowledged streams.
  for (std::uint32_t i = 0; i < 512; ++i) {
    server_.receive(encode({FrameType::window_update, flag::syn, StreamId{2 * i + 1}, 0}), now_);
  }
  EXPECT_EQ(server_.active_streams(), 512u);
  drain(server_);
  const StreamId extra{2 * 512 + 1};
  // The refused frame carries four bytes of data. They have to be skipped along with it, or the
  // next header would be looked for in the middle of "data".
  server_.receive(encode({FrameType::data, flag::syn, extra, 4}, text("data")), now_);
  auto frames = drain(server_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.stream, extra);
  EXPECT_TRUE(frames[0].header.has(flag::rst));
  EXPECT_EQ(server_.active_streams(), 512u);
  EXPECT_FALSE(server_.ended());
  // The 512 streams were opened by the peer, yet they leave no room for one of the server's own:
  // the limit counts both directions together.
  EXPECT_EQ(server_.open_stream(now_).error(), make_error_code(Error::too_many_streams));
}

TEST_F(YamuxSessionPair, outbound_opens_stop_at_the_ack_backlog_until_acknowledged) {
  std::vector<StreamId> ids;
  // Nothing is pumped in between, so none of the 256 streams can have been acknowledged. The next
  // open fails until the server acknowledges one.
  for (int i = 0; i < 256; ++i) ids.push_back(*client_.open_stream(now_));
  EXPECT_TRUE(client_.ack_backlog_full());
  EXPECT_EQ(client_.open_stream(now_).error(), make_error_code(Error::too_many_streams));
  pump();
  events(client_);
  ASSERT_EQ(server_.accept_stream(now_), ids[0]);
  std::array<std::byte, 1> buf;
  // One acknowledged stream out of 256 is enough to make room. The open_room event tells the owner
  // that a refused open can be tried again.
  ASSERT_EQ(server_.read(ids[0], buf, now_).value(), 0u);  // the server waits to read: acknowledged
  pump();
  EXPECT_TRUE(has_event(events(client_), EventKind::open_room));
  EXPECT_FALSE(client_.ack_backlog_full());
  EXPECT_TRUE(client_.open_stream(now_));
}

// -------------------------------------------------------------------- ping

TEST_F(YamuxSessionPair, answers_ping_with_the_same_value) {
  server_.receive(encode({FrameType::ping, flag::syn, StreamId{0}, 0xabcdef01}), now_);
  auto frames = drain(server_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (FrameHeader{FrameType::ping, flag::ack, StreamId{0}, 0xabcdef01}));
  // An answer to a ping we never sent changes nothing.
  server_.receive(encode({FrameType::ping, flag::ack, StreamId{0}, 99}), now_);
  EXPECT_FALSE(server_.rtt());
  EXPECT_TRUE(drain(server_).empty());
}

// ---------------------------------------------------------------- go away

TEST_F(YamuxSessionPair, go_away_stops_new_streams_but_not_open_ones) {
  auto id = open_and_accept();
  // Closing announces that no new streams will be taken. It leaves the session running, so the
  // stream opened before goes on as usual.
  server_.close();
  pump();
  EXPECT_TRUE(client_.go_away_received());
  EXPECT_EQ(client_.open_stream(now_).error(), make_error_code(Error::going_away));
  EXPECT_EQ(server_.open_stream(now_).error(), make_error_code(Error::going_away));
  // A stream opened anyway is refused by the side that went away.
  client_.receive(encode({FrameType::window_update, flag::syn, StreamId{2}, 0}), now_);
  // Throws the client's output away, so that the pump further down does not carry an answer for
  // stream 2 to the server.
  drain(client_);
  server_.receive(encode({FrameType::window_update, flag::syn, StreamId{101}, 0}), now_);
  auto frames = drain(server_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].header.has(flag::rst));
  // The open stream still carries data.
  ASSERT_TRUE(client_.write(id, text("still here"), now_));
  pump();
  EXPECT_EQ(read_all(server_, id), "still here");
  EXPECT_FALSE(client_.ended());
}

TEST_F(YamuxSessionPair, go_away_with_an_error_ends_the_session) {
  const std::vector<std::pair<GoAwayCode, Error>> cases = {
      {GoAwayCode::protocol_error, Error::protocol_error},
      {GoAwayCode::internal_error, Error::internal_error},
  };
  for (auto [code, error] : cases) {
    Session s(Role::client, {});
    // Unlike the ordinary go away in the previous test, one that names an error ends the session
    // at once, and the code decides the reason the owner is given.
    s.receive(encode({FrameType::go_away, 0, StreamId{0}, static_cast<std::uint32_t>(code)}), now_);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.end_reason(), make_error_code(error));
    EXPECT_TRUE(drain(s).empty());  // no go away answered
  }
}

// ------------------------------------------------ after the connection ends

TEST_F(YamuxSessionPair, received_data_stays_readable_after_the_connection_ends) {
  auto a = open_and_accept();
  auto b = open_and_accept();
  ASSERT_TRUE(server_.write(a, text("kept"), now_));
  ASSERT_TRUE(server_.write(b, text("and the end"), now_));
  // The streams are set up to end differently: `a` has data but no end, `b` has data and its end,
  // and a third is never accepted. When the connection goes, each must keep what it had received.
  ASSERT_TRUE(server_.close_write(b, now_));
  // A stream the peer opened that nobody accepted before the end.
  auto pending = server_.open_stream(now_);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(server_.write(*pending, text("unaccepted"), now_));
  pump();
  // Clears the events of the arrival itself, so a stream_readable found below was raised by the
  // end of the connection. Readers need that wake-up even though no new data came.
  events(client_);
  client_.on_transport_closed();
  EXPECT_TRUE(client_.ended());
  EXPECT_EQ(client_.end_reason(), make_error_code(Error::connection_closed));
  auto evs = events(client_);
  EXPECT_TRUE(has_event(evs, EventKind::stream_readable, a));
  EXPECT_TRUE(has_event(evs, EventKind::session_ended));

  EXPECT_EQ(read_all(client_, a), "kept");
  EXPECT_EQ(client_.read(a, std::span<std::byte>(), now_).error(), make_error_code(Error::connection_closed));
  EXPECT_EQ(read_all(client_, b), "and the end");
  // The peer had finished this stream before the connection went, so its reader sees a normal end.
  // Stream `a`, cut off midway, reports connection_closed instead; the difference tells the owner
  // whether the data is complete.
  EXPECT_EQ(client_.read(b, std::span<std::byte>(), now_).error(), make_error_code(Error::end_of_stream));
  EXPECT_EQ(client_.write(a, text("x"), now_).error(), make_error_code(Error::connection_closed));
  EXPECT_EQ(client_.open_stream(now_).error(), make_error_code(Error::connection_closed));
  // None of the streams counts as active once the session has ended, although `pending` has yet to
  // be accepted and read.
  EXPECT_EQ(client_.active_streams(), 0u);
  ASSERT_EQ(client_.accept_stream(now_), *pending);
  EXPECT_FALSE(client_.has_output());  // no acknowledgement on an ended session
  EXPECT_EQ(read_all(client_, *pending), "unaccepted");
  EXPECT_EQ(client_.accept_stream(now_), std::nullopt);
}

// ------------------------------------------------------ protocol violations

struct ViolationCase {
  std::string name;
  // Runs against a server session with client stream 1 open and accepted.
  std::function<Bytes()> wire;
};

TEST(YamuxSessionViolations, end_the_session_with_go_away_protocol_error) {
  // The cases build on a server that has stream 1 open. Stream 2 has the server's own parity, so a
  // peer may not open it, and a second SYN for stream 1 names a stream already in use. The frame
  // beyond the window announces 262,145 bytes without sending them, so the header must be enough
  // to end the session.
  const std::vector<ViolationCase> cases = {
      {"unknown_version", [] { Bytes b = encode({FrameType::data, 0, StreamId{1}, 0}); b[0] = std::byte{1}; return b; }},
      {"unknown_type", [] { Bytes b = encode({FrameType::data, 0, StreamId{1}, 0}); b[1] = std::byte{7}; return b; }},
      {"data_on_stream_zero", [] { return encode({FrameType::data, 0, StreamId{0}, 1}, text("x")); }},
      {"window_update_on_stream_zero", [] { return encode({FrameType::window_update, 0, StreamId{0}, 1}); }},
      {"syn_with_our_own_parity", [] { return encode({FrameType::window_update, flag::syn, StreamId{2}, 0}); }},
      {"syn_on_existing_stream", [] { return encode({FrameType::window_update, flag::syn, StreamId{1}, 0}); }},
      {"data_beyond_the_window",
       [] { return encode({FrameType::data, 0, StreamId{1}, kInitialStreamWindow + 1}); }},
      {"data_after_fin", [] {
         // The end of the stream and the data after it are handed over in one piece, so the
         // session must notice the second frame while still working through the same input.
         Bytes b = encode({FrameType::window_update, flag::fin, StreamId{1}, 0});
         Bytes d = encode({FrameType::data, 0, StreamId{1}, 1}, text("x"));
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint now{};
    // A new session for each case, since the violation ends it and an ended session takes no
    // further input.
    Session server(Role::server, {});
    server.receive(encode({FrameType::window_update, flag::syn, StreamId{1}, 0}), now);
    ASSERT_EQ(server.accept_stream(now), StreamId{1});
    // Removes anything sent while the stream was set up, so the frames checked below come from the
    // violation.
    drain(server);
    server.receive(c.wire(), now);
    EXPECT_TRUE(server.ended());
    EXPECT_EQ(server.end_reason(), make_error_code(Error::protocol_error));
    auto frames = drain(server);
    ASSERT_FALSE(frames.empty());
    // The go away must be the last frame. Others may stand before it, but after it the session has
    // nothing more to say, as the ping left unanswered below confirms.
    EXPECT_TRUE(is_go_away(frames.back(), GoAwayCode::protocol_error));
    // Nothing further is read once the session has ended.
    server.receive(encode({FrameType::ping, flag::syn, StreamId{0}, 1}), now);
    EXPECT_TRUE(drain(server).empty());
  }
}

}  // namespace
}  // namespace netstack::yamux
