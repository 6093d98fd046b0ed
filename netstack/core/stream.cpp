#include "netstack/core/stream.h"

#include "netstack/core/varint.h"

namespace netstack {

awaitable<Result<void>> read_exact(Stream& s, MutableBytesView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(done));
    if (!n) co_return n.error();
    done += *n;
  }
  co_return Result<void>{};
}

awaitable<Result<Bytes>> read_to_end(Stream& s, std::size_t max_size) {
  Bytes out;
  std::uint8_t chunk[16384];
  for (;;) {
    auto n = co_await s.read_some(chunk);
    if (!n) {
      if (n.error() == asio::error::eof) co_return out;
      co_return n.error();
    }
    if (out.size() + *n > max_size) co_return Error::limit_exceeded;
    out.insert(out.end(), chunk, chunk + *n);
  }
}

awaitable<Result<Bytes>> read_length_prefixed(Stream& s, std::size_t max_size) {
  // The prefix is read a byte at a time so nothing after it is consumed.
  std::uint8_t prefix[kMaxVarintSize];
  std::size_t have = 0;
  VarintRead len;
  for (;;) {
    if (have == kMaxVarintSize) co_return Error::malformed;
    auto r = co_await read_exact(s, MutableBytesView(prefix + have, 1));
    if (!r) co_return r.error();
    ++have;
    const auto st = read_varint(BytesView(prefix, have), len);
    if (st == VarintStatus::ok) break;
    if (st == VarintStatus::invalid) co_return Error::malformed;
  }
  if (len.value > max_size) co_return Error::limit_exceeded;
  Bytes out(static_cast<std::size_t>(len.value));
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
