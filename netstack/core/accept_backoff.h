// Pacing for loops that accept connections. A failed accept (out of
// descriptors and the like) fails again at once if tried at once: the loop
// pauses, 100 ms doubling to 1 s, back to 100 ms after an accept succeeds.
// It writes a line about its failures at most once a minute, each line with
// the failures counted since the previous one.
//
//   AcceptBackoff backoff;
//   ... if (ec) {
//     auto f = backoff.failed();
//     if (f.log_count) WARN("accept failed: {} ({} failures since the last line)", ec.message(), *f.log_count);
//     co_await sleep(f.pause);
//   } else backoff.succeeded();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace netstack {

// Says when to write a line about something that may happen very often: at
// the first occurrence, then at most once per interval, each line counting
// the occurrences since the previous line (the current one included).
class CountedLogLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit CountedLogLimit(Clock::duration interval = std::chrono::minutes(1), Now now = &Clock::now)
      : interval_(interval), now_(std::move(now)) {}

  // Counts one occurrence; the count to write now, or nothing.
  std::optional<std::uint64_t> count();

 private:
  Clock::duration interval_;
  Now now_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t unwritten_ = 0;
};

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  explicit AcceptBackoff(CountedLogLimit::Now now = &CountedLogLimit::Clock::now)
      : log_(std::chrono::minutes(1), std::move(now)) {}

  struct Failure {
    std::chrono::milliseconds pause;            // wait this long before accepting again
    std::optional<std::uint64_t> log_count;     // set: write a line now, with this count
  };
  Failure failed();
  void succeeded() { next_pause_ = kFirstPause; }

 private:
  std::chrono::milliseconds next_pause_ = kFirstPause;
  CountedLogLimit log_;
};

}  // namespace netstack
