// The one queue through which the local user's wall changes reach the relay:
// pushes of new public posts, full wall pushes and deletions run one at a
// time, in the order the commands queued them, so a deletion never overtakes
// the push of its post.
//
// Each job looks for the relay when it runs (the network handle, its
// statistics, the first relay address with a /p2p/ peer id). A push without
// one is dropped silently; a failed push logs one WARN line and is not
// retried; a batch tells its caller how it ended instead.
//
// A post goes only while it is an own public post that stands, and is noted
// as sent then: only such posts queue a relay deletion. Deletions are kept in
// the store (written with the deletion itself) until a relay settles them. A
// deletion step sends, page by page, every pending one that was not handed to
// the network within kRelayDeletionResendAfter (a refusal by the relay makes
// it due at once); without a relay they simply wait. Such a step runs where
// remove() queues it, first in every run of the queue, and on resume(), which
// the network's start and a relay connection call.
//
// Thread safety: every member may be called from any thread. The worker runs
// on the given executor while jobs are waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "src/commands/network/network_state.h"
#include "src/db/connection.h"
#include "src/db/repositories/post_deletions_repo.h"

namespace ostrel::commands {

// Jobs that may wait; further ones are dropped with a WARN line.
inline constexpr std::size_t kMaxWallRelayJobs = 4096;
// A pending deletion handed to the network and not answered since is sent
// again by a later step once this long has passed (sooner after resume()).
inline constexpr std::chrono::seconds kRelayDeletionResendAfter{60};
// Pending deletions one read of the store takes.
inline constexpr std::int64_t kRelayDeletionPage = 100;

// One own post as handed to the relay, with the post's stored signature.
struct WallPostSubmission {
  std::string post_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::string visibility;
  std::int64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::vector<std::uint8_t> signature;
  std::vector<records::WallPostMediaItem> media_items = {};
};

// How a batch ended: the posts the relay took, or why it stopped at one.
using WallBatchDone = std::function<void(Result<std::uint32_t>)>;
// The posts of a batch, read when its turn comes.
using WallBatchPosts = std::function<Result<std::vector<WallPostSubmission>>()>;

class WallRelayQueue : public std::enable_shared_from_this<WallRelayQueue> {
 public:
  // `db` holds the pending deletions.
  WallRelayQueue(boost::asio::any_io_executor ex, std::shared_ptr<NetworkState> network,
                 std::shared_ptr<db::Database> db);

  // Queues the push of a new post (without media items).
  void push(WallPostSubmission post);
  // Queues the sending of the deletions pending in the store, the post's
  // among them (the deletion of a local post queued it there).
  void remove(std::string post_id);
  // Sends every pending deletion again, in a step of its own: the network has
  // started or a relay is connected.
  void resume();
  // Queues pushes of many posts as one step; the posts are read when it runs,
  // so they are as every step queued before left them. `done` is called
  // once, from the worker (or at once when the queue is full), with the
  // posts pushed or the first failure (then the rest is not sent).
  void push_batch(WallBatchPosts posts, WallBatchDone done);

  // Jobs queued or running.
  std::size_t pending() const;

 private:
  // The pending deletions made before this step was queued (ids up to `up_to`).
  struct Deletions {
    std::int64_t up_to = 0;
  };
  struct Batch {
    WallBatchPosts posts;
    WallBatchDone done;
  };
  using Job = std::variant<WallPostSubmission, Deletions, Batch>;

  void enqueue(Job job);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> run(Job job);
  boost::asio::awaitable<void> send_deletions(const p2p::NetworkHandle& handle, const netstack::PeerId& relay,
                                              std::int64_t up_to, std::vector<db::PendingRelayDeletion> page);
  // The due pending deletions after id `after` (up to `up_to`), one page;
  // none when the store could not be read (logged).
  std::vector<db::PendingRelayDeletion> due_deletions(std::int64_t after, std::int64_t up_to) const;
  // Whether the post may go to the relay, noted as sent when it may.
  bool may_push(const std::string& post_id) const;
  // A step for the deletions pending now.
  Deletions deletions_now() const;

  boost::asio::any_io_executor ex_;
  std::shared_ptr<NetworkState> network_;
  std::shared_ptr<db::Database> db_;
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
  bool running_ = false;
};

}  // namespace ostrel::commands
