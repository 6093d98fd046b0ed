#include "netstack/core/stream.h"

#include <algorithm>
#include <cstdint>

#include "netstack/core/varint.h"

namespace netstack {
namespace {

// What read_to_end reads into first; enough for most messages.
constexpr std::size_t kFirstReadRoom = 1024;

}  // namespace

Result<void> take_held_exact(Stream& s, MutableBytesView buf, std::size_t& done) {
  while (done < buf.size()) {
    auto n = s.try_read_some(buf.subspan(done));
    if (!n) return n.error();
    done += *n;
  }
  return Result<void>{};
}

Result<std::size_t> write_at_once(Stream& s, BytesView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = s.try_write_some(data.subspan(done));
    if (would_wait(n) || (n && *n == 0)) break;
    if (!n) return n.error();
    done += *n;
  }
  return done;
}

awaitable<Result<void>> read_exact(Stream& s, MutableBytesView buf) {
  std::size_t done = 0;
  if (auto r = take_held_exact(s, buf, done); !would_wait(r)) co_return r;
  while (done < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(done));
    if (!n) co_return n.error();
    done += *n;
    if (auto r = take_held_exact(s, buf, done); !would_wait(r)) co_return r;
  }
  co_return Result<void>{};
}

awaitable<Result<Bytes>> read_to_end(Stream& s, std::size_t max_size) {
  // Read straight into the result, which grows by doubling: no chunk in the
  // coroutine's frame, which would make every call a large allocation.
  // One byte past the limit tells a stream that is too long.
  const std::size_t cap = max_size < SIZE_MAX ? max_size + 1 : max_size;
  Bytes out;
  for (;;) {
    const std::size_t have = out.size();
    if (have == out.capacity()) out.reserve(std::min(std::max(kFirstReadRoom, 2 * have), cap));
    const std::size_t room = std::min(out.capacity(), cap) - have;
    out.resize(have + room);
    const MutableBytesView into(out.data() + have, room);
    auto n = s.try_read_some(into);
    if (would_wait(n)) {
      // A stream that can tell when it is readable is waited for without a
      // read of its own in flight; what then is there is taken at once.
      auto w = co_await s.wait_readable();
      n = w ? s.try_read_some(into) : Result<std::size_t>(w.error());
      if (would_wait(n)) n = co_await s.read_some(into);
    }
    out.resize(have + (n ? *n : 0));
    if (!n) {
      if (n.error() == asio::error::eof) co_return out;
      co_return n.error();
    }
    if (out.size() > max_size) co_return Error::limit_exceeded;
  }
}

Result<std::size_t> LengthPrefixReader::added() {
  ++have_;
  VarintRead len;
  switch (read_varint(BytesView(prefix_, have_), len)) {
    case VarintStatus::incomplete: return ErrorCode(asio::error::would_block);
    case VarintStatus::invalid: return Error::malformed;
    case VarintStatus::ok: break;
  }
  if (len.value > max_size_) return Error::limit_exceeded;
  return static_cast<std::size_t>(len.value);
}

Result<std::size_t> LengthPrefixReader::take_held(Stream& s) {
  for (;;) {
    if (have_ == kMaxVarintSize) return Error::malformed;
    if (auto r = s.try_read_some(MutableBytesView(prefix_ + have_, 1)); !r) return r.error();
    if (auto len = added(); !would_wait(len)) return len;
  }
}

awaitable<Result<std::size_t>> LengthPrefixReader::read(Stream& s) {
  for (;;) {
    if (auto len = take_held(s); !would_wait(len)) co_return len;
    if (auto r = co_await s.read_some(MutableBytesView(prefix_ + have_, 1)); !r) co_return r.error();
    if (auto len = added(); !would_wait(len)) co_return len;
  }
}

awaitable<Result<Bytes>> read_length_prefixed(Stream& s, std::size_t max_size) {
  LengthPrefixReader prefix(max_size);
  auto len = prefix.take_held(s);
  if (would_wait(len)) len = co_await prefix.read(s);
  if (!len) co_return len.error();
  Bytes out(*len);
  std::size_t done = 0;
  auto r = take_held_exact(s, out, done);
  if (would_wait(r)) r = co_await read_exact(s, MutableBytesView(out).subspan(done));
  if (!r) co_return r.error();
  co_return out;
}

awaitable<Result<void>> write_length_prefixed(Stream& s, BytesView payload) {
  Bytes out;
  out.reserve(payload.size() + kMaxVarintSize);
  append_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  co_return co_await s.write(out);
}

}  // namespace netstack
