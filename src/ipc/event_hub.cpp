/*
 * Fans each event out to the subscribed sinks under one mutex, so once unsubscribe() has returned
 * its sink is not called again.
 */
#include "src/ipc/event_hub.h"

#include "src/ipc/json_text.h"

#include <algorithm>

namespace ostrel::ipc {

std::uint64_t EventHub::subscribe(Sink sink) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

void EventHub::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [id](const auto& s) { return s.first == id; });
}

std::size_t EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Serialised before locking, so a large payload does not hold up subscribers.
  const std::string text = to_json_text(payload);
  std::lock_guard lock(mutex_);
  for (auto& [id, sink] : sinks_) {
    sink(event, text);
  }
  return sinks_.size();
}

}  // namespace ostrel::ipc
