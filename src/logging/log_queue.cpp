/*
 * Moves finished lines from logging threads to one writer thread through a bounded queue. A
 * producer never waits for space; the writer swaps out the whole backlog, writes it with no lock
 * of this file held, flushes it and publishes the count written.
 */
#include "src/logging/log_queue.h"

#include <pthread.h>

namespace ostrel::logging {

bool LineQueue::try_push(std::string line) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    was_empty = lines_.empty();
    lines_.push_back(std::move(line));
    ++accepted_;
  }
  // The consumer sleeps only on an empty queue.
  if (was_empty) ready_.notify_one();
  return true;
}

bool LineQueue::take_all(std::vector<std::string>& out) {
  out.clear();
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !lines_.empty() || closed_; });
  // Empty here means closed, so lines queued before the close are still handed out.
  if (lines_.empty()) return false;
  // Gives the queue the caller's cleared vector, whose capacity is reused.
  out.swap(lines_);
  return true;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::uint64_t LineQueue::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

AsyncLineWriter::AsyncLineWriter(std::unique_ptr<DailyFileWriter> file, std::size_t capacity)
    : file_(std::move(file)), queue_(capacity), thread_([this] { run(); }) {}

AsyncLineWriter::~AsyncLineWriter() {
  // Must come before the join, or the thread could wait forever.
  queue_.close();
  thread_.join();
}

void AsyncLineWriter::run() {
  pthread_setname_np(pthread_self(), "ostrel-log");
  std::vector<std::string> batch;
  while (queue_.take_all(batch)) {
    for (const auto& line : batch) file_->write(line);
    file_->flush();
    {
      std::lock_guard lock(written_mutex_);
      written_ += batch.size();
    }
    written_cv_.notify_all();
  }
}

void AsyncLineWriter::flush() {
  // Dropped lines are not in this count, since waiting for them would never end. Lines accepted
  // later are not waited for.
  const std::uint64_t target = queue_.accepted();
  std::unique_lock lock(written_mutex_);
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

}  // namespace ostrel::logging
