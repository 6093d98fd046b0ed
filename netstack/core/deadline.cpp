#include "netstack/core/deadline.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace netstack {

namespace {

// One operation against its timer. Held by the operation's completion and
// the timer's handler; the caller's handler leaves it when the operation
// ends, so a timer handler still queued then touches only this.
template <class Handler>
struct Race {
  Race(Handler h, const Executor& ex, Duration timeout) : handler(std::move(h)), timer(ex, timeout) {}

  std::optional<Handler> handler;
  asio::steady_timer timer;
  asio::cancellation_signal signal;  // into the operation
  asio::cancellation_slot caller;    // the caller's, while the operation runs
  bool ended = false;
  bool cancelled = false;  // the operation was asked to stop
  bool timed_out = false;
};

struct InitiateRace {
  template <class Handler>
  void operator()(Handler handler, Duration timeout, awaitable<void> op) const {
    const Executor ex = asio::get_associated_executor(handler);
    const asio::cancellation_slot caller = asio::get_associated_cancellation_slot(handler);
    auto race = std::make_shared<Race<Handler>>(std::move(handler), ex, timeout);
    if (caller.is_connected()) {
      race->caller = caller;
      // Weak: torn down unfinished (its io_context destroyed), the race
      // must not be reached through a signal that outlives it.
      race->caller.assign([weak = std::weak_ptr<Race<Handler>>(race)](asio::cancellation_type type) {
        const auto r = weak.lock();
        if (!r || r->ended) return;
        r->cancelled = true;
        r->signal.emit(type);
      });
    }
    race->timer.async_wait([race](ErrorCode ec) {
      if (ec || race->ended) return;
      race->timed_out = race->cancelled = true;
      race->signal.emit(asio::cancellation_type::terminal);
    });
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(race->signal.slot(), [race](std::exception_ptr failure) {
                     race->ended = true;
                     race->timer.cancel();
                     if (race->caller.is_connected()) race->caller.clear();
                     Handler resume = std::move(*race->handler);
                     race->handler.reset();
                     if (failure && !race->cancelled) {
                       std::move(resume)(failure, false);
                     } else {
                       // What a cancelled operation throws is its way of stopping.
                       std::move(resume)(nullptr, !failure && !race->timed_out);
                     }
                   }));
  }
};

}  // namespace

awaitable<bool> run_with_deadline(Duration timeout, awaitable<void> op) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, bool)>(
      InitiateRace{}, asio::use_awaitable, timeout, std::move(op));
}

}  // namespace netstack
