// Shared state: the registry of long-lived objects (database, services,
// network state, the deep-link queue) that command handlers ask for by key.
//
// Set-up registers every object once, before the bridge serves the page; from
// then on the registry is only read, from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace ostrel::ipc {

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Registers `object` under each of `keys` (one object may carry two keys,
  // as the network state does). Registering a key twice is a programming
  // fault and throws std::logic_error.
  template <class T>
  void manage(std::shared_ptr<T> object, std::initializer_list<std::string_view> keys) {
    std::vector<std::string_view> list(keys);
    put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)), list);
  }

  // The object registered under `key`, or null when the key is unknown or
  // names an object of another type.
  template <class T>
  std::shared_ptr<T> get(std::string_view key) const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T)), key));
  }

  bool contains(std::string_view key) const;
  // Keys in registration order.
  std::vector<std::string> keys() const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void put(std::type_index type, std::shared_ptr<void> object, const std::vector<std::string_view>& keys);
  std::shared_ptr<void> find(std::type_index type, std::string_view key) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::vector<std::string> order_;
};

}  // namespace ostrel::ipc
