/*
 * Tracks the current network service in a handle and end signal guarded by `mutex_`, each method
 * locking for its own duration only. Longer sequences, such as checking for a lingering service
 * before building another, rely on the guard from `lock_lifecycle`, a channel with one place that
 * acts as a lock a coroutine can wait for. The service thread is created lazily under its own
 * mutex.
 */
#include "src/commands/network/network_state.h"

#include <mutex>

#include "netstack/core/asio.h"
#include "src/p2p/network_thread.h"

namespace ostrel::commands {

NetworkState::NetworkState(const boost::asio::any_io_executor& ex) : lifecycle_(ex, 1) {}

// Defined here, where NetworkThread is a complete type: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
NetworkState::~NetworkState() = default;

boost::asio::any_io_executor NetworkState::network_executor() {
  std::lock_guard lock(thread_mutex_);
  if (!thread_) thread_ = std::make_unique<p2p::NetworkThread>();
  return thread_->executor();
}

Result<p2p::NetworkHandle> NetworkState::get_network_handle() const {
  std::shared_lock lock(mutex_);
  if (!handle_) return AppError::network_not_initialized("Network not initialized");
  return *handle_;
}

bool NetworkState::is_running() const {
  std::shared_lock lock(mutex_);
  return handle_.has_value();
}

void NetworkState::store(p2p::NetworkHandle handle, std::shared_ptr<ServiceEnd> end) {
  std::unique_lock lock(mutex_);
  handle_ = std::move(handle);
  end_ = std::move(end);
}

std::shared_ptr<NetworkState::ServiceEnd> NetworkState::service_end() const {
  std::shared_lock lock(mutex_);
  return end_;
}

bool NetworkState::clear_if(const p2p::NetworkHandle& handle) {
  std::unique_lock lock(mutex_);
  // A service that ends after a newer one was stored fails this comparison, so the newer handle
  // stays.
  if (!handle_ || !handle_->same_service(handle)) return false;
  handle_.reset();
  end_.reset();
  return true;
}

std::shared_ptr<NetworkState::ServiceEnd> NetworkState::lingering_end() const {
  std::shared_lock lock(mutex_);
  return lingering_;
}

void NetworkState::set_lingering_end(std::shared_ptr<ServiceEnd> end) {
  std::unique_lock lock(mutex_);
  lingering_ = std::move(end);
}

bool NetworkState::previous_service_ended() {
  std::unique_lock lock(mutex_);
  if (!lingering_) return true;
  // Receiving consumes the signal, so the slot is cleared right after; asking the same channel
  // again could report an ended service as still lingering.
  if (!lingering_->try_receive([](boost::system::error_code) {})) return false;
  lingering_.reset();
  return true;
}

boost::asio::awaitable<NetworkState::LifecycleGuard> NetworkState::lock_lifecycle() {
  // Free: taken at once. A send that would complete at once still hands its
  // completion to the executor, a turn (and often a thread) later.
  if (!lifecycle_.try_send(boost::system::error_code{})) {
    co_await lifecycle_.async_send(boost::system::error_code{}, netstack::use_nothrow);
  }
  co_return LifecycleGuard(this);
}

NetworkState::LifecycleGuard::~LifecycleGuard() {
  // A moved-from guard holds null, so the place is given back only once.
  if (s_) s_->lifecycle_.try_receive([](boost::system::error_code) {});
}

}  // namespace ostrel::commands
