// The listener's held answers, seen on the wire of a yamux connection whose
// far end is a test speaking raw frames.
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "netstack/core/memory_stream.h"
#include "netstack/multistream/multistream.h"
#include "netstack/muxer/yamux/yamux_connection.h"
#include "netstack/muxer/yamux/yamux_frame.h"
#include "tests/netstack/support/stream_contract.h"

namespace netstack::multistream {
namespace {

using yamux::FrameHeader;
using yamux::FrameType;
namespace flag = yamux::flag;

// One multistream message as it goes on the wire, with length prefix and newline; `text` below
// gives the bare bytes for application data.
Bytes line(std::string_view text) {
  Bytes out;
  encode_message(text, out);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The header's length is written as given, so for a data frame the caller must set it to the
// payload's size.
Bytes frame(const FrameHeader& h, const Bytes& payload = {}) {
  std::vector<std::byte> head;
  yamux::append_header(h, head);
  Bytes out(head.size());
  std::memcpy(out.data(), head.data(), head.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// What the far end reads for stream 1: the first frame's header, every data
// byte, and whether the stream ended with FIN or RST.
struct Seen {
  std::optional<FrameHeader> first;
  Bytes data;
  bool fin = false;
  bool rst = false;
  bool first_after_response = false;  // `responded` was set when the first frame came
};

// Follows stream 1 until it ends. `responded` is a reference because the listener changes it while
// this coroutine is waiting. If the wire ends first, neither fin nor rst is set and the caller's
// checks fail.
awaitable<Seen> read_stream_one(Stream& wire, const bool& responded) {
  Seen seen;
  while (!seen.fin && !seen.rst) {
    std::array<std::uint8_t, yamux::kHeaderSize> raw;
    if (!co_await read_exact(wire, raw)) break;
    auto h = yamux::decode_header(std::as_bytes(std::span<const std::uint8_t, yamux::kHeaderSize>(raw)));
    if (!h) break;
    // Only a data frame has a body. In other frames the length means something else, such as a
    // window increase, and reading that many bytes would swallow the frames that follow.
    Bytes body(h->type == FrameType::data ? h->length : 0);
    if (!body.empty() && !co_await read_exact(wire, body)) break;
    // Skipped after the body was read, so the next read starts at a header again.
    if (h->stream.value != 1) continue;
    // Any frame type counts here, so a bare acknowledgement ahead of the data is noticed.
    if (!seen.first) {
      seen.first = *h;
      seen.first_after_response = responded;
    }
    seen.data.insert(seen.data.end(), body.begin(), body.end());
    seen.fin = h->has(flag::fin);
    seen.rst = h->has(flag::rst);
  }
  co_return seen;
}

// Stands in for a finished security handshake with throwaway identities. The listener role makes
// the local end the accepting one, so the odd stream id 1 belongs to the far end.
SecuredConnection listener_side(StreamPtr stream) {
  auto local = IdentityKey::generate(), remote = IdentityKey::generate();
  return SecuredConnection{std::move(stream), PeerId::from_public_key(local.public_key()),
                           PeerId::from_public_key(remote.public_key()), remote.public_key(), Multiaddr(), Multiaddr(),
                           netstack::Role::listener};
}

TEST(ListenSelectDeferred, answers_wait_while_the_dialers_data_keeps_coming) {
  struct Case {
    const char* name;
    Bytes dialer_sends;  // on stream 1, after its SYN, then FIN
    // Without a FIN, read_to_end would keep waiting, so the listeners of those cases must not call
    // it.
    bool dialer_ends;
    // What the listener does with the stream once the select returned
    // (`chosen`); it sets `responding` before it writes a response.
    std::function<awaitable<void>(StreamPtr&, const Result<std::string>& chosen, bool& responding)> listener;
    Bytes expected;  // every data byte the dialer then reads
    bool first_frame_is_data;  // the acknowledgement rides on the first data
    bool with_the_response;    // nothing reached the dialer before the response
    bool ends_with_rst;
  };
  // What an accepting listener owes the dialer: the header, then the chosen protocol echoed back.
  const auto answers = cat({line(kProtocolId), line("/echo/1")});
  // Reads the request, then answers "pong" by write or handed over at once.
  const auto respond = [](bool at_once) {
    // The coroutine refers to the lambda's capture, so the lambda must outlive it; the copy stored
    // in `cases` does.
    return [at_once](StreamPtr& s, const Result<std::string>& chosen, bool& responding) -> awaitable<void> {
      EXPECT_TRUE(chosen);
      // Gets "ping" alone: the select has taken the proposal and left the data behind it in the
      // stream.
      auto request = co_await read_to_end(*s, 64);
      EXPECT_EQ(request.value(), text("ping"));
      // The connection's writer gets every chance to send what it has.
      for (int i = 0; i < 100; ++i) co_await asio::post(s->get_executor(), asio::use_awaitable);
      // Set after those turns and before the write. Answers sent too early would have been read by
      // now, with the flag still false.
      responding = true;
      if (at_once) {
        // All 4 bytes must be taken in one call, without waiting.
        EXPECT_EQ(write_at_once(*s, text("pong")).value(), 4u);
      } else {
        EXPECT_TRUE(co_await s->write(text("pong")));
      }
      EXPECT_TRUE(co_await s->close());
    };
  };
  // Answers are held back when data lies behind the proposal, in the hope of travelling with the
  // response. The cases cover what has to release them: a response, a wait for more input,
  // dropping the stream, and a refusal. With nothing behind the proposal there is no holding.
  const std::vector<Case> cases{
      {"data behind the proposal: the answers wait for the response",
       cat({line(kProtocolId), line("/echo/1"), text("ping")}), true, respond(false), cat({answers, text("pong")}), true,
       true, false},
      {"data behind the proposal, the response handed over without waiting: the answers go first, with it",
       cat({line(kProtocolId), line("/echo/1"), text("ping")}), true, respond(true), cat({answers, text("pong")}), true,
       true, false},
      {"data behind the proposal, then a wait for more: the answers go before the wait",
       cat({line(kProtocolId), line("/echo/1"), text("ping")}), false,
       [](StreamPtr& s, const Result<std::string>& chosen, bool&) -> awaitable<void> {
         EXPECT_TRUE(chosen);
         std::array<std::uint8_t, 4> ping{};
         // "ping" came with the proposal, so this read is met from what has arrived.
         EXPECT_TRUE(co_await read_exact(*s, ping));
         // The dialer sends nothing more and no FIN, so this can only time out. Entering the wait
         // must push the answers out, or both sides would wait for each other.
         auto more = co_await with_timeout(std::chrono::milliseconds(50), s->wait_readable());
         EXPECT_EQ(more.error(), make_error_code(netstack::Error::timeout));
         s->reset();
       },
       answers, true, false, true},
      {"nothing behind the proposal: the answers go at once though the listener neither reads nor writes",
       cat({line(kProtocolId), line("/echo/1")}), false,
       [](StreamPtr& s, const Result<std::string>& chosen, bool&) -> awaitable<void> {
         // This is the one case where the first frame is not data: the acknowledgement goes by
         // itself, ahead of the answers.
         EXPECT_TRUE(chosen);
         // Held, not used, until the dialer has read the answers.
         co_await asio::steady_timer(s->get_executor(), std::chrono::milliseconds(50)).async_wait(use_nothrow);
         s->reset();
       },
       answers, false, false, true},
      {"dropped after reading: the answers still go before the reset",
       cat({line(kProtocolId), line("/echo/1"), text("push")}), true,
       [](StreamPtr& s, const Result<std::string>& chosen, bool&) -> awaitable<void> {
         EXPECT_TRUE(chosen);
         auto pushed = co_await read_to_end(*s, 64);
         EXPECT_EQ(pushed.value(), text("push"));
         // Destroys the stream through its smart pointer, where the other cases call the stream's
         // own reset().
         s.reset();
       },
       answers, true, false, true},
      {"refused, with data behind the proposal: the refusal goes before the reset",
       cat({line(kProtocolId), line("/other/1"), text("garbage that is no proposal")}), true,
       [](StreamPtr& s, const Result<std::string>& chosen, bool&) -> awaitable<void> {
         // The refusal has to be on the wire before the reset, so that the dialer learns the
         // reason and not just that the stream broke.
         EXPECT_FALSE(chosen);
         s->reset();
         co_return;
       },
       cat({line(kProtocolId), line(kNotAvailable)}), true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::run_until_done(io, [&]() -> awaitable<void> {
      auto pipe = make_memory_pipe(io.get_executor(), 1 << 20);
      StreamPtr wire = std::move(pipe.second);
      auto conn = yamux::make_connection(listener_side(std::move(pipe.first)));
      // SYN, proposal and any data share one frame, so whatever lies behind the proposal is there
      // with it when the select looks.
      Bytes sent = frame({FrameType::data, flag::syn, yamux::StreamId{1}, static_cast<std::uint32_t>(c.dialer_sends.size())},
                         c.dialer_sends);
      if (c.dialer_ends) {
        // A window update of 0 carries the FIN, which ends the stream without adding data.
        auto fin = frame({FrameType::window_update, flag::fin, yamux::StreamId{1}, 0});
        sent.insert(sent.end(), fin.begin(), fin.end());
      }
      EXPECT_TRUE(co_await wire->write(sent));
      auto s = co_await conn->accept_stream();
      EXPECT_TRUE(s);
      // An explicit co_return, since the ASSERT macros use a plain return, which a coroutine may
      // not contain.
      if (!s) co_return;
      StreamPtr stream = std::move(*s);
      const std::vector<std::string> supported{"/echo/1"};
      auto chosen = co_await listen_select_deferred(stream, supported);
      if (chosen) {
        EXPECT_EQ(stream->protocol(), "/echo/1");
      }
      // The dialer reads while the listener acts, as it would.
      Seen seen;
      bool read_done = false, responding = false;
      // The reader works on locals by reference, so the loop after the listener must see read_done
      // before this scope is left.
      asio::co_spawn(io, [&]() -> awaitable<void> {
        seen = co_await read_stream_one(*wire, responding);
        read_done = true;
      }, asio::detached);
      co_await c.listener(stream, chosen, responding);
      while (!read_done) co_await asio::post(io, asio::use_awaitable);
      EXPECT_TRUE(seen.first);
      if (!seen.first) co_return;
      EXPECT_TRUE(seen.first->has(flag::ack));
      EXPECT_EQ(seen.first->type == FrameType::data, c.first_frame_is_data);
      // False also covers answers that went out early on purpose, as in the cases without a
      // response.
      EXPECT_EQ(seen.first_after_response, c.with_the_response);
      EXPECT_EQ(seen.data, c.expected);
      EXPECT_EQ(seen.rst, c.ends_with_rst);
      // A stream has to end in exactly one way. If the wire broke off first, both flags are false
      // and one of these two checks fails.
      EXPECT_EQ(seen.fin, !c.ends_with_rst);
      stream.reset();
      co_await conn->close();
    });
  }
}

}  // namespace
}  // namespace netstack::multistream
