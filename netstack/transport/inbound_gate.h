// Bounds inbound handshakes as a whole, across every listener of a swarm:
// at most `max_upgrading` inbound connections negotiating security and
// multiplexing at once. A listener asks for a permit as soon as a connection
// arrives, before any handshake, and closes the connection at once when it
// gets none. The permit counts the connection until it is dropped;
// hold_permit() ties it to the upgraded connection, so closing that
// connection frees its place. How many upgraded inbound connections stay is
// the swarm's decision, once it knows their peers (swarm.h).
// Connections we dial never pass through here.
//
// Threading: one executor (the swarm's); permits may outlive the gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "netstack/core/accept_backoff.h"
#include "netstack/core/muxed_connection.h"

namespace netstack {

class InboundGate {
 public:
  struct Limits {
    std::size_t max_upgrading = 0;  // 0: no bound
  };

  struct Counts {
    std::size_t connections = 0;  // inbound connections holding a permit
    std::size_t upgrading = 0;    // of which still in their upgrade
    std::uint64_t refused = 0;    // connections turned away so far
  };

  class Permit {
   public:
    Permit(Permit&& other) noexcept : counts_(std::move(other.counts_)), upgrading_(other.upgrading_) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    ~Permit() { release(); }
    // The upgrade is over: the connection no longer counts as upgrading.
    void upgraded();

   private:
    friend class InboundGate;
    explicit Permit(std::shared_ptr<Counts> counts);
    void release();
    std::shared_ptr<Counts> counts_;
    bool upgrading_ = true;
  };

  explicit InboundGate(Limits limits) : limits_(limits), counts_(std::make_shared<Counts>()) {}

  // A permit for a connection that just arrived from `from` (for the log
  // line), or nothing when the bound is reached.
  std::optional<Permit> admit(const Multiaddr& from);

  const Limits& limits() const { return limits_; }
  Counts counts() const { return *counts_; }

 private:
  Limits limits_;
  std::shared_ptr<Counts> counts_;
  CountedLogLimit refusals_log_;
};

// The connection, holding `permit` until it is destroyed.
MuxedConnectionPtr hold_permit(MuxedConnectionPtr connection, InboundGate::Permit permit);

}  // namespace netstack
