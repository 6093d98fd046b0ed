// The one queue through which the local user's wall changes reach the relay:
// pushes of new public posts, full wall pushes and deletions run one at a
// time, in the order the commands queued them, so a deletion never overtakes
// the push of its post.
//
// Each job looks for the relay when it runs (the network handle, its
// statistics, the first relay address with a /p2p/ peer id) and is dropped
// silently when there is none. A failed push or deletion logs one WARN line;
// nothing is retried and no result reaches the page. A batch tells its
// caller how it ended instead.
//
// Thread safety: push and remove may be called from any thread. The worker
// runs on the given executor while jobs are waiting.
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

#include "src/commands/network/network_state.h"

namespace ostrel::commands {

// Jobs that may wait; further ones are dropped with a WARN line.
inline constexpr std::size_t kMaxWallRelayJobs = 4096;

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
  WallRelayQueue(boost::asio::any_io_executor ex, std::shared_ptr<NetworkState> network);

  // Queues the push of a new post (without media items).
  void push(WallPostSubmission post);
  // Queues the deletion of a post on the relay.
  void remove(std::string post_id);
  // Queues pushes of many posts as one step; the posts are read when it runs,
  // so they are as every step queued before left them. `done` is called
  // once, from the worker (or at once when the queue is full), with the
  // posts pushed or the first failure (then the rest is not sent).
  void push_batch(WallBatchPosts posts, WallBatchDone done);

  // Jobs queued or running.
  std::size_t pending() const;

 private:
  struct Removal {
    std::string post_id;
  };
  struct Batch {
    WallBatchPosts posts;
    WallBatchDone done;
  };
  using Job = std::variant<WallPostSubmission, Removal, Batch>;

  void enqueue(Job job);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> run(Job job);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<NetworkState> network_;
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
  bool running_ = false;
};

}  // namespace ostrel::commands
