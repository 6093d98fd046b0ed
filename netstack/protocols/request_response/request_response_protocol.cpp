#include "netstack/protocols/request_response/request_response_protocol.h"

#include <algorithm>
#include <string>

namespace netstack::request_response {
namespace {

// What a request is read into first; most requests fit.
constexpr std::size_t kFirstReadRoom = 1024;

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "request-response"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::timeout: return "timed out";
      case Error::connection_closed: return "connection closed";
      case Error::dial_failure: return "dial failure";
      case Error::unsupported_protocol: return "protocol not supported by the peer";
      case Error::message_too_large: return "message too large";
      case Error::response_omitted: return "no response was sent";
      case Error::stream_limit: return "too many concurrent streams";
      case Error::budget_exhausted: return "inbound request budget exhausted";
      case Error::malformed: return "malformed message";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  static const Category category;
  return category;
}

ErrorCode normalize(ErrorCode ec) {
  if (ec == netstack::Error::timeout) return Error::timeout;
  if (ec == netstack::Error::connection_closed) return Error::connection_closed;
  if (ec == netstack::Error::unsupported_protocol) return Error::unsupported_protocol;
  if (ec == netstack::Error::limit_exceeded) return Error::message_too_large;
  return ec;
}

awaitable<Result<Bytes>> exchange(Stream& stream, BytesView request, std::size_t max_response) {
  // What the stream takes at once goes without a coroutine; the rest waits.
  auto sent = write_at_once(stream, request);
  if (!sent) co_return normalize(sent.error());
  if (*sent < request.size()) {
    if (auto w = co_await stream.write(request.subspan(*sent)); !w) co_return normalize(w.error());
  }
  if (auto c = co_await stream.close_write(); !c) co_return normalize(c.error());
  auto response = co_await read_to_end(stream, max_response);
  if (!response) co_return normalize(response.error());
  co_return std::move(*response);
}

awaitable<Result<Bytes>> read_request(Stream& stream, std::size_t max_request, BudgetHold& hold) {
  // Read straight into the request, at most InboundBudget::kStreamCost bytes
  // at a time: the room a read may fill is what the stream's reading state
  // paid for, and what arrives is taken from the budget before the next read.
  const std::size_t cap = max_request + 1;  // one byte past the limit tells a request that is too long
  Bytes out;
  for (;;) {
    const std::size_t have = out.size();
    if (have == out.capacity()) out.reserve(std::min(std::max(kFirstReadRoom, 2 * have), cap));
    const std::size_t room = std::min({out.capacity() - have, cap - have, InboundBudget::kStreamCost});
    out.resize(have + room);
    const MutableBytesView into(out.data() + have, room);
    auto n = stream.try_read_some(into);
    if (would_wait(n)) {
      auto w = co_await stream.wait_readable();
      n = w ? stream.try_read_some(into) : Result<std::size_t>(w.error());
      if (would_wait(n)) n = co_await stream.read_some(into);
    }
    out.resize(have + (n ? *n : 0));
    if (!n) {
      if (n.error() == asio::error::eof) co_return out;
      co_return normalize(n.error());
    }
    if (out.size() > max_request) co_return Error::message_too_large;
    if (!hold.take(*n)) co_return Error::budget_exhausted;
  }
}

awaitable<Result<void>> write_response(Stream& stream, BytesView response) {
  auto sent = write_at_once(stream, response);
  if (!sent) co_return normalize(sent.error());
  if (*sent < response.size()) {
    if (auto w = co_await stream.write(response.subspan(*sent)); !w) co_return normalize(w.error());
  }
  if (auto c = co_await stream.close(); !c) co_return normalize(c.error());
  co_return Result<void>{};
}

}  // namespace netstack::request_response
