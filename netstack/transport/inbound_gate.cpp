/*
 * Counts inbound connections through permits that share one Counts block. admit() hands out a
 * Permit, which adds itself to the counters when built and takes itself off again when dropped.
 * hold_permit() wraps the upgraded connection together with its permit, so both end at the same
 * time. The gate and the permits own the block jointly, and the counters are plain integers, so
 * all of this has to run on one executor.
 */
#include "netstack/transport/inbound_gate.h"

#include "netstack/core/log.h"

namespace netstack {
namespace {

// Passes everything through to the connection it wraps.
class PermittedConnection final : public MuxedConnection {
 public:
  // close() is merely forwarded, so the place is freed when this object is destroyed. permit_ is
  // declared last and therefore goes first, just before the inner connection.
  PermittedConnection(MuxedConnectionPtr inner, InboundGate::Permit permit)
      : inner_(std::move(inner)), permit_(std::move(permit)) {}

  const PeerId& local_peer() const override { return inner_->local_peer(); }
  const PeerId& remote_peer() const override { return inner_->remote_peer(); }
  const PublicKey& remote_public_key() const override { return inner_->remote_public_key(); }
  const Multiaddr& local_address() const override { return inner_->local_address(); }
  const Multiaddr& remote_address() const override { return inner_->remote_address(); }
  Role role() const override { return inner_->role(); }
  awaitable<Result<StreamPtr>> open_stream() override { return inner_->open_stream(); }
  awaitable<Result<StreamPtr>> accept_stream() override { return inner_->accept_stream(); }
  awaitable<void> close() override { return inner_->close(); }
  bool is_closed() const override { return inner_->is_closed(); }
  std::string close_detail() const override { return inner_->close_detail(); }
  std::size_t stream_count() const override { return inner_->stream_count(); }
  Executor get_executor() const override { return inner_->get_executor(); }

 private:
  MuxedConnectionPtr inner_;
  InboundGate::Permit permit_;
};

}  // namespace

InboundGate::Permit::Permit(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {
  ++counts_->connections;
  ++counts_->upgrading;
}

// Gives up the permit held so far before taking the other one. The source is left with a null
// counts_, so its destructor counts nothing down.
InboundGate::Permit& InboundGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    upgrading_ = other.upgrading_;
  }
  return *this;
}

void InboundGate::Permit::release() {
  if (!counts_) return;
  // Takes the connection off `upgrading` too if its upgrade never finished, so a failed handshake
  // does not use up the bound for good.
  upgraded();
  --counts_->connections;
  counts_.reset();
}

void InboundGate::Permit::upgraded() {
  // Repeated calls and calls on a moved-from permit do nothing, which keeps the unsigned counter
  // from wrapping below zero.
  if (!counts_ || !upgrading_) return;
  upgrading_ = false;
  --counts_->upgrading;
}

std::optional<InboundGate::Permit> InboundGate::admit(const Multiaddr& from) {
  // With max_upgrading = 2, a third arrival is refused while two are upgrading, and admitted once
  // either calls upgraded() or is dropped.
  if (limits_.max_upgrading == 0 || counts_->upgrading < limits_.max_upgrading) return Permit(counts_);
  ++counts_->refused;
  if (auto n = refusals_log_.count()) {
    NETSTACK_WARN("netstack::swarm",
                  "refused an inbound connection from {}: {} inbound connections, {} upgrading (at most {}); "
                  "{} refused since the last line",
                  from.to_string(), counts_->connections, counts_->upgrading, limits_.max_upgrading, *n);
  }
  return std::nullopt;
}

// The wrapper does not call upgraded(); a caller that wants the handshake place back must do so
// before handing the permit over.
MuxedConnectionPtr hold_permit(MuxedConnectionPtr connection, InboundGate::Permit permit) {
  return std::make_unique<PermittedConnection>(std::move(connection), std::move(permit));
}

}  // namespace netstack
