// The bounded queue between the threads that log and the one writer thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/logging/log_file_writer.h"

namespace ostrel::logging {

// Holds at most `capacity` lines; a line offered to a full queue is dropped,
// so a producer never waits for the consumer. Thread-safe.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full (the line is dropped) or closed.
  bool try_push(std::string line);
  // Waits until lines are queued or the queue is closed, then moves every
  // queued line, oldest first, into `out` (which it clears first). False once
  // the queue is closed and empty.
  bool take_all(std::vector<std::string>& out);
  void close();

  std::uint64_t accepted() const;  // lines taken in by try_push so far
  std::uint64_t dropped() const;   // lines refused because the queue was full

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> lines_;
  std::uint64_t accepted_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

// One writer thread draining a LineQueue into a DailyFileWriter. The file is
// touched only by that thread and no lock is held while it writes.
class AsyncLineWriter {
 public:
  AsyncLineWriter(std::unique_ptr<DailyFileWriter> file, std::size_t capacity);
  // Writes what is queued, then stops the thread.
  ~AsyncLineWriter();
  AsyncLineWriter(const AsyncLineWriter&) = delete;
  AsyncLineWriter& operator=(const AsyncLineWriter&) = delete;

  // Never blocks; false when the line was dropped.
  bool submit(std::string line) { return queue_.try_push(std::move(line)); }
  // Waits until every line submitted before the call is written and flushed.
  void flush();
  std::uint64_t dropped() const { return queue_.dropped(); }

 private:
  void run();

  std::unique_ptr<DailyFileWriter> file_;
  LineQueue queue_;
  std::mutex written_mutex_;
  std::condition_variable written_cv_;
  std::uint64_t written_ = 0;  // lines written and flushed, guarded by written_mutex_
  std::thread thread_;
};

}  // namespace ostrel::logging
