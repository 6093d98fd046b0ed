#include "netstack/protocols/relay/relay_circuit.h"

#include "netstack/core/log.h"

namespace netstack::relay {

CircuitGuard::CircuitGuard(Executor ex, std::optional<Limit> limit, std::function<void(LimitKind)> on_limit)
    : limit_(std::move(limit)), on_limit_(std::move(on_limit)), started_(Clock::now()), timer_(std::move(ex)) {}

void CircuitGuard::reached(LimitKind kind) {
  if (reached_) return;
  reached_ = true;
  if (on_limit_) on_limit_(kind);
}

std::optional<LimitKind> CircuitGuard::failure_limit() const {
  if (!limit_) return std::nullopt;
  NETSTACK_DEBUG("netstack::relay", "limited circuit failed after {} bytes in, {} out (data limit {})", bytes_in_,
                 bytes_out_, limit_->data ? std::to_string(*limit_->data) : "none");
  // The limit holds in each direction, but js relays count both directions
  // together: a failure after that many bytes in all is the limit too. A js
  // relay drops the message that goes over; when that was the other side's,
  // we never see it and the failure passes through as it is.
  if (limit_->data && bytes_in_ + bytes_out_ >= *limit_->data) return LimitKind::data;
  if (limit_->duration && Clock::now() + kDurationSlack >= started_ + *limit_->duration) return LimitKind::duration;
  return std::nullopt;
}

ErrorCode CircuitGuard::failed(ErrorCode ec) {
  if (reached_) return Error::circuit_limit_reached;
  if (auto kind = failure_limit()) {
    reached(*kind);
    return Error::circuit_limit_reached;
  }
  return ec;
}

awaitable<void> CircuitGuard::watch_duration() {
  if (!limit_ || !limit_->duration) co_return;
  timer_.expires_at(started_ + *limit_->duration);
  auto [ec] = co_await timer_.async_wait(use_nothrow);
  if (ec || !inner_ || reached_) co_return;
  reached(LimitKind::duration);
  inner_->reset();
}

CircuitStream::CircuitStream(StreamPtr inner, std::shared_ptr<CircuitGuard> guard)
    : inner_(std::move(inner)), guard_(std::move(guard)) {
  guard_->inner_ = inner_.get();
  set_protocol(inner_->protocol());
}

CircuitStream::~CircuitStream() {
  guard_->inner_ = nullptr;
  guard_->timer_.cancel();
}

awaitable<Result<std::size_t>> CircuitStream::read_some(MutableBytesView buf) {
  auto guard = guard_;
  if (guard->reached_) co_return Error::circuit_limit_reached;
  auto n = co_await inner_->read_some(buf);
  if (n) {
    guard->bytes_in_ += *n;
    co_return n;
  }
  co_return guard->failed(n.error());
}

awaitable<Result<void>> CircuitStream::write(BytesView data) {
  auto guard = guard_;
  if (guard->reached_) co_return Error::circuit_limit_reached;
  if (guard->limit_ && guard->limit_->data && guard->bytes_out_ + data.size() > *guard->limit_->data) {
    // The relay would cut these bytes off part-way; end the circuit instead.
    guard->reached(LimitKind::data);
    inner_->reset();
    co_return Error::circuit_limit_reached;
  }
  auto w = co_await inner_->write(data);
  if (w) {
    guard->bytes_out_ += data.size();
    co_return w;
  }
  co_return guard->failed(w.error());
}

}  // namespace netstack::relay
