#include "netstack/security/noise/noise_session.h"

#include <algorithm>
#include <cstring>

#include "netstack/core/log.h"
#include "netstack/security/noise/noise_handshake.h"

namespace netstack::noise {
namespace {

// Bytes read from the lower stream at once: at first a few small frames'
// worth; the buffer grows to take a whole frame, and doubles while reads
// keep filling it, up to several full frames for bulk transfers. Once
// everything read was used and the last read was small (the traffic is
// light again), it goes back to the first size. A reader that waits for the
// next bytes through wait_readable lets a buffer of that size go meanwhile,
// so a quiet connection holds none.
constexpr std::size_t kFirstReadBufferSize = 1024;
constexpr std::size_t kReadBufferSize = 4 * (kMaxFrameSize + 2);
// Plaintext encrypted per lower write.
constexpr std::size_t kWriteBatch = 16 * kMaxPlaintextSize;
// Write buffers up to this size are let go after each write; larger ones
// (bulk transfers) are kept for the next.
constexpr std::size_t kKeptWriteBuffer = 4 * 1024;

// Frames over the raw stream; encrypted once the handshake has set ciphers.
class NoiseStream final : public Stream {
 public:
  explicit NoiseStream(StreamPtr inner) : inner_(std::move(inner)) {}

  // The next frame body, valid until the next read.
  awaitable<Result<BytesView>> read_frame() {
    if (auto r = co_await fill(2); !r) co_return r.error();
    const std::size_t len = (std::size_t{rbuf_[rpos_]} << 8) | rbuf_[rpos_ + 1];
    if (auto r = co_await fill(2 + len); !r) co_return r.error();
    BytesView body(rbuf_.data() + rpos_ + 2, len);
    rpos_ += 2 + len;
    co_return body;
  }

  awaitable<Result<void>> write_frame(BytesView body) {
    Bytes out;
    out.reserve(body.size() + 2);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    co_return co_await inner_->write(out);
  }

  void start_transport(std::pair<CipherState, CipherState> ciphers) {
    send_ = std::move(ciphers.first);
    recv_ = std::move(ciphers.second);
  }

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      auto n = take_held(buf);
      if (!would_wait(n)) co_return n;
      // A whole frame is buffered for the next take.
      if (auto r = co_await fill(2); !r) co_return r.error();
      const std::size_t len = (std::size_t{rbuf_[rpos_]} << 8) | rbuf_[rpos_ + 1];
      if (auto r = co_await fill(2 + len); !r) co_return r.error();
    }
  }

  Result<std::size_t> try_read_some(MutableBytesView buf) override {
    if (buf.empty()) return std::size_t{0};
    return take_held(buf);
  }

  awaitable<Result<void>> wait_readable() override {
    if (plain_pos_ < plain_.size() || rpos_ < rend_) co_return Result<void>{};
    // A buffer grown for bulk stays: fill() takes it back to the first size
    // once the traffic is light, and a later wait lets that one go.
    if (rbuf_.size() <= kFirstReadBufferSize) {
      Bytes().swap(rbuf_);
      rpos_ = rend_ = 0;
    }
    co_return co_await inner_->wait_readable();
  }

  awaitable<Result<void>> write(BytesView data) override {
    while (!data.empty()) {
      const std::size_t batch = std::min(data.size(), kWriteBatch);
      const std::size_t frames = (batch + kMaxPlaintextSize - 1) / kMaxPlaintextSize;
      const std::size_t size = batch + frames * (2 + kTagSize);
      // Grown only, never shrunk: resizing up again would zero what is about
      // to be overwritten.
      if (wbuf_.size() < size) wbuf_.resize(size);
      std::uint8_t* out = wbuf_.data();
      for (std::size_t off = 0; off < batch; off += kMaxPlaintextSize) {
        const std::size_t n = std::min(kMaxPlaintextSize, batch - off);
        const std::size_t len = n + kTagSize;
        out[0] = static_cast<std::uint8_t>(len >> 8);
        out[1] = static_cast<std::uint8_t>(len);
        if (auto r = send_.encrypt({}, data.subspan(off, n), out + 2); !r) co_return r.error();
        out += 2 + len;
      }
      if (auto r = co_await inner_->write(BytesView(wbuf_.data(), size)); !r) co_return r.error();
      data = data.subspan(batch);
    }
    // A buffer for small writes is cheap to make again; a quiet connection
    // keeps none.
    if (wbuf_.size() <= kKeptWriteBuffer) Bytes().swap(wbuf_);
    co_return Result<void>{};
  }

  awaitable<Result<void>> close_write() override { co_return co_await inner_->close_write(); }
  awaitable<Result<void>> close() override { co_return co_await inner_->close(); }
  void reset() override { inner_->reset(); }
  Executor get_executor() const override { return inner_->get_executor(); }

 private:
  // What the held bytes give without reading the lower stream: plaintext left
  // over from a frame larger than the reader's buffer, else every whole frame
  // buffered that fits, decrypted straight into `buf` (the first frame even if
  // it does not fit, through plain_). asio::error::would_block when no whole
  // frame is held.
  Result<std::size_t> take_held(MutableBytesView buf) {
    if (plain_pos_ < plain_.size()) {
      const std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
      std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
      plain_pos_ += n;
      if (plain_pos_ == plain_.size()) {
        // Only frames larger than the reader's buffer come here: not kept.
        Bytes().swap(plain_);
        plain_pos_ = 0;
      }
      return n;
    }
    std::size_t done = 0;
    while (rend_ - rpos_ >= 2) {
      const std::size_t len = (std::size_t{rbuf_[rpos_]} << 8) | rbuf_[rpos_ + 1];
      if (rend_ - rpos_ < 2 + len) break;
      if (len < kTagSize) {
        if (done > 0) break;  // what came before it is given first
        return fail(Error::decrypt_failed);
      }
      const std::size_t n = len - kTagSize;
      BytesView frame(rbuf_.data() + rpos_ + 2, len);
      if (n > buf.size() - done) {
        if (done > 0) break;
        plain_.resize(n);
        plain_pos_ = 0;
        if (auto r = recv_.decrypt({}, frame, plain_.data()); !r) return fail(r.error());
        rpos_ += 2 + len;
        return take_held(buf);
      }
      if (auto r = recv_.decrypt({}, frame, n == 0 ? nullptr : buf.data() + done); !r) return fail(r.error());
      rpos_ += 2 + len;
      done += n;
    }
    if (done == 0) return ErrorCode(asio::error::would_block);
    return done;
  }

  // Ensures `need` bytes are buffered from rpos_.
  awaitable<Result<void>> fill(std::size_t need) {
    if (rbuf_.empty()) rbuf_.resize(kFirstReadBufferSize);
    if (rpos_ == rend_ && last_read_ < kFirstReadBufferSize && rbuf_.size() > kFirstReadBufferSize) {
      Bytes(kFirstReadBufferSize).swap(rbuf_);
      rpos_ = rend_ = 0;
    }
    while (rend_ - rpos_ < need) {
      if (rbuf_.size() - rpos_ < need) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
        if (rbuf_.size() < need) rbuf_.resize(need);
      }
      const std::size_t room = rbuf_.size() - rend_;
      auto n = co_await inner_->read_some(MutableBytesView(rbuf_.data() + rend_, room));
      if (!n) co_return n.error();
      rend_ += *n;
      last_read_ = *n;
      if (*n == room && rbuf_.size() < kReadBufferSize) rbuf_.resize(std::min(2 * rbuf_.size(), kReadBufferSize));
    }
    co_return Result<void>{};
  }

  ErrorCode fail(ErrorCode ec) {
    NETSTACK_WARN("netstack::noise", "closing session: {}", ec.message());
    inner_->reset();
    return ec;
  }

  StreamPtr inner_;
  Bytes rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::size_t last_read_ = 0;  // bytes the latest read of the lower stream brought
  Bytes plain_;
  std::size_t plain_pos_ = 0;
  Bytes wbuf_;
  CipherState send_, recv_;
};

Result<SecureStream> finish(std::unique_ptr<NoiseStream> s, Handshake& hs, PublicKey remote_key,
                            const std::optional<PeerId>& expected) {
  auto peer = PeerId::from_public_key(remote_key);
  if (expected && *expected != peer) {
    NETSTACK_WARN("netstack::noise", "remote is {} but {} was dialled", peer.to_base58(), expected->to_base58());
    s->reset();
    return netstack::Error::peer_id_mismatch;
  }
  s->start_transport(hs.split());
  return SecureStream{std::move(s), std::move(remote_key), std::move(peer)};
}

ErrorCode failed(NoiseStream& s, ErrorCode ec) {
  NETSTACK_WARN("netstack::noise", "handshake failed: {}", ec.message());
  s.reset();
  return ec;
}

}  // namespace

awaitable<Result<SecureStream>> secure_outbound(StreamPtr raw, const IdentityKey& identity,
                                                std::optional<PeerId> expected) {
  auto s = std::make_unique<NoiseStream>(std::move(raw));
  Handshake hs(true, X25519Key::generate());
  // -> e
  auto m1 = hs.write_message({});
  if (!m1) co_return failed(*s, m1.error());
  if (auto w = co_await s->write_frame(*m1); !w) co_return failed(*s, w.error());
  // <- e, ee, s, es with the responder's identity
  auto m2 = co_await s->read_frame();
  if (!m2) co_return failed(*s, m2.error());
  auto payload = hs.read_message(*m2);
  if (!payload) co_return failed(*s, payload.error());
  auto remote = verify_identity_payload(*payload, *hs.remote_static());
  if (!remote) co_return failed(*s, remote.error());
  // A wrong peer is refused before our identity goes out.
  if (expected && !expected->matches(*remote)) {
    co_return finish(std::move(s), hs, std::move(*remote), expected);
  }
  // -> s, se with our identity
  auto m3 = hs.write_message(make_identity_payload(identity, hs.local_static().public_key()));
  if (!m3) co_return failed(*s, m3.error());
  if (auto w = co_await s->write_frame(*m3); !w) co_return failed(*s, w.error());
  co_return finish(std::move(s), hs, std::move(*remote), expected);
}

awaitable<Result<SecureStream>> secure_inbound(StreamPtr raw, const IdentityKey& identity) {
  auto s = std::make_unique<NoiseStream>(std::move(raw));
  Handshake hs(false, X25519Key::generate());
  // -> e
  auto m1 = co_await s->read_frame();
  if (!m1) co_return failed(*s, m1.error());
  if (auto p = hs.read_message(*m1); !p) co_return failed(*s, p.error());
  // <- e, ee, s, es with our identity
  auto m2 = hs.write_message(make_identity_payload(identity, hs.local_static().public_key()));
  if (!m2) co_return failed(*s, m2.error());
  if (auto w = co_await s->write_frame(*m2); !w) co_return failed(*s, w.error());
  // -> s, se with the initiator's identity
  auto m3 = co_await s->read_frame();
  if (!m3) co_return failed(*s, m3.error());
  auto payload = hs.read_message(*m3);
  if (!payload) co_return failed(*s, payload.error());
  auto remote = verify_identity_payload(*payload, *hs.remote_static());
  if (!remote) co_return failed(*s, remote.error());
  co_return finish(std::move(s), hs, std::move(*remote), std::nullopt);
}

}  // namespace netstack::noise
