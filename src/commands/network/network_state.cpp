#include "src/commands/network/network_state.h"

#include <mutex>

#include "netstack/core/asio.h"

namespace ostrel::commands {

Result<p2p::NetworkHandle> NetworkState::get_network_handle() const {
  std::shared_lock lock(mutex_);
  if (!handle_) return AppError::network_not_initialized("Network not initialized");
  return *handle_;
}

bool NetworkState::is_running() const {
  std::shared_lock lock(mutex_);
  return handle_.has_value();
}

void NetworkState::store(p2p::NetworkHandle handle) {
  std::unique_lock lock(mutex_);
  handle_ = std::move(handle);
}

bool NetworkState::clear_if(const p2p::NetworkHandle& handle) {
  std::unique_lock lock(mutex_);
  if (!handle_ || !handle_->same_service(handle)) return false;
  handle_.reset();
  return true;
}

boost::asio::awaitable<NetworkState::LifecycleGuard> NetworkState::lock_lifecycle() {
  co_await lifecycle_.async_send(boost::system::error_code{}, netstack::use_nothrow);
  co_return LifecycleGuard(this);
}

NetworkState::LifecycleGuard::~LifecycleGuard() {
  if (s_) s_->lifecycle_.try_receive([](boost::system::error_code) {});
}

}  // namespace ostrel::commands
