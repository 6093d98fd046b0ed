/*
 * Holds type-erased objects together with the type each was registered as. Registration takes the
 * mutex exclusively, while lookups share it.
 */
#include "src/ipc/app_state.h"

#include <mutex>
#include <stdexcept>

namespace ostrel::ipc {

void AppState::put(std::type_index type, std::shared_ptr<void> object,
                   const std::vector<std::string_view>& keys) {
  std::unique_lock lock(mutex_);
  // Every key is checked before the first is added, so a clash with an existing key throws with
  // the registry unchanged.
  for (auto key : keys) {
    if (entries_.find(key) != entries_.end()) {
      throw std::logic_error("shared state key registered twice: " + std::string(key));
    }
  }
  for (auto key : keys) {
    entries_.emplace(std::string(key), Entry{type, object});
    order_.emplace_back(key);
  }
}

std::shared_ptr<void> AppState::find(std::type_index type, std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  // The types must match exactly, a base class doesn't count; the static cast in get relies on
  // this.
  if (it == entries_.end() || it->second.type != type) {
    return nullptr;
  }
  return it->second.object;
}

bool AppState::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return entries_.find(key) != entries_.end();
}

std::vector<std::string> AppState::keys() const {
  std::shared_lock lock(mutex_);
  return order_;
}

}  // namespace ostrel::ipc
