// A relayed circuit as a byte stream: the hop or stop stream after the
// relay said OK, watched against the limits the relay announced.
//
// A relay ends a circuit by resetting it once its time or data limit is
// used up. The circuit stream turns that into one clean outcome: the limit
// is reported once (to the callback) and every later read or write fails
// with Error::circuit_limit_reached at once, so the connection above ends
// without a burst of transport errors. A write that would pass the data
// limit is not sent at all.
//
// Threading: like any Stream, on its executor only.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "netstack/core/deadline.h"
#include "netstack/core/stream.h"
#include "netstack/protocols/relay/relay.h"

namespace netstack::relay {

enum class LimitKind { duration, data };

// A relay's clock for a circuit starts before ours does; a failure this close
// to the end of the time limit is taken as the limit.
inline constexpr std::chrono::seconds kDurationSlack{2};

// Shared by a circuit stream and its duration watchdog.
class CircuitGuard {
 public:
  CircuitGuard(Executor ex, std::optional<Limit> limit, std::function<void(LimitKind)> on_limit);

  const std::optional<Limit>& limit() const { return limit_; }
  bool limit_reached() const { return reached_; }
  std::uint64_t bytes_in() const { return bytes_in_; }
  std::uint64_t bytes_out() const { return bytes_out_; }

  // Waits for the time limit (returns at once without one); when it passes
  // first, reports it and resets the circuit. Ends early once the stream is
  // gone. Run it as a task of the circuit's owner.
  awaitable<void> watch_duration();

 private:
  friend class CircuitStream;
  void reached(LimitKind kind);
  // The limit a failure now stands for, if the relay is enforcing one.
  std::optional<LimitKind> failure_limit() const;
  // What a failed read or write with `ec` reports: the limit, once one is
  // reached or the failure stands for one, else `ec` itself.
  ErrorCode failed(ErrorCode ec);

  std::optional<Limit> limit_;
  std::function<void(LimitKind)> on_limit_;
  Clock::time_point started_;
  asio::steady_timer timer_;
  Stream* inner_ = nullptr;  // set while the circuit stream lives
  std::uint64_t bytes_in_ = 0;
  std::uint64_t bytes_out_ = 0;
  bool reached_ = false;
};

class CircuitStream final : public Stream {
 public:
  CircuitStream(StreamPtr inner, std::shared_ptr<CircuitGuard> guard);
  ~CircuitStream() override;

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override;
  awaitable<Result<void>> write(BytesView data) override;
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  awaitable<Result<void>> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }
  Executor get_executor() const override { return inner_->get_executor(); }

 private:
  StreamPtr inner_;
  std::shared_ptr<CircuitGuard> guard_;
};

}  // namespace netstack::relay
