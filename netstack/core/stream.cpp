#include "netstack/core/stream.h"

#include <algorithm>
#include <cstdint>

#include "netstack/core/varint.h"

namespace netstack {
namespace {

// What read_to_end reads into first; enough for most messages.
constexpr std::size_t kFirstReadRoom = 1024;

}  // namespace

awaitable<Result<void>> read_exact(Stream& s, MutableBytesView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = s.try_read_some(buf.subspan(done));
    if (would_wait(n)) n = co_await s.read_some(buf.subspan(done));
    if (!n) co_return n.error();
    done += *n;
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
    if (would_wait(n)) n = co_await s.read_some(into);
    out.resize(have + (n ? *n : 0));
    if (!n) {
      if (n.error() == asio::error::eof) co_return out;
      co_return n.error();
    }
    if (out.size() > max_size) co_return Error::limit_exceeded;
  }
}

awaitable<Result<std::size_t>> read_length_prefix(Stream& s, std::size_t max_size) {
  std::uint8_t prefix[kMaxVarintSize];
  std::size_t have = 0;
  VarintRead len;
  for (;;) {
    if (have == kMaxVarintSize) co_return Error::malformed;
    const MutableBytesView next(prefix + have, 1);
    auto r = s.try_read_some(next);
    if (would_wait(r)) r = co_await s.read_some(next);
    if (!r) co_return r.error();
    ++have;
    const auto st = read_varint(BytesView(prefix, have), len);
    if (st == VarintStatus::ok) break;
    if (st == VarintStatus::invalid) co_return Error::malformed;
  }
  if (len.value > max_size) co_return Error::limit_exceeded;
  co_return static_cast<std::size_t>(len.value);
}

awaitable<Result<Bytes>> read_length_prefixed(Stream& s, std::size_t max_size) {
  auto len = co_await read_length_prefix(s, max_size);
  if (!len) co_return len.error();
  Bytes out(*len);
  auto r = co_await read_exact(s, out);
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
