#include "netstack/core/io_polling.h"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution_context.hpp>

namespace netstack {
namespace {

using Reactor = asio::detail::reactor;
using Operations = asio::detail::op_queue<asio::detail::scheduler_operation>;

// The default reactor, polling only every kPassesPerPoll-th time the
// scheduler asks for a poll that must not wait. The scheduler hands its task
// (this) to one thread at a time, under its lock, so the counts need none.
class BatchedPollReactor final : public Reactor {
 public:
  explicit BatchedPollReactor(asio::execution_context& ctx) : Reactor(ctx) {}

  void run(long usec, Operations& ops) override {
    if (usec == 0 && passes_ + 1 < kPassesPerPoll) {
      ++passes_;
      ++counts_.skipped;
      return;
    }
    passes_ = 0;
    ++counts_.polls;
    Reactor::run(usec, ops);
  }

  IoPollCounts counts() const { return counts_; }

 private:
  int passes_ = 0;
  IoPollCounts counts_;
};

}  // namespace

bool poll_io_between_batches(asio::io_context& io) {
  if (asio::has_service<Reactor>(io)) return false;
  asio::add_service<Reactor>(io, new BatchedPollReactor(io));
  return true;
}

IoPollCounts io_poll_counts(asio::io_context& io) {
  if (!asio::has_service<Reactor>(io)) return {};
  auto* reactor = dynamic_cast<BatchedPollReactor*>(&asio::use_service<Reactor>(io));
  return reactor != nullptr ? reactor->counts() : IoPollCounts{};
}

}  // namespace netstack
