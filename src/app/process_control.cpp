/*
 * Records what should follow the event loop, then schedules its stop on a timer. The mutex guards
 * the plan, code and flag together, so the last request wins as a whole; the other fields are set
 * once, at construction.
 */
#include "src/app/process_control.h"

#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace ostrel::app {

ProcessControl::ProcessControl(std::function<void()> stop_event_loop, boost::asio::any_io_executor ex,
                               bool data_dir_overridden, std::optional<std::string> profile)
    : stop_event_loop_(std::move(stop_event_loop)),
      ex_(std::move(ex)),
      data_dir_overridden_(data_dir_overridden),
      profile_(std::move(profile)) {}

void ProcessControl::request_exit(int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An exit cancels a restart asked for earlier.
    plan_.reset();
    exit_code_ = code;
    stop_requested_ = true;
  }
  stop_after_grace();
}

void ProcessControl::request_restart(RestartPlan plan) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = std::move(plan);
    exit_code_ = 0;
    stop_requested_ = true;
  }
  stop_after_grace();
}

void ProcessControl::stop_after_grace() {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex_, kStopGrace);
  // The handler owns the timer, since destroying it would cancel the wait and end the grace early.
  // It holds its own copy of the callback and never touches `this`.
  timer->async_wait([timer, stop = stop_event_loop_](const boost::system::error_code&) {
    if (stop) stop();
  });
}

std::optional<RestartPlan> ProcessControl::restart_plan() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plan_;
}

int ProcessControl::exit_code() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_code_;
}

bool ProcessControl::stop_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_requested_;
}

}  // namespace ostrel::app
