// The Kademlia behaviour: a routing table of peers that speak the
// configured protocol, iterative FIND_NODE lookups (bootstrap and closest
// peers), and answers to inbound requests from the routing table and the
// record store.
//
// Mode: a client (asks, does not answer; the protocol is not offered) until
// the swarm has a confirmed external address, a server while it has one.
// Peers enter the routing table through add_address, or by themselves when
// a connection to them is established and identify reports that they offer
// the protocol (the owner passes identify's report to on_peer_protocols).
// A bootstrap runs every periodic_bootstrap_interval, and also
// automatic_bootstrap_throttle after a new peer entered a table of at most
// k peers.
//
// Records: put_record stores a record here and at the k closest peers to its
// key (a lookup, then PUT_VALUE to each); get_record looks here, then asks
// peers with GET_VALUE until one answers with the record, which is then
// also stored at the closest peer that answered without it. Records kept
// for others go to the closest peers again every replication interval, our
// own every publication interval with a fresh lifetime; a few of these
// rounds run at a time.
//
// Threading: everything runs on the swarm's executor; call it only from
// there. Events wait in the behaviour until poll() takes them.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <variant>

#include "netstack/protocols/kad/closest_peers_iter.h"
#include "netstack/protocols/kad/kad.h"
#include "netstack/protocols/kad/kad_message.h"
#include "netstack/protocols/kad/record_store.h"
#include "netstack/protocols/kad/routing_table.h"
#include "netstack/swarm/behaviour.h"

namespace netstack::kad {

// Inbound streams served at once per connection; more are reset.
inline constexpr std::size_t kMaxInboundStreamsPerConnection = 32;

enum class Mode { client, server };

struct QueryId {
  std::uint64_t value = 0;
  friend auto operator<=>(const QueryId&, const QueryId&) = default;
};

enum class QueryKind { bootstrap, get_closest_peers, get_record, put_record };

// Why records were sent: a put_record, a replication or publication round,
// or caching after a lookup found a record.
enum class RecordOp { put, replicate, publish, cache };

struct QueryStats {
  std::size_t requests = 0;
  std::size_t successes = 0;
  std::size_t failures = 0;
  Clock::duration duration{};
};

// A peer entered the routing table, or a known entry gained an address.
struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = false;
  std::vector<Multiaddr> addresses;
  std::optional<PeerId> old_peer;  // the entry it replaced
};
// A peer offering the protocol, but with no address to put in the table.
struct UnroutablePeer {
  PeerId peer;
};
// A peer waiting for a full bucket: it replaces `disconnected` after the
// pending time-out unless that entry answers meanwhile.
struct PendingRoutablePeer {
  PeerId peer;
  Multiaddr address;
};
// A request served in server mode.
struct InboundRequest {
  PeerId peer;
  MessageType type;
};
struct ModeChanged {
  Mode mode;
};
// One step of a query: a bootstrap reports once per lookup it runs (the
// lookup of our own id, then one per bucket to refresh); `last` marks the
// final report of the query.
struct QueryProgressed {
  QueryId id;
  QueryKind kind;
  Bytes key;                    // the peer id bytes looked up in this step
  std::vector<PeerInfo> peers;  // the closest peers that answered, closest first
  ErrorCode error;              // Error::timeout when the query ran out of time
  std::size_t remaining = 0;    // bootstrap lookups still to run
  bool last = true;
  QueryStats stats;
};

// A get_record ended: the record and the peer it came from (ours: from the
// local store), or Error::not_found.
struct GetRecordDone {
  QueryId id;
  Bytes key;
  std::optional<Record> record;
  std::optional<PeerId> from;
  ErrorCode error;
};
// PUT_VALUE requests for one record ended: the peers that stored it
// (Error::not_stored when none did).
struct PutRecordDone {
  QueryId id;
  RecordOp op = RecordOp::put;
  Bytes key;
  std::vector<PeerId> stored_at;
  ErrorCode error;
};

using Event = std::variant<RoutingUpdated, UnroutablePeer, PendingRoutablePeer, InboundRequest, ModeChanged,
                           QueryProgressed, GetRecordDone, PutRecordDone>;

// Replication and publication rounds running at once; the rest wait.
inline constexpr std::size_t kMaxUpkeepRounds = 8;

class Behaviour final : public netstack::QueuedBehaviour<Event> {
 public:
  Behaviour(const PeerId& local, Config config);
  ~Behaviour() override;

  const Config& config() const { return config_; }
  Mode mode() const { return mode_; }
  const RoutingTable& routing_table() const { return table_; }
  RecordStore& store() { return store_; }

  // Adds an address of a peer that speaks the protocol.
  InsertOutcome add_address(const PeerId& peer, const Multiaddr& address);

  // Looks up our own id, then a random id in each bucket farther than the
  // closest neighbour. Error::no_known_peers with an empty routing table.
  Result<QueryId> bootstrap();

  // The closest peers to `target` (a FIND_NODE lookup of its id).
  QueryId get_closest_peers(const PeerId& target);

  // Stores `key` = `value` here, published by us, then at the closest
  // peers; PutRecordDone follows. store_full or value_too_large at once.
  Result<QueryId> put_record(Bytes key, Bytes value);

  // The record under `key`, from here or from the network; GetRecordDone
  // follows (at once for a record kept here).
  QueryId get_record(Bytes key);

  // What identify learnt about `peer` on a connection: a peer offering the
  // protocol enters the routing table with these addresses (and the
  // connection's, when we dialled it); a peer that stopped offering it is
  // removed.
  void on_peer_protocols(const PeerId& peer, const std::vector<std::string>& protocols,
                         const std::vector<Multiaddr>& listen_addresses);

  // Behaviour hooks.
  std::vector<std::string> inbound_protocols() const override;
  bool accepts_inbound_protocol(std::string_view p) const override;
  void on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) override;
  void on_connection_established(const ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const ConnectionInfo& info, std::size_t remaining) override;
  void on_dial_failure(const std::optional<PeerId>& peer, ErrorCode error) override;
  void on_external_address_confirmed(const Multiaddr& address) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;

 private:
  struct Query {
    QueryId id;
    QueryKind kind;
    Bytes key;
    std::unique_ptr<ClosestPeersIter> iter;
    Clock::time_point started;
    Clock::time_point deadline;
    std::unordered_map<PeerId, std::vector<Multiaddr>> addresses;  // learnt during the query
    QueryStats stats;
    std::vector<PeerId> bootstrap_targets;  // lookups still to run
    bool own_lookup_done = false;
    MessageType request = MessageType::find_node;  // what each peer is asked
    RecordOp op = RecordOp::put;                    // put_record: why
    std::optional<Record> record;                   // put: to store; get: found
    std::optional<PeerId> found_at;
    std::vector<PeerId> without_record;  // get: peers that answered without it
  };
  struct PendingRequest {
    QueryId query;
    PeerId peer;
    bool put = false;  // a PUT_VALUE of a put round, not a lookup request
  };
  // PUT_VALUE requests of one record under way.
  struct PutRound {
    RecordOp op = RecordOp::put;
    Record record;
    std::size_t pending = 0;
    std::vector<PeerId> stored_at;
  };

  void start_timer();
  awaitable<void> timer_loop();
  void on_tick(Clock::time_point now);
  Clock::time_point next_wakeup() const;
  void wake_timer();

  QueryId start_query(Query q, Bytes key, const Key& target);
  void begin_lookup(Query& q, Bytes key, const Key& target);
  void drive(QueryId id);
  void drive_one(QueryId id);
  void finish_step(Query& q, ErrorCode error);
  void finish_get(Query& q, ErrorCode error);
  void finish_put_lookup(Query& q, ErrorCode error);
  // Starts `request` on a connection to its peer, dialling it first when
  // there is none.
  void send(const PendingRequest& request);
  void start_request(ConnectionId connection, const PendingRequest& request);
  awaitable<void> run_request(ConnectionId connection, QueryId id, PeerId peer, MessageType type, Bytes key);

  QueryId start_put(Record record, RecordOp op);
  void start_put_round(QueryId id, RecordOp op, Record record, const std::vector<PeerId>& peers);
  awaitable<void> run_put(ConnectionId connection, QueryId id, PeerId peer);
  void on_put_done(QueryId id, const PeerId& peer, bool stored);
  void queue_upkeep(Clock::time_point now, bool replicate, bool publish);
  void pump_upkeep();
  awaitable<Result<Message>> exchange(ConnectionId connection, Message request, StreamPtr& stream);
  // One request and its answer on a stream of its own, within the request time-out.
  awaitable<Result<Message>> ask(ConnectionId connection, Message request);
  void on_request_done(QueryId id, const PeerId& peer, Result<Message> result, std::optional<Multiaddr> address);

  awaitable<void> serve(ConnectionInfo info, StreamPtr stream);
  std::optional<Message> answer(const ConnectionInfo& info, const Message& request);
  std::vector<PeerInfo> closest_peer_infos(const Key& target, const PeerId& requester) const;

  void note_table_insert(const PeerId& peer, const Multiaddr& address, InsertResult result);
  void update_mode();

  PeerId local_;
  Config config_;
  RoutingTable table_;
  RecordStore store_;
  Mode mode_ = Mode::client;
  std::map<QueryId, Query> queries_;
  std::uint64_t next_query_ = 1;
  std::unordered_map<PeerId, std::vector<PendingRequest>> awaiting_connection_;
  std::unordered_map<PeerId, std::vector<ConnectionInfo>> connections_;
  std::map<ConnectionId, std::size_t> inbound_streams_;
  std::optional<QueryId> bootstrap_query_;
  Clock::time_point next_periodic_bootstrap_{};
  std::optional<Clock::time_point> automatic_bootstrap_at_;
  std::map<QueryId, PutRound> puts_;
  std::deque<std::pair<Bytes, RecordOp>> upkeep_queue_;  // records waiting for their round
  std::set<QueryId> upkeep_ids_;  // rounds running
  bool pumping_ = false;
  Clock::time_point next_replication_{};
  Clock::time_point next_publication_{};
  std::deque<QueryId> to_drive_;
  bool driving_ = false;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool timer_started_ = false;
};

}  // namespace netstack::kad
