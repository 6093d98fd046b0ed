/*
 * Runs the Kademlia node on top of the swarm: it keeps the routing table, drives lookups, stores
 * and refreshes records, and answers other peers. A query goes from start_query() through drive()
 * and send() to a request coroutine, whose result returns through on_request_done() and drives the
 * query again until finish_step() ends it. A put first looks up the closest peers, then continues
 * as a put round under the same id. Coroutines hold ids and find their query or round again
 * afterwards, so a result for one that has ended is dropped. One timer loop handles whatever
 * depends on time.
 */
#include "netstack/protocols/kad/kad_behaviour.h"

#include <algorithm>

#include "netstack/core/deadline.h"
#include "netstack/core/log.h"
#include "netstack/swarm/swarm.h"

namespace netstack::kad {
namespace {

constexpr const char* kLog = "netstack::kad";

// How often the timer looks at the mode even when nothing else is due.
constexpr auto kIdleWakeup = std::chrono::seconds(30);

// Moves transport errors into this module's category, so that on_request_done() can recognise an
// unsupported protocol by comparing codes. An error without a counterpart, or one that already
// belongs here, passes through unchanged.
ErrorCode to_kad_error(ErrorCode ec) {
  if (ec == netstack::Error::timeout) return Error::timeout;
  if (ec == netstack::Error::unsupported_protocol) return Error::unsupported_protocol;
  if (ec == netstack::Error::connection_closed) return Error::connection_closed;
  if (ec == netstack::Error::limit_exceeded) return Error::message_too_large;
  if (ec == netstack::Error::malformed) return Error::malformed_message;
  return ec;
}

// Adds the addresses not yet present, keeping their order. At the limit of 16 the front one is
// dropped for each new one; a duplicate is skipped and does not move to the back.
void merge(std::vector<Multiaddr>& into, const std::vector<Multiaddr>& from) {
  for (const auto& a : from) {
    if (std::find(into.begin(), into.end(), a) != into.end()) continue;
    if (into.size() >= kMaxAddressesPerPeer) into.erase(into.begin());
    into.push_back(a);
  }
}

// The key a lookup for `peer` asks for: its id's bytes.
Bytes peer_key_bytes(const PeerId& peer) { return Bytes(peer.bytes().begin(), peer.bytes().end()); }

}  // namespace

// The table and the store read config_, because the parameter has been moved from by then. Members
// initialise in declaration order, so config_ has to be declared before both.
Behaviour::Behaviour(const PeerId& local, Config config)
    : local_(local),
      config_(std::move(config)),
      table_(local, config_.replication_factor, config_.pending_timeout),
      store_(config_.store) {}

Behaviour::~Behaviour() = default;

// ---- Timer ----

void Behaviour::start_timer() {
  // Called from many entry points, since there may be no swarm yet at the first of them. In that
  // case the flag stays unset and a later call tries again.
  if (timer_started_ || swarm() == nullptr) return;
  timer_started_ = true;
  timer_ = std::make_unique<boost::asio::steady_timer>(swarm()->get_executor());
  const auto now = Clock::now();
  next_periodic_bootstrap_ = now + config_.periodic_bootstrap_interval;
  next_replication_ = now + config_.record_replication_interval;
  next_publication_ = now + config_.record_publication_interval;
  swarm()->spawn(timer_loop(), "kad timer");
}

// Ends the current wait early so that the loop computes its wake-up time anew. Without this, a
// deadline added during a long wait would be noticed only when the old wait ran out.
void Behaviour::wake_timer() {
  if (timer_) timer_->cancel();
}

// The earliest of all the times something falls due, and at most 30 seconds ahead. A bootstrap
// scheduled 500 ms from now, for example, shortens the wait to that. A time already past makes the
// timer fire at once.
Clock::time_point Behaviour::next_wakeup() const {
  Clock::time_point next = std::min({Clock::now() + kIdleWakeup, next_periodic_bootstrap_, next_replication_,
                                     next_publication_});
  if (automatic_bootstrap_at_) next = std::min(next, *automatic_bootstrap_at_);
  if (auto p = table_.next_pending_deadline()) next = std::min(next, *p);
  for (const auto& [id, q] : queries_) next = std::min(next, q.deadline);
  return next;
}

awaitable<void> Behaviour::timer_loop() {
  for (;;) {
    timer_->expires_at(next_wakeup());
    // The result of the wait is not looked at: a timer that ran out and one cancelled by
    // wake_timer() both lead to a tick. Only the coroutine's own cancellation state tells a
    // shutdown from a wake-up.
    co_await timer_->async_wait(use_nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;  // the swarm is shutting down
    on_tick(Clock::now());
  }
}

// Each job below checks its own due time, so a tick that comes early does no harm.
void Behaviour::on_tick(Clock::time_point now) {
  update_mode();
  for (auto& applied : table_.apply_pending(now)) {
    emit(RoutingUpdated{applied.inserted.peer, true, applied.inserted.addresses,
                        applied.evicted ? std::optional<PeerId>(applied.evicted->peer) : std::nullopt});
  }
  // The ids are collected first because finish_step() can erase from queries_, which would break a
  // loop running over the map.
  std::vector<QueryId> expired;
  for (const auto& [id, q] : queries_) {
    if (q.deadline <= now) expired.push_back(id);
  }
  for (auto id : expired) {
    auto it = queries_.find(id);
    if (it == queries_.end()) continue;
    // The iterator is ended before the query is, so that its result no longer changes. The error
    // also makes a bootstrap stop here instead of going on to its next target.
    it->second.iter->finish();
    finish_step(it->second, Error::timeout);
  }
  // Both flags are read and both schedules moved on before the call, so a throttled and a periodic
  // bootstrap falling due together start one query. If one is already running or the table is
  // empty, this turn is skipped.
  const bool due_automatic = automatic_bootstrap_at_ && *automatic_bootstrap_at_ <= now;
  const bool due_periodic = now >= next_periodic_bootstrap_;
  if (due_automatic) automatic_bootstrap_at_.reset();
  if (due_periodic) next_periodic_bootstrap_ = now + config_.periodic_bootstrap_interval;
  if ((due_automatic || due_periodic) && !bootstrap_query_ && table_.size() > 0) (void)bootstrap();
  store_.remove_expired(now);
  const bool replicate = now >= next_replication_;
  const bool publish = now >= next_publication_;
  if (replicate) next_replication_ = now + config_.record_replication_interval;
  if (publish) next_publication_ = now + config_.record_publication_interval;
  if (replicate || publish) queue_upkeep(now, replicate, publish);
}

// The node is a server while the swarm knows at least one external address, and a client
// otherwise. The event goes out only on a change, so calling this on every tick is cheap.
void Behaviour::update_mode() {
  const bool external = swarm() != nullptr && !swarm()->external_addresses().empty();
  const Mode mode = external ? Mode::server : Mode::client;
  if (mode == mode_) return;
  mode_ = mode;
  NETSTACK_INFO(kLog, "mode now {}", mode == Mode::server ? "server" : "client");
  emit(ModeChanged{mode});
}

// ---- Routing table ----

void Behaviour::note_table_insert(const PeerId& peer, const Multiaddr& address, InsertResult result) {
  switch (result.outcome) {
    case InsertOutcome::inserted:
      emit(RoutingUpdated{peer, true, table_.find(peer)->node.addresses, std::nullopt});
      // While the table holds no more than one bucket's worth of peers, an insert schedules a
      // bootstrap. Each further insert pushes the time back: inserts at 0 ms and 300 ms lead to
      // one bootstrap at 800 ms, not two.
      if (table_.size() <= config_.replication_factor) {
        automatic_bootstrap_at_ = Clock::now() + config_.automatic_bootstrap_throttle;
        wake_timer();
      }
      break;
    case InsertOutcome::updated:
      break;
    case InsertOutcome::pending:
      emit(PendingRoutablePeer{peer, address});
      // See whether the entry it would replace is still there.
      if (result.disconnected && swarm() != nullptr) (void)swarm()->dial(*result.disconnected);
      // The new pending deadline may come before the time the timer is set to.
      wake_timer();
      break;
    case InsertOutcome::full:
    case InsertOutcome::local:
      break;
  }
}

InsertOutcome Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
  start_timer();
  // The peer id suffix is cut off so that the same address with and without it is not kept twice.
  const Multiaddr addr = address.without_peer_id();
  const auto* before = table_.find(peer);
  // Counted before the insert, because the entry that `before` points to may change with it. A
  // different count afterwards is what triggers the event for a known peer.
  const std::size_t known = before ? before->node.addresses.size() : 0;
  const bool connected = connections_.count(peer) != 0;
  auto result =
      table_.add_address(peer, addr, connected ? NodeStatus::connected : NodeStatus::disconnected, Clock::now());
  if (result.outcome == InsertOutcome::updated) {
    const auto* entry = table_.find(peer);
    if (entry && entry->node.addresses.size() != known) {
      emit(RoutingUpdated{peer, false, entry->node.addresses, std::nullopt});
    }
  }
  note_table_insert(peer, addr, result);
  return result.outcome;
}

void Behaviour::on_peer_protocols(const PeerId& peer, const std::vector<std::string>& protocols,
                                  const std::vector<Multiaddr>& listen_addresses) {
  start_timer();
  const bool speaks = std::find(protocols.begin(), protocols.end(), config_.protocol) != protocols.end();
  if (!speaks) {
    // The peer has told us it does not speak our protocol, so keeping it would only waste requests
    // in later lookups.
    if (table_.find(peer) != nullptr) table_.remove(peer);
    return;
  }
  std::vector<Multiaddr> addresses;
  if (auto it = connections_.find(peer); it != connections_.end()) {
    for (const auto& c : it->second) {
      // Only connections we dialled give an address that is known to work for dialling. On an
      // inbound one the remote address usually carries a temporary source port.
      if (c.role == Role::dialer) merge(addresses, {c.remote_address});
    }
  }
  for (const auto& a : listen_addresses) merge(addresses, {a.without_peer_id()});
  if (addresses.empty()) {
    // A peer already in the table has addresses there, so it is reported as unroutable only when
    // it is unknown.
    if (table_.find(peer) == nullptr) emit(UnroutablePeer{peer});
    return;
  }
  for (const auto& a : addresses) add_address(peer, a);
}

// Joins what the table knows with what running queries have learned. Peers named in an answer are
// often not in the table, and send() could not dial them without the second source.
std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  std::vector<Multiaddr> out;
  if (const auto* e = table_.find(peer)) out = e->node.addresses;
  for (const auto& [id, q] : queries_) {
    if (auto it = q.addresses.find(peer); it != q.addresses.end()) merge(out, it->second);
  }
  return out;
}

// ---- Connections ----

void Behaviour::on_connection_established(const ConnectionInfo& info, std::size_t) {
  start_timer();
  connections_[info.peer].push_back(info);
  table_.set_status(info.peer, NodeStatus::connected);
  auto it = awaiting_connection_.find(info.peer);
  if (it == awaiting_connection_.end()) return;
  // The list is taken out of the map before the requests start, so that anything queued from here
  // on begins a fresh list.
  auto waiting = std::move(it->second);
  awaiting_connection_.erase(it);
  for (const auto& w : waiting) start_request(info.id, w);
}

void Behaviour::on_connection_closed(const ConnectionInfo& info, std::size_t remaining) {
  auto it = connections_.find(info.peer);
  if (it != connections_.end()) {
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const ConnectionInfo& c) { return c.id == info.id; }), v.end());
    if (v.empty()) connections_.erase(it);
  }
  // Streams still being served on this connection may end later; serve() copes with the missing
  // entry.
  inbound_streams_.erase(info.id);
  // The peer counts as disconnected only once its last connection is gone.
  if (remaining == 0) table_.set_status(info.peer, NodeStatus::disconnected);
}

void Behaviour::on_dial_failure(const std::optional<PeerId>& peer, ErrorCode error) {
  if (!peer) return;
  auto it = awaiting_connection_.find(*peer);
  if (it == awaiting_connection_.end()) return;
  if (connections_.count(*peer) != 0) return;
  // Reporting a failure can drive a query on, and that may call send() and add to
  // awaiting_connection_. The list is therefore detached before the loop.
  auto waiting = std::move(it->second);
  awaiting_connection_.erase(it);
  NETSTACK_DEBUG(kLog, "dial to {} failed: {}", peer->to_base58(), error.message());
  for (const auto& w : waiting) {
    if (w.put) {
      on_put_done(w.query, w.peer, false);
    } else {
      on_request_done(w.query, w.peer, Error::dial_failure, std::nullopt);
    }
  }
}

void Behaviour::on_external_address_confirmed(const Multiaddr&) {
  start_timer();
  update_mode();
}

// ---- Queries ----

Result<QueryId> Behaviour::bootstrap() {
  start_timer();
  if (table_.size() == 0) return Error::no_known_peers;
  // One bootstrap runs at a time; a second caller gets the id of the running one.
  if (bootstrap_query_) return *bootstrap_query_;
  next_periodic_bootstrap_ = Clock::now() + config_.periodic_bootstrap_interval;
  Query q;
  q.kind = QueryKind::bootstrap;
  const QueryId id = start_query(std::move(q), peer_key_bytes(local_), Key::from_peer(local_));
  // The query may already have ended inside start_query(), for instance when each dial is refused
  // at once. Noting its id then would block later bootstraps, as nothing would clear it.
  if (queries_.count(id) != 0) bootstrap_query_ = id;
  return id;
}

QueryId Behaviour::get_closest_peers(const PeerId& target) {
  start_timer();
  Query q;
  q.kind = QueryKind::get_closest_peers;
  return start_query(std::move(q), peer_key_bytes(target), Key::from_peer(target));
}

Result<QueryId> Behaviour::put_record(Bytes key, Bytes value) {
  start_timer();
  Record record{std::move(key), std::move(value), local_, Clock::now() + config_.record_ttl};
  // The record is stored locally first, with ourselves as publisher, which is what later makes
  // queue_upkeep() publish it again. If the store refuses it, no lookup starts.
  if (auto stored = store_.put(record); !stored) return stored.error();
  return start_put(std::move(record), RecordOp::put);
}

QueryId Behaviour::get_record(Bytes key) {
  start_timer();
  // A local hit needs no lookup. It still takes an id from the same counter, and the event is
  // emitted before the caller receives that id.
  if (auto local = store_.get(key, Clock::now())) {
    const QueryId id{next_query_++};
    emit(GetRecordDone{id, std::move(key), std::move(*local), local_, {}});
    return id;
  }
  Query q;
  q.kind = QueryKind::get_record;
  q.request = MessageType::get_value;
  // Computed ahead of the call, since the order in which arguments are evaluated is unspecified
  // and the key is moved from in the same call.
  const Key target = Key::from_bytes(key);
  return start_query(std::move(q), std::move(key), target);
}

QueryId Behaviour::start_put(Record record, RecordOp op) {
  Query q;
  q.kind = QueryKind::put_record;
  q.op = op;
  // Copied before the record is moved into the query: the key is needed both for the lookup and
  // inside the record.
  Bytes key = record.key;
  const Key target = Key::from_bytes(key);
  q.record = std::move(record);
  return start_query(std::move(q), std::move(key), target);
}

// Registers the query and starts its first requests. The deadline is set once here and covers the
// whole query, including all follow-up lookups of a bootstrap. The query may be over on return, so
// a caller must check queries_ before relying on it.
QueryId Behaviour::start_query(Query q, Bytes key, const Key& target) {
  const QueryId id{next_query_++};
  q.id = id;
  q.started = Clock::now();
  q.deadline = q.started + config_.query_timeout;
  auto [it, inserted] = queries_.emplace(id, std::move(q));
  begin_lookup(it->second, std::move(key), target);
  wake_timer();
  drive(id);
  return id;
}

// Gives the query a fresh iterator seeded from the routing table. A bootstrap comes here again for
// each target; addresses learned earlier stay in q.addresses. With an empty table there are no
// seeds, and the iterator finishes on its first step.
void Behaviour::begin_lookup(Query& q, Bytes lookup_key, const Key& key) {
  q.key = std::move(lookup_key);
  std::vector<PeerId> seeds;
  for (const auto& e : table_.closest(key, config_.replication_factor)) {
    seeds.push_back(e.node.peer);
    merge(q.addresses[e.node.peer], e.node.addresses);
  }
  // Each request has its own deadline; the lookup's is a backstop.
  const LookupConfig lookup{config_.replication_factor, config_.parallelism,
                            config_.request_timeout + std::chrono::seconds(5)};
  // With the default request timeout of 10 s a candidate gets 15 s, so on an open connection ask()
  // reports its own time-out first. The rest leaves some room for dialling.
  q.iter = std::make_unique<ClosestPeersIter>(key, seeds, lookup);
}

// Queues the id and lets the outermost call do the work. A dial refused inside drive_one() comes
// back here through on_dial_failure() and on_request_done(); driving the query directly would let
// the inner call finish and erase it while the outer one still holds a reference.
void Behaviour::drive(QueryId id) {
  to_drive_.push_back(id);
  if (driving_) return;  // the outer call picks it up
  driving_ = true;
  while (!to_drive_.empty()) {
    const QueryId next = to_drive_.front();
    to_drive_.pop_front();
    drive_one(next);
  }
  driving_ = false;
}

void Behaviour::drive_one(QueryId id) {
  // An id can be queued more than once, and an earlier turn may have ended the query.
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  Query& q = it->second;
  // Sends requests until the iterator names no further peer. With a parallelism of 3 a new lookup
  // usually sends three and stops; a request that fails at once frees its slot and the loop goes
  // on to the next peer.
  for (;;) {
    auto step = q.iter->next(Clock::now());
    if (step.state == ClosestPeersIter::State::finished) {
      // The query may be erased by this call, so `q` must not be used after it.
      finish_step(q, {});
      return;
    }
    if (!step.peer) return;
    ++q.stats.requests;
    send(PendingRequest{id, *step.peer, false});
  }
}

void Behaviour::send(const PendingRequest& request) {
  const PeerId peer = request.peer;
  if (auto it = connections_.find(peer); it != connections_.end() && !it->second.empty()) {
    start_request(it->second.front().id, request);
    return;
  }
  // Queued before dialling, because the outcome is delivered through this list:
  // on_connection_established() starts what it finds here, and on_dial_failure() fails it.
  awaiting_connection_[peer].push_back(request);
  DialOptions options;
  options.peer = peer;
  options.addresses = addresses_of_peer(peer);
  auto dialled = swarm()->dial(std::move(options));
  // A dial refused outright takes the same path as one that fails later, so the query hears about
  // it either way.
  if (!dialled) on_dial_failure(peer, dialled.error());
}

// Runs once a connection exists, which may be long after the request was queued. If the query or
// put round has ended meanwhile, nothing is sent.
void Behaviour::start_request(ConnectionId connection, const PendingRequest& request) {
  if (request.put) {
    if (puts_.count(request.query) != 0) swarm()->spawn(run_put(connection, request.query, request.peer), "kad put");
    return;
  }
  auto q = queries_.find(request.query);
  if (q == queries_.end()) return;
  swarm()->spawn(run_request(connection, request.query, request.peer, q->second.request, q->second.key),
                 "kad request");
}

// One request and its answer on a new stream. The stream is handed out through the reference as
// soon as it is open, so that ask() can still close or reset it when the time-out cuts this
// coroutine short.
awaitable<Result<Message>> Behaviour::exchange(ConnectionId connection, Message request, StreamPtr& stream) {
  std::vector<std::string> protocols{config_.protocol};
  auto opened = co_await swarm()->open_stream(connection, std::move(protocols), true, true);
  if (!opened) co_return opened.error();
  stream = std::move(*opened);
  // The stream stays open both ways until the answer is in: js servers take
  // an early end of our side as an error and reset the stream, answer or not.
  if (auto w = co_await write_length_prefixed(*stream, encode_body(request)); !w) co_return w.error();
  auto body = co_await read_length_prefixed(*stream, config_.max_message_size);
  if (!body) co_return body.error();
  auto message = decode_body(*body, config_.max_message_size);
  if (!message) co_return message.error();
  if (message->type != request.type) co_return Error::unexpected_message;
  co_return std::move(*message);
}

awaitable<Result<Message>> Behaviour::ask(ConnectionId connection, Message request) {
  StreamPtr stream;
  // The limit covers opening the stream, writing and reading together, not each step separately.
  auto result = co_await with_timeout(config_.request_timeout, exchange(connection, std::move(request), stream));
  if (stream) {
    if (result) {
      co_await stream->close();
    } else {
      stream->reset();
    }
  }
  co_return result;
}

// The id, peer and key are taken by value because the query can be gone before the answer arrives.
awaitable<void> Behaviour::run_request(ConnectionId connection, QueryId id, PeerId peer, MessageType type,
                                       Bytes key) {
  // Named: g++ 12 mishandles temporaries in co_await expressions.
  Message request{type, std::move(key), std::nullopt, {}, {}};
  auto result = co_await ask(connection, std::move(request));
  std::optional<Multiaddr> address;
  // Asked for after the answer is in; if the connection has closed by then, or the peer dialled
  // us, there is no address and the peer is not added to the table.
  if (auto info = swarm()->connection_info(connection); info && info->role == Role::dialer) {
    address = info->remote_address;
  }
  on_request_done(id, peer, result ? Result<Message>(std::move(*result)) : Result<Message>(to_kad_error(result.error())),
                  address);
}

void Behaviour::on_request_done(QueryId id, const PeerId& peer, Result<Message> result,
                                std::optional<Multiaddr> address) {
  // A peer that answered speaks the protocol: it may enter the table.
  if (result && address) add_address(peer, *address);
  if (!result && result.error() == make_error_code(Error::unsupported_protocol)) table_.remove(peer);

  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  Query& q = it->second;
  if (!result) {
    NETSTACK_DEBUG(kLog, "request to {} failed: {}", peer.to_base58(), result.error().message());
    ++q.stats.failures;
    q.iter->on_failure(peer);
  } else {
    ++q.stats.successes;
    std::vector<PeerId> closer;
    for (const auto& p : result->closer_peers) {
      // Other peers may well name us; without this check the lookup would try to ask ourselves.
      if (p.id == local_) continue;
      // Kept with the query so that send() can dial this peer if the iterator picks it.
      merge(q.addresses[p.id], p.addresses);
      closer.push_back(p.id);
    }
    q.iter->on_success(peer, closer);
    if (q.request == MessageType::get_value) {
      // Only the record asked for, within the store's bound, counts.
      const auto& r = result->record;
      // A record under another key or over the size limit is treated like no record: the peer is
      // counted as lacking it and the lookup goes on.
      if (r && r->key == q.key && r->value.size() <= config_.store.max_value_bytes) {
        q.record = Record{r->key, r->value, std::nullopt, std::nullopt};
        q.found_at = peer;
        // The first matching record ends the lookup. Answers still under way will find no query
        // and are dropped.
        q.iter->finish();
        finish_step(q, {});
        return;
      }
      q.without_record.push_back(peer);
    }
  }
  drive(id);
}

// Ends a query or, for a bootstrap, moves it to its next lookup. Records have their own endings.
// Apart from a bootstrap with targets left, the query is erased on the way, so callers must not
// touch it afterwards.
void Behaviour::finish_step(Query& q, ErrorCode error) {
  if (q.kind == QueryKind::get_record) return finish_get(q, error);
  if (q.kind == QueryKind::put_record) return finish_put_lookup(q, error);
  std::vector<PeerInfo> peers;
  for (const auto& p : q.iter->result()) {
    PeerInfo info{p, {}, connections_.count(p) ? ConnectionType::connected : ConnectionType::not_connected};
    if (auto it = q.addresses.find(p); it != q.addresses.end()) info.addresses = it->second;
    if (const auto* e = table_.find(p)) merge(info.addresses, e->node.addresses);
    peers.push_back(std::move(info));
  }
  q.stats.duration = Clock::now() - q.started;

  if (q.kind == QueryKind::bootstrap && !error) {
    // The targets are drawn up once, after the lookup of our own id. If the closest occupied
    // bucket is 250, they are one random peer in each of the buckets 251 to 255.
    if (!q.own_lookup_done) {
      q.own_lookup_done = true;
      // Refresh every bucket farther than the closest neighbour.
      if (auto closest = table_.closest_bucket()) {
        for (std::size_t b = *closest + 1; b < 256; ++b) {
          q.bootstrap_targets.push_back(random_peer_in_bucket(table_.local_key(), b));
        }
      }
    }
    if (!q.bootstrap_targets.empty()) {
      // The event carries the number of lookups still to come, the one started next included: with
      // five targets left it says 5, and the target is taken off the list afterwards.
      emit(QueryProgressed{q.id, q.kind, q.key, std::move(peers), {}, q.bootstrap_targets.size(), false, q.stats});
      const PeerId target = q.bootstrap_targets.front();
      q.bootstrap_targets.erase(q.bootstrap_targets.begin());
      begin_lookup(q, peer_key_bytes(target), Key::from_peer(target));
      // When called from within drive_one(), this only queues the id; the new iterator is stepped
      // after that call has returned.
      drive(q.id);
      return;
    }
  }
  emit(QueryProgressed{q.id, q.kind, q.key, std::move(peers), error, 0, true, q.stats});
  if (bootstrap_query_ == q.id) bootstrap_query_.reset();
  queries_.erase(q.id);
}

// ---- Records ----

void Behaviour::finish_get(Query& q, ErrorCode error) {
  // Copied out because the query is erased before the event is emitted.
  const QueryId id = q.id;
  GetRecordDone done{id, q.key, q.record, q.found_at, {}};
  // A record in hand means success; otherwise the caller's error is reported, or not_found when
  // the lookup simply ran out of peers.
  if (!q.record) done.error = error ? error : make_error_code(Error::not_found);
  if (q.record && config_.record_cache_peers > 0 && !q.without_record.empty()) {
    // Cache at the closest peers that did not have it.
    const Key target = Key::from_bytes(q.key);
    auto peers = std::move(q.without_record);
    std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
      return target.distance(Key::from_peer(a)) < target.distance(Key::from_peer(b));
    });
    // Equal ids have equal distances and so stand side by side after the sort, as unique()
    // requires.
    peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
    if (peers.size() > config_.record_cache_peers) {
      peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(config_.record_cache_peers), peers.end());
    }
    // Caching runs as a separate put round with its own id, so it ends with its own PutRecordDone,
    // while the result of the get does not wait for it.
    start_put_round(QueryId{next_query_++}, RecordOp::cache, *q.record, peers);
  }
  queries_.erase(id);
  emit(std::move(done));
}

void Behaviour::finish_put_lookup(Query& q, ErrorCode error) {
  const QueryId id = q.id;
  const RecordOp op = q.op;
  // What the round needs is moved or copied out first, since erasing the query destroys it.
  Record record = std::move(*q.record);
  const std::vector<PeerId> peers = q.iter->result();
  queries_.erase(id);
  // Only an empty list counts as failure. A lookup that timed out still stores the record at the
  // peers that had answered by then.
  if (peers.empty()) {
    upkeep_ids_.erase(id);
    emit(PutRecordDone{id, op, std::move(record.key), {}, error ? error : make_error_code(Error::not_stored)});
    // A round started by the upkeep has given up its slot above, so the next one in the queue can
    // start.
    pump_upkeep();
    return;
  }
  start_put_round(id, op, std::move(record), peers);
}

void Behaviour::start_put_round(QueryId id, RecordOp op, Record record, const std::vector<PeerId>& peers) {
  // The round must exist with its full count before the first send: a refused dial reports back
  // immediately, and the count keeps the round open until the last peer has been dealt with.
  puts_[id] = PutRound{op, std::move(record), peers.size(), {}};
  for (const auto& p : peers) send(PendingRequest{id, p, true});
}

awaitable<void> Behaviour::run_put(ConnectionId connection, QueryId id, PeerId peer) {
  auto it = puts_.find(id);
  if (it == puts_.end()) co_return;
  // Copied before the first suspension, as the round may be gone by the time the answer is in.
  const WireRecord record{it->second.record.key, it->second.record.value};
  Message request{MessageType::put_value, record.key, record, {}, {}};
  auto result = co_await ask(connection, std::move(request));
  // The peer echoes what it stored.
  const bool stored = result && result->record && result->record->value == record.value;
  if (!stored) {
    NETSTACK_DEBUG(kLog, "PUT_VALUE to {} failed: {}", peer.to_base58(),
                   result ? std::string("not stored") : result.error().message());
  }
  on_put_done(id, peer, stored);
}

// Called once per peer, whether the store worked or not. With 20 peers of which 3 fail, the 20th
// call emits the event with 17 peers and no error; not_stored is set only if nobody took the
// record.
void Behaviour::on_put_done(QueryId id, const PeerId& peer, bool stored) {
  auto it = puts_.find(id);
  if (it == puts_.end()) return;
  PutRound& round = it->second;
  if (stored) round.stored_at.push_back(peer);
  if (round.pending > 0) --round.pending;
  if (round.pending > 0) return;
  PutRecordDone done{id, round.op, std::move(round.record.key), std::move(round.stored_at), {}};
  if (done.stored_at.empty()) done.error = Error::not_stored;
  // Removed before the event goes out, so a handler that starts new work does not meet a finished
  // round.
  puts_.erase(it);
  upkeep_ids_.erase(id);
  emit(std::move(done));
  pump_upkeep();
}

void Behaviour::queue_upkeep(Clock::time_point now, bool replicate, bool publish) {
  if (table_.size() == 0) return;  // nobody to send to: the next round tries again
  for (auto& key : store_.keys(now)) {
    auto r = store_.get(key, now);
    if (!r) continue;
    // A record of ours is only published, and one from others only replicated. When just the
    // hourly replication is due, our own records are left for the next publication.
    const bool ours = r->publisher == local_;
    if (ours && publish) {
      // With the defaults a record of ours is renewed every 22 hours for another 48, well before
      // it would expire. Replicated records are not renewed here and so run out unless someone
      // stores them again.
      store_.renew(key, now + config_.record_ttl);
      upkeep_queue_.emplace_back(std::move(key), RecordOp::publish);
    } else if (!ours && replicate) {
      upkeep_queue_.emplace_back(std::move(key), RecordOp::replicate);
    }
  }
  // A round of the same record still waiting is not queued twice.
  std::set<std::pair<Bytes, RecordOp>> seen;
  // Key and operation count together, so the same key may wait once for each operation.
  std::erase_if(upkeep_queue_, [&](const auto& e) { return !seen.insert(e).second; });
  pump_upkeep();
}

// Starts queued rounds while fewer than kMaxUpkeepRounds are running. Each round that ends calls
// this again, so a long queue drains a few at a time instead of flooding the network.
void Behaviour::pump_upkeep() {
  if (pumping_) return;  // a round that ended at once; the loop below goes on
  pumping_ = true;
  while (upkeep_ids_.size() < kMaxUpkeepRounds && !upkeep_queue_.empty()) {
    auto [key, op] = std::move(upkeep_queue_.front());
    upkeep_queue_.pop_front();
    // Read again at this point, so that the current value is sent and not the one held when the
    // key was queued.
    auto r = store_.get(key, Clock::now());
    if (!r) continue;  // gone meanwhile
    // The id is known before the lookup starts: it may end at once.
    const QueryId id{next_query_};
    // Nothing between reading next_query_ and start_put() may take an id, or the two would differ.
    // If the id were added only afterwards, a round that ended at once would leave it behind and
    // occupy a slot for good.
    upkeep_ids_.insert(id);
    start_put(std::move(*r), op);
  }
  pumping_ = false;
}

// ---- Inbound ----

std::vector<std::string> Behaviour::inbound_protocols() const {
  // A client offers nothing, so other peers do not learn of it as one that answers requests.
  if (mode_ != Mode::server) return {};
  return {config_.protocol};
}

bool Behaviour::accepts_inbound_protocol(std::string_view p) const {
  return mode_ == Mode::server && p == config_.protocol;
}

void Behaviour::on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) {
  auto& count = inbound_streams_[info.id];
  // The mode is checked again here because it can change between agreeing on the protocol and this
  // call.
  if (mode_ != Mode::server || count >= kMaxInboundStreamsPerConnection) {
    stream->reset();
    return;
  }
  // Counted here and taken back at the end of serve(), so the limit applies to streams being
  // served at the same time.
  ++count;
  swarm()->spawn(serve(info, std::move(stream)), "kad inbound");
}

awaitable<void> Behaviour::serve(ConnectionInfo info, StreamPtr stream) {
  // A peer may send several requests on one stream, one after another.
  for (;;) {
    // The limit also covers the pause between two requests, so a peer cannot hold a stream open by
    // staying silent.
    auto body = co_await with_timeout(config_.request_timeout, read_length_prefixed(*stream, config_.max_message_size));
    if (!body) {
      // End of stream is how a peer normally finishes, so it is closed below without a reset.
      if (body.error() != asio::error::eof) stream->reset();
      break;
    }
    auto request = decode_body(*body, config_.max_message_size);
    if (!request) {
      NETSTACK_DEBUG(kLog, "bad request from {}: {}", info.peer.to_base58(), request.error().message());
      stream->reset();
      break;
    }
    auto response = answer(info, *request);
    // Some requests get no reply, such as add_provider or a record we refused; the stream stays
    // open for the next one.
    if (!response) continue;
    auto written = co_await with_timeout(config_.request_timeout, write_length_prefixed(*stream, encode_body(*response)));
    if (!written) {
      stream->reset();
      break;
    }
  }
  co_await stream->close();
  // The entry is missing if the connection closed in the meantime.
  if (auto it = inbound_streams_.find(info.id); it != inbound_streams_.end() && it->second > 0) --it->second;
}

std::vector<PeerInfo> Behaviour::closest_peer_infos(const Key& target, const PeerId& requester) const {
  std::vector<PeerInfo> out;
  for (const auto& e : table_.closest(target, config_.replication_factor, requester)) {
    out.push_back(PeerInfo{e.node.peer, e.node.addresses,
                           e.status == NodeStatus::connected ? ConnectionType::connected
                                                             : ConnectionType::not_connected});
  }
  return out;
}

// Builds the reply to one request, or nullopt when nothing is to be sent. Type and key are copied
// from the request; a peer running exchange() rejects a reply of another type.
std::optional<Message> Behaviour::answer(const ConnectionInfo& info, const Message& request) {
  const auto now = Clock::now();
  emit(InboundRequest{info.peer, request.type});
  Message out;
  out.type = request.type;
  out.key = request.key;
  switch (request.type) {
    case MessageType::find_node:
      out.closer_peers = closest_peer_infos(Key::from_bytes(request.key), info.peer);
      return out;
    case MessageType::get_value:
      if (auto r = store_.get(request.key, now)) out.record = WireRecord{r->key, r->value};
      // Closer peers are sent even when the record was found, so the asker can go on searching if
      // it cannot use the record.
      out.closer_peers = closest_peer_infos(Key::from_bytes(request.key), info.peer);
      return out;
    case MessageType::put_value: {
      // The key appears in the message and in the record; a put where the two differ, or where the
      // key is empty, gets no answer.
      if (request.key.empty() || !request.record || request.record->key != request.key) return std::nullopt;
      // A copy of a record we publish coming back leaves it ours.
      if (auto held = store_.get(request.key, now);
          held && held->publisher == local_ && held->value == request.record->value) {
        // Storing it again would name the sender as publisher, and queue_upkeep() would then stop
        // publishing it as ours.
        out.record = request.record;
        return out;
      }
      auto stored = store_.put(Record{request.key, request.record->value, info.peer, now + config_.record_ttl});
      if (!stored) {
        NETSTACK_DEBUG(kLog, "record from {} not stored: {}", info.peer.to_base58(), stored.error().message());
        return std::nullopt;
      }
      // Sending the record back is the confirmation: run_put() on the other side compares the
      // value with what it sent.
      out.record = request.record;
      return out;
    }
    case MessageType::get_providers:
      for (const auto& p : store_.providers(request.key, now)) {
        out.provider_peers.push_back(PeerInfo{p.provider, p.addresses, ConnectionType::not_connected});
      }
      out.closer_peers = closest_peer_infos(Key::from_bytes(request.key), info.peer);
      return out;
    case MessageType::add_provider:
      // Only the sender may announce itself; nothing is sent back.
      for (const auto& p : request.provider_peers) {
        // Entries naming somebody else are passed over one by one, so the sender's own entry in
        // the same message still counts.
        if (p.id != info.peer) continue;
        (void)store_.add_provider(ProviderRecord{request.key, p.id, p.addresses, now + config_.provider_ttl});
      }
      return std::nullopt;
    case MessageType::ping:
      return out;
  }
  return std::nullopt;
}

}  // namespace netstack::kad
