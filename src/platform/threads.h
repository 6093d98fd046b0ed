// Threads with a chosen stack size, which std::thread cannot set.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>

namespace ostrel::platform {

// Runs `fn` on a new thread named `name` (at most 15 characters) with a stack
// of `stack_size` bytes, and waits for it to finish. Fails, without running
// `fn`, when the thread cannot be started. `fn` must not throw.
std::error_code run_on_thread_with_stack(const char* name, std::size_t stack_size, std::function<void()> fn);

// The stack size of the calling thread (0 when it cannot be read).
std::size_t current_thread_stack_size();

}  // namespace ostrel::platform
