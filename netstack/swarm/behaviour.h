// A behaviour is one protocol's logic above the swarm: it names the
// protocols it answers, reacts to swarm notifications and acts through the
// swarm (open a stream, dial, spawn a task). It never owns sockets and never
// blocks; its events wait in its own queue until the owner takes them.
//
// The swarm calls every hook on its executor, in the order behaviours were
// added; the owner reads a behaviour's events after the swarm reported
// BehaviourReady for it (or whenever it likes).
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netstack/core/stream.h"
#include "netstack/swarm/swarm_types.h"

namespace netstack {

class Swarm;

class Behaviour {
 public:
  virtual ~Behaviour() = default;

  // Protocols answered on inbound streams, asked afresh for every stream (a
  // behaviour may offer a protocol only at times).
  virtual std::vector<std::string> inbound_protocols() const { return {}; }
  // Whether `protocol` is one of inbound_protocols() now; asked for every
  // proposal of every inbound stream, so behaviours answer it without
  // building their list.
  virtual bool accepts_inbound_protocol(std::string_view protocol) const {
    const auto offered = inbound_protocols();
    return std::find(offered.begin(), offered.end(), protocol) != offered.end();
  }
  // Whether streams of this behaviour keep an idle connection open.
  virtual bool keeps_connection_alive() const { return false; }
  // An inbound stream negotiated to one of inbound_protocols(); the
  // behaviour owns it from here (typically spawning a task on the swarm).
  virtual void on_inbound_stream(const ConnectionInfo&, StreamPtr) {}

  virtual void on_connection_established(const ConnectionInfo&, std::size_t /*established*/) {}
  virtual void on_connection_closed(const ConnectionInfo&, std::size_t /*remaining*/) {}
  virtual void on_dial_failure(const std::optional<PeerId>&, ErrorCode) {}
  virtual void on_new_listen_address(const Multiaddr&) {}
  virtual void on_expired_listen_address(const Multiaddr&) {}
  virtual void on_external_address_confirmed(const Multiaddr&) {}
  // Addresses known for `peer`, asked when the swarm dials it by id.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId&) { return {}; }

  // Whether events wait in this behaviour's queue.
  virtual bool has_events() const { return false; }

  // Set by Swarm::add_behaviour; valid until the swarm is shut down.
  void attach(Swarm* swarm) { swarm_ = swarm; }

 protected:
  Swarm* swarm() const { return swarm_; }
  // Tells the swarm that events were queued (wakes Swarm::next_event).
  void notify();

 private:
  Swarm* swarm_ = nullptr;
};

// A behaviour whose events, of type E, wait in a queue until its owner
// polls them.
template <class E>
class QueuedBehaviour : public Behaviour {
 public:
  // The oldest waiting event, if any.
  std::optional<E> poll() {
    if (events_.empty()) return std::nullopt;
    E e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  bool has_events() const override { return !events_.empty(); }

 protected:
  // Queues `e` and wakes the swarm.
  void emit(E e) {
    events_.push_back(std::move(e));
    notify();
  }

 private:
  std::deque<E> events_;
};

}  // namespace netstack
