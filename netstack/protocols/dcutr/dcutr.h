// Direct connection upgrade through relay (hole punching): only its on/off
// switch. Hole punching itself is not built, so the switch stays off: the
// behaviour offers no protocol (never "/libp2p/dcutr"), ignores every swarm
// notice, opens nothing and reports no event. Asking for it switched on is
// refused, so nothing can believe it runs.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "netstack/core/error.h"
#include "netstack/swarm/behaviour.h"

namespace netstack::dcutr {

inline constexpr std::string_view kProtocolId = "/libp2p/dcutr";

struct Config {
  bool enabled = false;
};

// The outcome of one hole punching attempt (never produced while off).
struct Event {
  PeerId remote;
  Result<ConnectionId> result;
};

class Behaviour final : public netstack::Behaviour {
 public:
  // Error::unsupported_protocol when `config.enabled` asks for hole punching.
  static Result<std::unique_ptr<Behaviour>> create(Config config = {});

  bool enabled() const { return false; }
  std::vector<std::string> inbound_protocols() const override { return {}; }
  bool has_events() const override { return false; }
  std::optional<Event> poll() { return std::nullopt; }

 private:
  Behaviour() = default;
};

}  // namespace netstack::dcutr
