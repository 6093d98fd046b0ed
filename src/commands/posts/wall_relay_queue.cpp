#include "src/commands/posts/wall_relay_queue.h"

#include <boost/asio/co_spawn.hpp>

#include "src/commands/network/relay_lookup.h"
#include "src/db/repositories/post_deletions_repo.h"
#include "src/logging/log.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;

constexpr const char* kLog = "ostrel_lib::commands::posts";

}  // namespace

WallRelayQueue::WallRelayQueue(asio::any_io_executor ex, std::shared_ptr<NetworkState> network,
                               std::shared_ptr<db::Database> db)
    : ex_(std::move(ex)), network_(std::move(network)), db_(std::move(db)) {}

void WallRelayQueue::push(WallPostSubmission post) { enqueue(std::move(post)); }

void WallRelayQueue::remove(std::string /*post_id*/) { enqueue(deletions_now()); }

void WallRelayQueue::resume() {
  {
    std::lock_guard lock(mutex_);
    handed_.clear();
  }
  enqueue(deletions_now());
}

WallRelayQueue::Deletions WallRelayQueue::deletions_now() const {
  if (!db_) return {};
  auto last = db::last_pending_relay_deletion(*db_);
  if (!last) {
    OSTREL_WARN(kLog, "Failed to read the pending relay deletions: {}", last.error().display());
    return {};
  }
  return Deletions{*last};
}

void WallRelayQueue::push_batch(WallBatchPosts posts, WallBatchDone done) {
  enqueue(Batch{std::move(posts), std::move(done)});
}

std::size_t WallRelayQueue::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + (running_ ? 1 : 0);
}

void WallRelayQueue::enqueue(Job job) {
  // Deletions made before this step go before it, should the queue start now.
  const Deletions earlier = std::holds_alternative<Deletions>(job) ? Deletions{} : deletions_now();
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= kMaxWallRelayJobs) {
      OSTREL_WARN(kLog, "Wall relay queue is full; a relay step was dropped");
      if (auto* batch = std::get_if<Batch>(&job)) batch->done(AppError::network("Wall relay queue is full"));
      return;
    }
    jobs_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
    // Each run first sends what earlier runs could not.
    if (earlier.up_to > 0) jobs_.emplace_front(earlier);
  }
  asio::co_spawn(ex_, [self = shared_from_this()]() { return self->drain(); }, [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      OSTREL_ERROR(kLog, "Task wall relay queue failed: {}", ex.what());
    }
  });
}

asio::awaitable<void> WallRelayQueue::drain() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        running_ = false;
        co_return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    co_await run(std::move(job));
  }
}

namespace {

p2p::cmd::SubmitWallPost submission_of(const netstack::PeerId& relay, WallPostSubmission& post) {
  return p2p::cmd::SubmitWallPost{
      .relay_peer_id = relay,
      .post_id = post.post_id,
      .content_type = std::move(post.content_type),
      .content_text = std::move(post.content_text),
      .visibility = std::move(post.visibility),
      .lamport_clock = post.lamport_clock,
      .created_at = post.created_at,
      .signature = std::move(post.signature),
      .media_items = std::move(post.media_items),
  };
}

}  // namespace

asio::awaitable<void> WallRelayQueue::send_deletions(const p2p::NetworkHandle& handle, const netstack::PeerId& relay,
                                                     std::vector<std::string> pending) {
  const auto now = Clock::now();
  std::vector<std::string> due;
  {
    std::lock_guard lock(mutex_);
    // Past its time a hand-over no longer holds a deletion back.
    std::erase_if(handed_, [&](const auto& h) { return now - h.second >= kRelayDeletionResendAfter; });
    for (auto& post_id : pending) {
      auto it = handed_.find(post_id);
      if (it == handed_.end()) due.push_back(std::move(post_id));
    }
  }
  for (auto& post_id : due) {
    auto sent = co_await handle.delete_wall_post_on_relay(relay, post_id);
    if (!sent) {
      // The rest waits for the next step.
      OSTREL_WARN(kLog, "Failed to auto-delete wall post {} on relay: {}", post_id, sent.error().display());
      co_return;
    }
    std::lock_guard lock(mutex_);
    handed_[std::move(post_id)] = Clock::now();
  }
}

asio::awaitable<void> WallRelayQueue::run(Job job) {
  // No network, no statistics or no relay: the step is left out silently
  // (a batch is told why); pending deletions stay in the store.
  std::vector<std::string> pending;
  if (auto* deletions = std::get_if<Deletions>(&job)) {
    if (!db_ || deletions->up_to <= 0) co_return;
    auto listed = db::list_pending_relay_deletions(*db_, deletions->up_to);
    if (!listed) {
      OSTREL_WARN(kLog, "Failed to read the pending relay deletions: {}", listed.error().display());
      co_return;
    }
    if (listed->empty()) co_return;
    pending = std::move(*listed);
  }
  auto* batch = std::get_if<Batch>(&job);
  auto handle = network_->get_network_handle();
  if (!handle) {
    if (batch) batch->done(handle.error());
    co_return;
  }
  auto stats = co_await handle->get_stats();
  if (!stats) {
    if (batch) batch->done(stats.error());
    co_return;
  }
  auto relay = find_relay_peer_id(stats->relay_addresses);
  if (!relay) {
    if (batch) batch->done(relay.error());
    co_return;
  }

  if (batch) {
    auto posts = batch->posts();
    if (!posts) {
      batch->done(posts.error());
      co_return;
    }
    std::uint32_t pushed = 0;
    for (auto& post : *posts) {
      auto sent = co_await handle->submit_wall_post_to_relay(submission_of(*relay, post));
      if (!sent) {
        batch->done(sent.error());
        co_return;
      }
      ++pushed;
    }
    batch->done(pushed);
  } else if (auto* post = std::get_if<WallPostSubmission>(&job)) {
    auto sent = co_await handle->submit_wall_post_to_relay(submission_of(*relay, *post));
    if (!sent) OSTREL_WARN(kLog, "Failed to auto-sync wall post {} to relay: {}", post->post_id, sent.error().display());
  } else {
    co_await send_deletions(*handle, *relay, std::move(pending));
  }
}

}  // namespace ostrel::commands
