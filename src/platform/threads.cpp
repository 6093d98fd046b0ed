/*
 * Runs a callable on a pthread whose stack size is set through a thread attribute, and returns
 * pthread error numbers wrapped in std::error_code. The caller joins before returning, so the
 * start record can live on its own stack.
 */
#include "src/platform/threads.h"

#include <pthread.h>

#include <string>

namespace ostrel::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* thread_main(void* arg) {
  auto* start = static_cast<Start*>(arg);
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->fn();
  return nullptr;
}

}  // namespace

std::error_code run_on_thread_with_stack(const char* name, std::size_t stack_size, std::function<void()> fn) {
  // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones, so a
  // long name is cut here.
  Start start{std::string(name).substr(0, 15), std::move(fn)};
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return {err, std::generic_category()};
  int err = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (err != 0) return {err, std::generic_category()};
  pthread_join(thread, nullptr);
  return {};
}

std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

}  // namespace ostrel::platform
