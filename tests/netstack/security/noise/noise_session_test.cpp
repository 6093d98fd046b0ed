/*
 * Runs encrypted sessions over an in-memory pipe and checks that data arrives whole and in order,
 * and that wrong peers and malformed bytes are refused with the expected error. The session tests
 * hand run_all one coroutine per side; both work on locals of the test by reference, and the
 * results are judged after run_all returns. Where one side must wait for the other, it polls a
 * plain bool and posts to the loop between looks so that the other can run. The hostile cases
 * build the initiator's bytes by hand against a real responder. The last two tests use the
 * handshake and cipher without a stream.
 */
#include "netstack/security/noise/noise_session.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "netstack/core/memory_stream.h"
#include "netstack/security/noise/noise_handshake.h"
#include "tests/netstack/test_util.h"

namespace netstack::noise {
namespace {

using test::run_all;

// Writes of the given sizes, filled with one pattern running across them,
// and all of them as one.
std::pair<std::vector<Bytes>, Bytes> patterned_writes(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> writes;
  Bytes all;
  for (std::size_t size : sizes) {
    Bytes w(size);
    // all.size() is the offset of this write in the whole, so `all` may grow only after the loop.
    // With sizes {100, 200}, the second write starts at 100 * 13 + 5 = 1305, stored as 25. A lost
    // or swapped piece then breaks the pattern instead of looking like its neighbour.
    for (std::size_t i = 0; i < size; ++i) w[i] = static_cast<std::uint8_t>((all.size() + i) * 13 + 5);
    all.insert(all.end(), w.begin(), w.end());
    writes.push_back(std::move(w));
  }
  return {std::move(writes), std::move(all)};
}

// Gives each test its own loop and two fresh identities; by convention alice dials and bob
// answers.
class NoiseTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  IdentityKey alice = IdentityKey::generate();
  IdentityKey bob = IdentityKey::generate();
  // Members are initialised in order of declaration, so the ids must stay below the keys they are
  // derived from.
  PeerId alice_id = PeerId::from_public_key(alice.public_key());
  PeerId bob_id = PeerId::from_public_key(bob.public_key());
};

TEST_F(NoiseTest, both_sides_authenticate_and_exchange_large_data) {
  auto pipe_ab = make_memory_pipe(io.get_executor());
    auto& a = pipe_ab.first;
    auto& b = pipe_ab.second;
  // Starting as errors makes a handshake that never completes fail the asserts below, instead of
  // passing for a success.
  Result<SecureStream> out = netstack::Error::cancelled, in = netstack::Error::cancelled;
  // Larger than one frame and than the read buffer, with a pattern to check.
  Bytes payload(300'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes received, echoed;
  run_all(
      io,
      [&]() -> awaitable<void> {
        out = co_await secure_outbound(std::move(a), alice, bob_id);
        // Leaving early on a failed handshake keeps the stream from being used; the assert after
        // run_all reports the error.
        if (!out) co_return;
        co_await out->stream->write(payload);
        // The other side reads to the end of the stream, so without this half-close it would never
        // get to its answer. Reading stays open for "done".
        co_await out->stream->close_write();
        auto r = co_await read_to_end(*out->stream, 1 << 20);
        if (r) echoed = *r;
      },
      [&]() -> awaitable<void> {
        in = co_await secure_inbound(std::move(b), bob);
        if (!in) co_return;
        auto r = co_await read_to_end(*in->stream, 1 << 20);
        if (r) received = *r;
        co_await in->stream->write(as_bytes("done"));
        co_await in->stream->close_write();
      });
  // The lines below reach into both results, so a failed handshake has to stop the test here.
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(out->remote_peer, bob_id);
  // The responder was given no id to expect; it learned this one from the handshake.
  EXPECT_EQ(in->remote_peer, alice_id);
  EXPECT_EQ(in->remote_key, alice.public_key());
  EXPECT_EQ(received, payload);
  EXPECT_EQ(std::string(as_chars(echoed)), "done");
}

// The write buffer is reused: a small write after a larger one (and a write
// spanning several batches) must put only its own frames on the wire.
TEST_F(NoiseTest, writes_of_varying_size_arrive_intact) {
  auto pipe_ab = make_memory_pipe(io.get_executor());
  Result<SecureStream> out = netstack::Error::cancelled, in = netstack::Error::cancelled;
  // Named, not bound: lambdas below capture them.
  const auto patterned = patterned_writes({1'200'000, 10, 70'000, 1, 65'519, 65'520, 3});
  // The sizes sit around the frame limit of 65,519 plaintext bytes: a write of 65,519 fills one
  // frame, while 65,520 needs a second frame for a single byte.
  const std::vector<Bytes>& writes = patterned.first;
  const Bytes& expected = patterned.second;
  Bytes received;
  run_all(
      io,
      [&]() -> awaitable<void> {
        out = co_await secure_outbound(std::move(pipe_ab.first), alice, bob_id);
        if (!out) co_return;
        for (const Bytes& w : writes) {
          if (!co_await out->stream->write(w)) co_return;
        }
        co_await out->stream->close_write();
      },
      [&]() -> awaitable<void> {
        in = co_await secure_inbound(std::move(pipe_ab.second), bob);
        if (!in) co_return;
        // The writes add up to 1,401,053 bytes, more than the 1 << 20 (1,048,576) used elsewhere,
        // hence the higher limit.
        auto r = co_await read_to_end(*in->stream, 4 << 20);
        if (r) received = *r;
      });
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(in) << in.error().message();
  // Compared apart from the contents so that a failure shows how many bytes came.
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// Messages answered one at a time, so that bursts alternate with quiet
// reads: the buffers that grow for a burst and shrink after it, and frames
// larger than the reader's buffer, must keep every byte in order.
TEST_F(NoiseTest, bursts_between_quiet_exchanges_arrive_intact) {
  auto pipe_ab = make_memory_pipe(io.get_executor());
  Result<SecureStream> out = netstack::Error::cancelled, in = netstack::Error::cancelled;
  // The place in the list matters: the reader takes even indexes with a large buffer and odd ones
  // with a small one. The 4,097 bytes at index 7 thus need at least 41 reads of 100 bytes.
  const std::vector<std::size_t> sizes{100'000, 5, 70'000, 1, 3'000, 2, 65'519, 4'097};
  std::vector<Bytes> sent, received;
  for (std::size_t size : sizes) {
    Bytes m(size);
    // Adding the size shifts the start of the pattern: the 5-byte message begins with 5, the
    // 70,000-byte one with 112.
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i * 31 + size);
    sent.push_back(std::move(m));
  }
  run_all(
      io,
      [&]() -> awaitable<void> {
        out = co_await secure_outbound(std::move(pipe_ab.first), alice, bob_id);
        if (!out) co_return;
        for (const Bytes& m : sent) {
          if (!co_await out->stream->write(m)) co_return;
          std::uint8_t ack = 0;
          // Waiting for one byte back keeps the next message off the wire until this one was read
          // in full, which makes the quiet spell after each burst.
          if (!co_await read_exact(*out->stream, MutableBytesView(&ack, 1))) co_return;
        }
        co_await out->stream->close_write();
      },
      [&]() -> awaitable<void> {
        in = co_await secure_inbound(std::move(pipe_ab.second), bob);
        if (!in) co_return;
        // Small reads for odd messages, large ones for even.
        for (std::size_t k = 0; k < sizes.size(); ++k) {
          Bytes m;
          // 64 * 1024 is 65,536, enough for the largest frame's plaintext; 100 bytes forces the
          // session to keep the rest of a frame between reads.
          std::vector<std::uint8_t> buf(k % 2 ? 100 : 64 * 1024);
          while (m.size() < sizes[k]) {
            // The request is capped at what this message still lacks, so `m` ends at exactly
            // sizes[k] and cannot run into the next message.
            auto n = co_await in->stream->read_some(MutableBytesView(buf.data(), std::min(buf.size(), sizes[k] - m.size())));
            if (!n) co_return;
            m.insert(m.end(), buf.begin(), buf.begin() + *n);
          }
          received.push_back(std::move(m));
          const std::uint8_t ack = 1;
          if (!co_await in->stream->write(BytesView(&ack, 1))) co_return;
        }
      });
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(in) << in.error().message();
  // Also guards the loop below: a reader that gave up early leaves fewer messages than it indexes.
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_TRUE(received[k] == sent[k]) << "message " << k;
}

// A non-waiting read gives only what is held: nothing before anything came,
// no part of a frame still arriving, the plaintext left over from a frame
// larger than the reader's buffer. The bytes stay in order.
TEST_F(NoiseTest, a_non_waiting_read_takes_only_whole_held_frames) {
  auto pipe_ab = make_memory_pipe(io.get_executor());
  Result<SecureStream> out = netstack::Error::cancelled, in = netstack::Error::cancelled;
  // Two small frames, then one message of two frames (65,519 and 4,481 bytes).
  const auto patterned = patterned_writes({100, 200, 70'000});
  const std::vector<Bytes>& writes = patterned.first;
  const Bytes& sent = patterned.second;
  // `tried` holds the writer back until the reader has tried an empty session; `written` holds the
  // reader back until all the data and the end are sent. The expected steps depend on both.
  bool tried = false, written = false;
  std::vector<std::string> steps;
  Bytes received;
  run_all(
      io,
      [&]() -> awaitable<void> {
        out = co_await secure_outbound(std::move(pipe_ab.first), alice, bob_id);
        if (!out) co_return;
        while (!tried) co_await asio::post(io, asio::use_awaitable);
        for (const Bytes& w : writes) {
          if (!co_await out->stream->write(w)) co_return;
        }
        co_await out->stream->close_write();
        written = true;
      },
      [&]() -> awaitable<void> {
        in = co_await secure_inbound(std::move(pipe_ab.second), bob);
        if (!in) co_return;
        std::vector<std::uint8_t> buf(100'000);
        // Logs the outcome of one read and keeps its bytes. Each read reuses `buf`, so it has to
        // be noted before the next one. `limit` is the size asked for: a larger count would still
        // show in the steps, but no more than that is copied.
        const auto note = [&](const Result<std::size_t>& n, std::size_t limit) {
          // Tested before the other errors, since having to wait is reported as an error too.
          if (would_wait(n)) {
            steps.push_back("would wait");
          } else if (!n) {
            steps.push_back(n.error() == asio::error::eof ? "end" : n.error().message());
          } else {
            steps.push_back(std::to_string(*n));
            received.insert(received.end(), buf.begin(), buf.begin() + std::min(*n, limit));
          }
        };
        note(in->stream->try_read_some(MutableBytesView(buf.data(), 1'000)), 1'000);
        tried = true;
        while (!written) co_await asio::post(io, asio::use_awaitable);
        // Both small frames come out in one read: 100 + 200 = 300.
        note(co_await in->stream->read_some(MutableBytesView(buf.data(), 1'000)), 1'000);
        // Part of the large frame has arrived by now, but it cannot be handed out before it is
        // whole.
        note(in->stream->try_read_some(MutableBytesView(buf.data(), 1'000)), 1'000);
        // Waits for the rest of the 65,519-byte frame and takes 1,000 bytes, leaving 64,519
        // decrypted.
        note(co_await in->stream->read_some(MutableBytesView(buf.data(), 1'000)), 1'000);
        // The leftover needs no more input, so the non-waiting read gets all 64,519 bytes.
        note(in->stream->try_read_some(MutableBytesView(buf.data(), buf.size())), buf.size());
        note(in->stream->try_read_some(MutableBytesView(buf.data(), buf.size())), buf.size());
        // The last frame: 70,000 - 65,519 = 4,481 bytes. The read after it meets the end.
        note(co_await in->stream->read_some(MutableBytesView(buf.data(), buf.size())), buf.size());
        note(co_await in->stream->read_some(MutableBytesView(buf.data(), buf.size())), buf.size());
      });
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(in) << in.error().message();
  // The first read brings both small frames whole and the start of the
  // large one; that frame, once whole, is larger than 1,000 bytes.
  EXPECT_EQ(steps, (std::vector<std::string>{"would wait", "300", "would wait", "1000", "64519", "would wait", "4481",
                                             "end"}));
  // The counts add up to 300 + 1,000 + 64,519 + 4,481 = 70,300, the total sent.
  EXPECT_TRUE(received == sent);
}

// A frame too short to hold its tag ends the session, but only after the
// whole frames before it were read, whichever read takes them.
TEST_F(NoiseTest, a_frame_shorter_than_its_tag_fails_after_the_frames_before_it) {
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "read_some" : "try_read_some");
    auto pipe_ab = make_memory_pipe(io.get_executor());
    // Taken before the pipe end is moved into the session, to write beneath the encryption later.
    // It is usable only while the session keeps that end alive.
    Stream* raw = pipe_ab.first.get();
    Result<SecureStream> out = netstack::Error::cancelled, in = netstack::Error::cancelled;
    bool written = false;
    Result<std::size_t> first = netstack::Error::cancelled, second = netstack::Error::cancelled;
    std::vector<std::uint8_t> buf(1'000);
    run_all(
        io,
        [&]() -> awaitable<void> {
          out = co_await secure_outbound(std::move(pipe_ab.first), alice, bob_id);
          if (!out) co_return;
          co_await out->stream->write(as_bytes("hello"));
          // The two-byte length, high byte first, says 5, and 5 bytes do follow. The frame is
          // complete, so the reader cannot go on waiting for more, yet it is shorter than the
          // 16-byte tag.
          const std::uint8_t short_frame[] = {0, 5, 1, 2, 3, 4, 5};
          co_await raw->write(BytesView(short_frame, sizeof short_frame));
          written = true;
        },
        [&]() -> awaitable<void> {
          in = co_await secure_inbound(std::move(pipe_ab.second), bob);
          if (!in) co_return;
          while (!written) co_await asio::post(io, asio::use_awaitable);
          // Both frames are held after the first read of the lower stream.
          first = co_await in->stream->read_some(MutableBytesView(buf.data(), waiting ? 1'000 : 3));
          if (waiting) {
            second = co_await in->stream->read_some(MutableBytesView(buf.data(), buf.size()));
          } else {
            second = in->stream->try_read_some(MutableBytesView(buf.data(), buf.size()));
          }
        });
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(first) << first.error().message();
    // Asking for 3 of the 5 bytes of "hello" leaves "lo" held, so the non-waiting round has
    // something good to take before the failure.
    EXPECT_EQ(*first, waiting ? 5u : 3u);
    if (waiting) {
      EXPECT_EQ(second.error(), ErrorCode(Error::decrypt_failed));
    } else {
      // The rest of the good frame, then the failure on the next read.
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(*second, 2u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 2), "lo");
      EXPECT_EQ(in->stream->try_read_some(MutableBytesView(buf.data(), buf.size())).error(),
                ErrorCode(Error::decrypt_failed));
    }
  }
}

TEST_F(NoiseTest, dialer_refuses_unexpected_peer) {
  auto pipe_ab = make_memory_pipe(io.get_executor());
    auto& a = pipe_ab.first;
    auto& b = pipe_ab.second;
  Result<SecureStream> out = netstack::Error::cancelled, in = netstack::Error::cancelled;
  // A valid id that belongs to neither side: bob's handshake is sound, and only the dialer's
  // expectation is wrong.
  const PeerId someone_else = PeerId::from_public_key(IdentityKey::generate().public_key());
  run_all(
      io, [&]() -> awaitable<void> { out = co_await secure_outbound(std::move(a), alice, someone_else); },
      [&]() -> awaitable<void> { in = co_await secure_inbound(std::move(b), bob); });
  EXPECT_EQ(out.error(), netstack::Error::peer_id_mismatch);
  // The responder never learns who dialled.
  EXPECT_FALSE(in);
}

// Runs a responder against raw initiator bytes `script` produces.
Result<SecureStream> respond_to(boost::asio::io_context& io, const IdentityKey& key,
                                std::function<awaitable<void>(Stream&)> script) {
  auto pipe_ab = make_memory_pipe(io.get_executor());
    auto& a = pipe_ab.first;
    auto& b = pipe_ab.second;
  // A handshake that never finishes would come back as `cancelled`, which none of the cases
  // expects.
  Result<SecureStream> in = netstack::Error::cancelled;
  // Each lambda owns its pipe end. The captures live in the lambda object and not in the
  // coroutine, so run_all has to keep the lambdas until the coroutines finish.
  run_all(
      io,
      [&, a = std::move(a)]() mutable -> awaitable<void> {
        co_await script(*a);
        // A script may stop in the middle of a frame; the end of the stream lets the responder
        // fail instead of waiting for the rest.
        co_await a->close_write();
        // Drain whatever the responder answers.
        co_await read_to_end(*a, 1 << 20);
      },
      [&, b = std::move(b)]() mutable -> awaitable<void> { in = co_await secure_inbound(std::move(b), key); });
  return in;
}

// Puts the two-byte length, high byte first, before a handshake message: 300 bytes give 1, 44 and
// then the body. The length has 16 bits, so the body must not exceed 65,535 bytes.
Bytes frame(BytesView body) {
  Bytes out(2 + body.size());
  out[0] = static_cast<std::uint8_t>(body.size() >> 8);
  out[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

// A real initiator's first message, then the responder's answer read into `hs`.
awaitable<void> initiator_first_round(Stream& s, Handshake& hs) {
  const Bytes m1 = frame(*hs.write_message({}));
  co_await s.write(m1);
  // The answer is framed the same way, so its length has to be read and put together first.
  std::uint8_t len[2];
  co_await read_exact(s, len);
  Bytes m2((len[0] << 8) | len[1]);
  // `hs` must take in this answer before the caller may write the third message, as the two sides
  // take turns.
  co_await read_exact(s, m2);
  (void)hs.read_message(m2);
}

TEST_F(NoiseTest, responder_refuses_hostile_handshakes) {
  // One refused handshake: what the initiator sends, and the error the responder must end with.
  struct Case {
    const char* name;
    std::function<awaitable<void>(Stream&)> script;
    ErrorCode expected;
  };
  std::vector<Case> cases;
  // One byte less than the 32-byte key the first message has to hold.
  cases.push_back({"first message too short",
                   [](Stream& s) -> awaitable<void> { co_await s.write(frame(Bytes(31, 1))); },
                   Error::malformed_message});
  // The prefix 0x00 0x40 announces 64 bytes but only two follow; respond_to then ends the stream.
  cases.push_back({"connection ends inside a frame",
                   [](Stream& s) -> awaitable<void> { const Bytes cut{0x00, 0x40, 1, 2};
                     co_await s.write(cut);
                   },
                   ErrorCode(asio::error::eof)});
  // The length is right here, so the refusal has to come from the key itself.
  cases.push_back({"low-order ephemeral key",
                   [](Stream& s) -> awaitable<void> { co_await s.write(frame(Bytes(32, 0))); },
                   Error::invalid_key});
  // A real initiator whose third message is tampered with.
  cases.push_back({"tampered third message", [](Stream& s) -> awaitable<void> {
                     Handshake hs(true, X25519Key::generate());
                     co_await initiator_first_round(s, hs);
                     auto m3 = *hs.write_message(make_identity_payload(IdentityKey::generate(), hs.local_static().public_key()));
                     // Flipping one bit leaves the length as it was, so only the authentication
                     // tag can show the change.
                     m3[5] ^= 1;
                     co_await s.write(frame(m3));
                   },
                   Error::decrypt_failed});
  // A payload signed by a key over a different static key.
  cases.push_back({"signature over another static key", [](Stream& s) -> awaitable<void> {
                     Handshake hs(true, X25519Key::generate());
                     co_await initiator_first_round(s, hs);
                     // The signature itself is well made, but it covers a key other than the
                     // static key `hs` uses, so it does not bind the identity to this handshake.
                     auto other = X25519Key::generate();
                     co_await s.write(frame(*hs.write_message(make_identity_payload(IdentityKey::generate(), other.public_key()))));
                   },
                   Error::bad_signature});
  cases.push_back({"payload that is no protobuf", [](Stream& s) -> awaitable<void> {
                     Handshake hs(true, X25519Key::generate());
                     co_await initiator_first_round(s, hs);
                     // The bytes are encrypted properly, so decryption succeeds and the parser has
                     // to refuse them: each has its high bit set, and the first varint never ends.
                     const Bytes junk{0xff, 0xff, 0xff};
                     co_await s.write(frame(*hs.write_message(junk)));
                   },
                   Error::bad_payload});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = respond_to(io, bob, c.script);
    // Asserts rather than expects, because the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error().message();
  }
}

// The initiator must write first and the responder must read first. 32 bytes is a fitting length
// for a first message, so the refusal is about the turn and not the size.
TEST(NoiseHandshake, refuses_steps_out_of_order) {
  Handshake initiator(true, X25519Key::generate());
  EXPECT_EQ(initiator.read_message(Bytes(32)).error(), Error::handshake_state);
  Handshake responder(false, X25519Key::generate());
  EXPECT_EQ(responder.write_message({}).error(), Error::handshake_state);
}

// Both sides count nonces on their own from 0, so messages decrypt only in the order they were
// encrypted.
TEST(NoiseCipher, decrypt_fails_on_wrong_nonce_or_tag) {
  Key k{};
  k[0] = 9;
  CipherState enc, dec;
  enc.initialize_key(k);
  dec.initialize_key(k);
  // The cipher writes through bare pointers, so the buffers need their full size beforehand: text
  // plus tag for ciphertext, text alone for `p`.
  Bytes c1(5 + kTagSize), c2(5 + kTagSize), p(5);
  ASSERT_TRUE(enc.encrypt({}, as_bytes("hello"), c1.data()));
  ASSERT_TRUE(enc.encrypt({}, as_bytes("hello"), c2.data()));
  EXPECT_NE(c1, c2);  // nonce advanced
  // c2 was the second message, encrypted with nonce 1.
  EXPECT_FALSE(dec.decrypt({}, c2, p.data()));  // expects nonce 0
  // A fresh state starts at nonce 0 whatever the failed attempt did to `dec`, so this shows that
  // c1 itself is good.
  CipherState dec2;
  dec2.initialize_key(k);
  ASSERT_TRUE(dec2.decrypt({}, c1, p.data()));
  EXPECT_EQ(std::string(as_chars(p)), "hello");
}

}  // namespace
}  // namespace netstack::noise
