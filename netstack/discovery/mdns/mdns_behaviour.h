// mDNS discovery on IPv4: one UDP socket per multicast-capable interface,
// bound to port 5353 and joined to 224.0.0.251 on that interface. Each
// socket asks for the service when its interface comes up, again after
// kFirstQueryGap, then at doubling gaps until they reach query_interval; it
// answers every query for the service (its own too) with our listen
// addresses, and reads the answers of other peers. The interface list is
// re-read every kInterfacePollInterval, so sockets follow interfaces that
// come and go. Discovered (peer, address) pairs expire after the
// time-to-live their announcer gave them.
//
// Threading: the sockets and timers run on the executor given to create();
// that must be the swarm's executor, and the behaviour is called only from
// there. Events wait until poll() takes them.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "netstack/core/asio.h"
#include "netstack/core/error.h"
#include "netstack/discovery/mdns/mdns.h"
#include "netstack/swarm/behaviour.h"

namespace netstack::mdns {

inline constexpr std::chrono::seconds kInterfacePollInterval{5};
inline constexpr std::chrono::milliseconds kFirstQueryGap{500};

// Pairs seen for the first time (or again after they expired).
struct Discovered {
  std::vector<PeerAddress> peers;
};
// Pairs not refreshed within their time-to-live.
struct Expired {
  std::vector<PeerAddress> peers;
};
using Event = std::variant<Discovered, Expired>;

class Behaviour final : public netstack::Behaviour {
 public:
  // Fails when the system gives no multicast socket on port 5353 or no
  // routing socket to list interfaces with; the error says which step failed.
  static Result<std::unique_ptr<Behaviour>> create(Executor ex, const PeerId& local, Config config = {});
  ~Behaviour() override;

  // Opens the sockets and starts the timers; once only, and create() already
  // did unless Config::start_at_once is false.
  void start();
  // Closes the sockets and stops the timers; start() after it does nothing.
  void close();

  std::optional<Event> poll();
  // Every pair currently known.
  std::vector<PeerAddress> discovered() const;

  void on_new_listen_address(const Multiaddr& address) override;
  void on_expired_listen_address(const Multiaddr& address) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;
  bool has_events() const override;

  struct State;

 private:
  explicit Behaviour(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace netstack::mdns
