// Events to the page: the backend emits a named event with a JSON payload and
// every connected page receives it ("ostrel:network", "deep_link_contact").
// Each transport subscribes one sink per page.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::ipc {

class EventHub {
 public:
  // Receives the event name and the payload already written as JSON text.
  // Called on the emitting thread; a sink must not block and must not call
  // back into the hub.
  using Sink = std::function<void(std::string_view event, const std::string& payload)>;

  std::uint64_t subscribe(Sink sink);
  void unsubscribe(std::uint64_t id);

  // Writes the payload once and hands it to every sink. Returns how many
  // sinks received it (zero when no page is connected).
  std::size_t emit(std::string_view event, const nlohmann::ordered_json& payload);

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, Sink>> sinks_;
};

}  // namespace ostrel::ipc
