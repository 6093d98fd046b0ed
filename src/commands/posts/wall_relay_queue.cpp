/*
 * Runs relay work one job at a time. Callers add jobs to a deque guarded by mutex_, and the caller
 * that finds running_ false spawns drain(), which pops a job, awaits run() to its end and stops
 * once the deque is empty. A deletion job carries just an upper row id; the rows themselves stay
 * in the store and are read when the job runs. The object must be owned by a shared_ptr, since the
 * spawned coroutine holds one.
 */
#include "src/commands/posts/wall_relay_queue.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "src/commands/network/relay_lookup.h"
#include "src/db/repositories/post_deletions_repo.h"
#include "src/db/sqlite.h"
#include "src/logging/log.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;

constexpr const char* kLog = "ostrel_lib::commands::posts";

}  // namespace

// `db` may be null: deletion steps then end at once and may_push() lets posts through unmarked.
// `network` is dereferenced without a check in run(), so it must be set.
WallRelayQueue::WallRelayQueue(asio::any_io_executor ex, std::shared_ptr<NetworkState> network,
                               std::shared_ptr<db::Database> db)
    : ex_(std::move(ex)), network_(std::move(network)), db_(std::move(db)) {}

void WallRelayQueue::push(WallPostSubmission post) { enqueue(std::move(post)); }

// The id is not needed, because the step covers the store's pending rows up to the newest one. The
// deletion must therefore be written to the store before this is called.
void WallRelayQueue::remove(std::string /*post_id*/) { enqueue(deletions_now()); }

// Releasing comes before queueing, so that rows sent less than kRelayDeletionResendAfter ago count
// as due again. If the release fails the step is still queued and sends what is due by age.
void WallRelayQueue::resume() {
  if (db_) {
    if (auto released = db::release_relay_deletions(*db_); !released) {
      OSTREL_WARN(kLog, "Failed to release the pending relay deletions: {}", released.error().display());
    }
  }
  enqueue(deletions_now());
}

// An `up_to` of 0 means nothing to send: enqueue() then adds no extra step and run() returns
// early. A missing store and a failed read both end up there.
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
    // The store was read above, before the lock, so a slow read does not hold up other callers.
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= kMaxWallRelayJobs) {
      OSTREL_WARN(kLog, "Wall relay queue is full; a relay step was dropped");
      // `done` runs here with mutex_ held, so it must not call back into this queue: the mutex is
      // not recursive.
      if (auto* batch = std::get_if<Batch>(&job)) batch->done(AppError::network("Wall relay queue is full"));
      return;
    }
    // Each step first sends what earlier steps could not, also one queued
    // behind a running step (a deletion may have been released meanwhile);
    // a deletions step already last in the queue takes them on.
    if (earlier.up_to > 0) {
      auto* last = jobs_.empty() ? nullptr : std::get_if<Deletions>(&jobs_.back());
      if (last) {
        // Bounds are read outside the lock and may arrive out of order; the maximum keeps a
        // waiting bound of 9 from shrinking to 7.
        last->up_to = std::max(last->up_to, earlier.up_to);
      } else {
        jobs_.emplace_back(earlier);
      }
    }
    jobs_.push_back(std::move(job));
    // A live drain() will find the job, since it clears running_ under this same mutex.
    if (running_) return;
    running_ = true;
  }
  // The captured `self` keeps the queue alive until drain() ends, even if its other owners let go
  // meanwhile.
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
        // Cleared under the lock that saw the deque empty. A concurrent enqueue() either adds its
        // job before that check or sees false and spawns a new worker, so no job is left without
        // one.
        running_ = false;
        co_return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Awaited outside the lock, as the coroutine may resume on another thread. The next job is
    // popped after this one has ended, which is what keeps the order.
    co_await run(std::move(job));
  }
}

namespace {

// Moves the larger fields out of `post` but copies post_id, which run() still needs for its log
// line when the push fails.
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

std::vector<db::PendingRelayDeletion> WallRelayQueue::due_deletions(std::int64_t after, std::int64_t up_to) const {
  // Needs a non-null db_, which run() checks first. With the clock at 1000, sent_before is 940: a
  // row handed over at 950 is left for later, one from 930 is due.
  const db::RelayDeletionPage page{.after = after,
                                   .up_to = up_to,
                                   .sent_before = db::unix_now() - kRelayDeletionResendAfter.count(),
                                   .limit = kRelayDeletionPage};
  auto due = db::list_due_relay_deletions(*db_, page);
  if (!due) {
    OSTREL_WARN(kLog, "Failed to read the pending relay deletions: {}", due.error().display());
    return {};
  }
  return std::move(*due);
}

bool WallRelayQueue::may_push(const std::string& post_id) const {
  if (!db_) return true;
  auto marked = db::mark_relay_sent(*db_, post_id);
  if (!marked) {
    OSTREL_WARN(kLog, "Failed to note wall post {} as sent to the relay: {}", post_id, marked.error().display());
    // A post that could not be marked is held back: its later deletion would not be queued for the
    // relay, and the copy there would stay.
    return false;
  }
  return *marked;
}

asio::awaitable<void> WallRelayQueue::send_deletions(const p2p::NetworkHandle& handle, const netstack::PeerId& relay,
                                                     std::int64_t up_to,
                                                     std::vector<db::PendingRelayDeletion> page) {
  while (!page.empty()) {
    for (const auto& due : page) {
      // Noted before it goes, so that an answer arriving at once finds it sent.
      if (auto noted = db::mark_relay_deletion_sent(*db_, due.post_id, db::unix_now()); !noted) {
        OSTREL_WARN(kLog, "Failed to note the relay deletion of {}: {}", due.post_id, noted.error().display());
      }
      auto sent = co_await handle.delete_wall_post_on_relay(relay, due.post_id);
      if (!sent) {
        // It and the rest wait for the next step.
        OSTREL_WARN(kLog, "Failed to auto-delete wall post {} on relay: {}", due.post_id, sent.error().display());
        (void)db::release_relay_deletion(*db_, due.post_id);
        co_return;
      }
    }
    // Continues after the last id handled, which relies on pages sorted by ascending id. With 250
    // rows due, the pages hold 100, 100 and 50, and an empty read ends the loop.
    page = due_deletions(page.back().id, up_to);
  }
}

asio::awaitable<void> WallRelayQueue::run(Job job) {
  // No network, no statistics or no relay: the step is left out silently
  // (a batch is told why); pending deletions stay in the store.
  std::vector<db::PendingRelayDeletion> first;
  auto* deletions = std::get_if<Deletions>(&job);
  if (deletions) {
    if (!db_ || deletions->up_to <= 0) co_return;
    // Read before the relay lookup, so a step with nothing due costs no statistics request.
    first = due_deletions(0, deletions->up_to);
    if (first.empty()) co_return;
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
      // Skipped posts do not count in `pushed`.
      if (!may_push(post.post_id)) continue;
      auto sent = co_await handle->submit_wall_post_to_relay(submission_of(*relay, post));
      if (!sent) {
        // The count is given up on failure: if two posts went and the third fails, `done` gets the
        // error and not 2. Returning here also keeps `done` from being called twice.
        batch->done(sent.error());
        co_return;
      }
      ++pushed;
    }
    batch->done(pushed);
  } else if (auto* post = std::get_if<WallPostSubmission>(&job)) {
    // A post deleted since its push was queued never goes.
    if (!may_push(post->post_id)) co_return;
    auto sent = co_await handle->submit_wall_post_to_relay(submission_of(*relay, *post));
    if (!sent) OSTREL_WARN(kLog, "Failed to auto-sync wall post {} to relay: {}", post->post_id, sent.error().display());
  } else {
    // Job has three alternatives and the other two are handled above, so `deletions` is not null
    // here.
    co_await send_deletions(*handle, *relay, deletions->up_to, std::move(first));
  }
}

}  // namespace ostrel::commands
