// The network state: the handle of the running network service, or nothing.
// Registered once at set-up (keys "networkState" and "network"); only its
// content changes.
//
// The handle slot sits behind a readers-writer lock that is held only to
// test, clone, store or take, never across a wait. Starting and stopping
// are serialised by a second, asynchronous lock held across the whole start
// (build, listen) or stop, so two overlapping starts never both build a
// service. It also owns the thread every service it starts runs on.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "src/app/app_error.h"
#include "src/p2p/network_command.h"

namespace ostrel::p2p {
class NetworkThread;
}

namespace ostrel::commands {

class NetworkState {
 public:
  explicit NetworkState(const boost::asio::any_io_executor& ex);
  ~NetworkState();

  // The executor of the network service's own thread, started on first use
  // and kept for every later start.
  boost::asio::any_io_executor network_executor();

  // Signalled once the running service's task has ended, its connections
  // closed; a stop waits for it.
  using ServiceEnd = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // A clone of the stored handle; NetworkNotInitialized "Network not
  // initialized" when none is stored.
  Result<p2p::NetworkHandle> get_network_handle() const;
  bool is_running() const;
  // Stores `handle` and its service's end signal, releasing those stored before.
  void store(p2p::NetworkHandle handle, std::shared_ptr<ServiceEnd> end = nullptr);
  // The stored service's end signal; null when none is stored.
  std::shared_ptr<ServiceEnd> service_end() const;
  // Clears the state if it holds a handle of the same service as `handle`
  // (a service task that ended clears its own handle only).
  bool clear_if(const p2p::NetworkHandle& handle);

  // The end signal of a service that was told to shut down but had not
  // ended when its stop gave up; null when there is none. No new service is
  // built while it lingers.
  std::shared_ptr<ServiceEnd> lingering_end() const;
  void set_lingering_end(std::shared_ptr<ServiceEnd> end);
  // True when no stopped service lingers any more (one that has ended since
  // is forgotten here).
  bool previous_service_ended();

  // Holds the start/stop lock for as long as the guard lives.
  class LifecycleGuard {
   public:
    explicit LifecycleGuard(NetworkState* s) : s_(s) {}
    LifecycleGuard(LifecycleGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    LifecycleGuard(const LifecycleGuard&) = delete;
    LifecycleGuard& operator=(const LifecycleGuard&) = delete;
    ~LifecycleGuard();

   private:
    NetworkState* s_;
  };
  boost::asio::awaitable<LifecycleGuard> lock_lifecycle();

 private:
  mutable std::shared_mutex mutex_;
  std::mutex thread_mutex_;
  std::unique_ptr<p2p::NetworkThread> thread_;
  std::optional<p2p::NetworkHandle> handle_;
  std::shared_ptr<ServiceEnd> end_;
  std::shared_ptr<ServiceEnd> lingering_;
  // One place: sending takes the lock, receiving releases it.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lifecycle_;
};

}  // namespace ostrel::commands
