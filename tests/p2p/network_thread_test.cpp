// The network thread's idle work: it runs once the thread has nothing ready,
// never starves behind a busy thread, and runs at once off the thread.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "src/p2p/network_thread.h"

namespace ostrel::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T wait_for(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

TEST(NetworkThreadIdleWork, RunsAfterEverythingThatWasReadyAndWhatThatQueued) {
  NetworkThread thread;
  auto ex = thread.executor();
  std::vector<std::string> order;  // touched on the thread only
  std::promise<std::vector<std::string>> done;
  asio::post(ex, [&] {
    NetworkThread::when_idle([&] { order.push_back("idle 1"); });
    // A chain: each step queues the next, like a write waking its writer.
    asio::post(ex, [&] {
      order.push_back("step 1");
      asio::post(ex, [&] {
        order.push_back("step 2");
        asio::post(ex, [&] { order.push_back("step 3"); });
      });
    });
    // Move-only work is taken as well; it runs after the first, in order.
    NetworkThread::when_idle([&, token = std::make_unique<int>(2)] {
      order.push_back("idle " + std::to_string(*token));
      done.set_value(order);
    });
  });
  auto f = done.get_future();
  EXPECT_EQ(wait_for(f), (std::vector<std::string>{"step 1", "step 2", "step 3", "idle 1", "idle 2"}));
}

TEST(NetworkThreadIdleWork, BusyThreadStillRunsItWithinTheHandlerBound) {
  NetworkThread thread;
  auto ex = thread.executor();
  struct Busy {
    explicit Busy(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    int handlers = 0;
    bool idle_ran = false;
    std::promise<int> done;
    void step() {
      ++handlers;
      if (idle_ran || handlers > 100 * NetworkThread::kMaxHandlersBeforeIdleWork) {
        done.set_value(idle_ran ? handlers : -1);
        return;
      }
      asio::post(ex, [this] { step(); });
    }
  } busy(ex);
  auto f = busy.done.get_future();
  asio::post(ex, [&] {
    NetworkThread::when_idle([&] { busy.idle_ran = true; });
    busy.step();
  });
  const int handlers = wait_for(f);
  ASSERT_GT(handlers, 0) << "the idle work never ran while the thread was busy";
  EXPECT_LE(handlers, NetworkThread::kMaxHandlersBeforeIdleWork + 1);
}

TEST(NetworkThreadIdleWork, RunsAtOnceOffTheThread) {
  NetworkThread thread;
  bool ran = false;
  NetworkThread::when_idle([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace ostrel::p2p
