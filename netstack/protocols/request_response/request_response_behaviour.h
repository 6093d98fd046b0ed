// The request-response behaviour for one protocol: sends requests (dialling
// the peer by id when it is not connected), hands inbound requests to the
// owner with a channel to answer on, and reports every outcome as an Event.
//
// Threading: everything runs on the swarm's executor; call it only from
// there. Events wait in the behaviour until poll() takes them.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "netstack/core/stream.h"
#include "netstack/protocols/request_response/request_response.h"
#include "netstack/swarm/behaviour.h"

namespace netstack::request_response {

class Behaviour final : public netstack::QueuedBehaviour<Event> {
 public:
  explicit Behaviour(Config config);
  ~Behaviour() override;

  const Config& config() const { return config_; }

  // Sends `request` to `peer`. Without a connection the swarm dials the peer
  // by id; when that fails the request ends in OutboundFailure with
  // Error::dial_failure. Every request ends in exactly one
  // ResponseReceived or OutboundFailure.
  RequestId send_request(const PeerId& peer, Bytes request);

  // Opens and negotiates a stream to a connected `peer` ahead of a request
  // that is about to come, so that the request leaves without waiting for
  // the negotiation. The next request to the peer takes it; unclaimed, it is
  // reset after half the request time-out. Does nothing without a
  // connection, while one is prepared already, or when no stream is free.
  void prepare_stream(const PeerId& peer);

  // Answers an inbound request. Error::connection_closed (and the response
  // is dropped) when the channel is no longer open: already answered, timed
  // out, or its connection is gone.
  Result<void> send_response(ResponseChannel channel, Bytes response);

  // Refuses an inbound request without answering: the stream is reset and
  // InboundFailure reports `reason`.
  void refuse(ResponseChannel channel, ErrorCode reason);

  // The budget inbound requests take their bytes from.
  const InboundBudget& inbound_budget() const { return *config_.inbound_budget; }

  // Behaviour hooks.
  std::vector<std::string> inbound_protocols() const override { return {config_.protocol}; }
  bool accepts_inbound_protocol(std::string_view p) const override { return p == config_.protocol; }
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) override;
  void on_connection_established(const ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const ConnectionInfo& info, std::size_t remaining) override;
  void on_dial_failure(const std::optional<PeerId>& peer, ErrorCode error) override;

 private:
  struct Outbound {
    RequestId id;
    PeerId peer;
    Bytes request;
  };
  // A stream opened ahead of its request; a request claims it by moving in.
  struct Prepared {
    explicit Prepared(const Executor& ex) : claimed(ex) {}
    std::optional<Outbound> request;
    asio::steady_timer claimed;  // cancelled when a request moves in or the connection goes
  };
  // What an exchange needs of its connection (a copy of the whole
  // ConnectionInfo costs several allocations per request).
  struct Link {
    ConnectionId id;
    PeerId peer;
  };
  static Link link_of(const ConnectionInfo& info) { return Link{info.id, info.peer}; }

  struct Connection {
    Link info;
    // Each direction has its own streams: the peer's requests never take
    // the streams our own requests (or our answers to them) need.
    std::size_t outbound = 0;      // streams of our requests open on it
    std::size_t inbound = 0;       // streams of the peer's requests open on it
    // Requests waiting for a free stream. A list: an empty deque already
    // holds more than half a KiB, on every connection and protocol.
    std::list<Outbound> waiting;
    std::shared_ptr<Prepared> prepared;  // unclaimed; counted in `outbound`
  };

  // The entry of an open connection, made on first need; nullptr once the
  // connection is gone.
  Connection* entry(ConnectionId id);
  // Forgets an entry with nothing open or waiting on it.
  void drop_if_unused(std::map<ConnectionId, Connection>::iterator it);
  void start_or_queue(Connection& conn, Outbound request);
  // Hands the first waiting request to an unclaimed prepared stream.
  void claim_prepared(Connection& conn);
  void outbound_done(ConnectionId id);
  void inbound_done(ConnectionId id);
  // Spawned with the request's deadline.
  awaitable<void> run_outbound(Link info, Outbound request);
  // Reports how an outbound request ended and lets the next one start.
  void finish_outbound(const Link& info, Outbound& request, StreamPtr stream, Result<Bytes> result);
  awaitable<void> run_prepared(Link info, std::shared_ptr<Prepared> prepared);
  awaitable<Result<Bytes>> attempt_outbound(ConnectionId id, BytesView request, StreamPtr& stream);
  // Spawned with the request's deadline.
  awaitable<void> run_inbound(Link info, StreamPtr stream, RequestId id, BudgetHold hold);
  awaitable<Result<void>> serve_inbound(const Link& info, Stream& stream, RequestId id,
                                        std::shared_ptr<detail::InboundSlot> slot, BudgetHold& hold);

  Config config_;
  std::map<ConnectionId, Connection> connections_;
  std::unordered_map<PeerId, std::vector<Outbound>> awaiting_dial_;
  std::map<RequestId, std::shared_ptr<detail::InboundSlot>> inbound_;
  std::uint64_t next_id_ = 1;
};

}  // namespace netstack::request_response
