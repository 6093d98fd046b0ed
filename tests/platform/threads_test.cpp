/*
 * Checks that a callable runs on a separate thread with at least the requested stack, and that a
 * refused size reports an error.
 */
#include "src/platform/threads.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(ThreadWithStack, runs_on_its_own_thread_with_the_stack_asked_for) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::size_t seen = 0;
  pthread_t caller = pthread_self();
  bool other_thread = false;
  // Linux thread names hold at most 15 characters and a terminator.
  char name[16] = {};
  const auto ec = run_on_thread_with_stack("stack-test", kStack, [&] {
    seen = current_thread_stack_size();
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_FALSE(ec);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(seen, kStack);
  EXPECT_STREQ(name, "stack-test");
}

TEST(ThreadWithStack, an_impossible_stack_size_fails_without_running) {
  bool ran = false;
  // One byte is below the smallest stack pthreads accepts, so no thread can start.
  const auto ec = run_on_thread_with_stack("x", 1, [&] { ran = true; });
  EXPECT_TRUE(ec);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrel::platform
