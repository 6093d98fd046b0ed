/*
 * Keeps a table of multiplexed connections, fed by listeners and dials, and hands their inbound
 * streams to behaviours. Accepted and dialled connections both enter through add_connection, which
 * starts a loop taking their streams, and leave through connection_gone. The state sits in Core,
 * which spawned tasks share by shared_ptr, so it can outlive the Swarm object; the long-running
 * loops look at `closed` after they resume. News travels two ways: into the queue read by
 * next_event and directly into behaviour hooks. Nothing here locks, so callers and tasks must
 * share the swarm's executor.
 */
#include "netstack/swarm/swarm.h"

#include <boost/asio/steady_timer.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <unordered_set>

#include "netstack/core/accept_backoff.h"
#include "netstack/core/deadline.h"
#include "netstack/core/log.h"
#include "netstack/core/wake_signal.h"
#include "netstack/multistream/multistream.h"
#include "netstack/transport/inbound_gate.h"

namespace netstack {
namespace {

constexpr const char* kLog = "netstack::swarm";

// Shared by the connection table, the connection's tasks and its KeepAliveStreams, so it stays
// valid after the table has dropped it. `closing` means a local close has begun while the entry is
// still in the table; `gone` means the entry has been taken out and its end handled.
struct ConnState {
  explicit ConnState(ConnectionInfo i) : info(std::move(i)) {}
  ConnectionInfo info;
  std::shared_ptr<MuxedConnection> muxed;
  std::size_t negotiating = 0;      // inbound streams choosing their protocol
  std::size_t negotiating_out = 0;  // our streams waiting for the remote's answer
  std::size_t keep_alive_streams = 0;
  // Set at creation and again when the last keep-alive stream ends. Other streams and negotiations
  // leave it alone.
  Clock::time_point idle_since = Clock::now();
  bool protected_peer = false;  // known to be of a protected peer
  bool closing = false;
  bool gone = false;
  // Set once the remote has answered one of our stream proposals.
  multistream::ListenerAnswered answered = std::make_shared<bool>(false);
};

// Counts an outbound negotiation on its connection while it lasts.
class OutboundNegotiation {
 public:
  explicit OutboundNegotiation(std::shared_ptr<ConnState> conn) : conn_(std::move(conn)) { ++conn_->negotiating_out; }
  // Runs on each way out of open_stream, also when the coroutine is destroyed while suspended, so
  // the count cannot stay raised and hold the connection open for good.
  ~OutboundNegotiation() { --conn_->negotiating_out; }
  OutboundNegotiation(const OutboundNegotiation&) = delete;
  OutboundNegotiation& operator=(const OutboundNegotiation&) = delete;

 private:
  std::shared_ptr<ConnState> conn_;
};

// A stream that holds its connection open against the idle time-out.
class KeepAliveStream final : public Stream {
 public:
  KeepAliveStream(StreamPtr inner, std::shared_ptr<ConnState> conn) : inner_(std::move(inner)), conn_(std::move(conn)) {
    ++conn_->keep_alive_streams;
    // The wrapper is a Stream with a protocol name of its own, so the name is copied over; the
    // forwarding methods below do not cover it.
    set_protocol(inner_->protocol());
  }
  // The hold ends when this object is destroyed, not at close(): an owner that keeps a closed
  // stream still keeps the connection. With two streams destroyed at 10 s and 25 s, the idle clock
  // starts at 25 s.
  ~KeepAliveStream() override {
    // This resets the pointer, destroying the inner stream, before the count drops; it is not
    // Stream::reset().
    inner_.reset();
    if (--conn_->keep_alive_streams == 0) conn_->idle_since = Clock::now();
  }
  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override { return inner_->read_some(buf); }
  awaitable<Result<void>> wait_readable() override { return inner_->wait_readable(); }
  Result<std::size_t> try_read_some(MutableBytesView buf) override { return inner_->try_read_some(buf); }
  Result<std::size_t> try_write_some(BytesView data) override { return inner_->try_write_some(data); }
  awaitable<Result<void>> write(BytesView data) override { return inner_->write(data); }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  awaitable<Result<void>> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }
  Executor get_executor() const override { return inner_->get_executor(); }

 private:
  StreamPtr inner_;
  std::shared_ptr<ConnState> conn_;
};

// `addresses` holds what has been announced and not yet expired, so each announcement can later be
// matched by one expiry.
struct ListenerEntry {
  std::shared_ptr<Listener> listener;
  std::vector<Multiaddr> addresses;
};

// One dial attempt, shared by its workers. `next` is the cursor from which they draw addresses,
// `done` marks that one of them has won, and `workers` counts those still running so that the last
// can report failure.
struct DialState {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  std::size_t next = 0;
  std::size_t workers = 0;
  bool done = false;
  std::vector<std::pair<Multiaddr, ErrorCode>> errors;
};

bool contains(const std::vector<Multiaddr>& v, const Multiaddr& a) { return std::find(v.begin(), v.end(), a) != v.end(); }

}  // namespace

struct Swarm::Core : std::enable_shared_from_this<Swarm::Core> {
  Core(Executor e, IdentityKey id, SwarmConfig c)
      : ex(std::move(e)),
        identity(std::move(id)),
        local(PeerId::from_public_key(identity.public_key())),
        config(c),
        wake(ex),
        tasks(ex),
        inbound_gate(std::make_shared<InboundGate>(
            InboundGate::Limits{config.max_inbound_upgrades})) {}

  // Members are initialised in this order: `local` reads `identity`, `wake` and `tasks` read `ex`,
  // and `inbound_gate` reads `config`, so each must stay below what it reads.
  Executor ex;
  IdentityKey identity;
  PeerId local;
  SwarmConfig config;
  std::vector<TransportPtr> transports;
  std::vector<Behaviour*> behaviours;
  // An entry stays here while its connection is closing, until connection_gone removes it or
  // shutdown clears the table.
  std::unordered_map<ConnectionId, std::shared_ptr<ConnState>> conns;
  std::map<ListenerId, ListenerEntry> listeners;
  std::vector<Multiaddr> external;
  std::unordered_set<PeerId> dialing;
  std::deque<SwarmEvent> events;
  WakeSignal wake;
  TaskGroup tasks;
  std::shared_ptr<InboundGate> inbound_gate;  // shared by every listener
  Swarm::PeerFilter is_protected;
  CountedLogLimit refusals_log;  // strangers turned away at the inbound bound
  std::uint64_t next_conn = 1;
  std::uint64_t next_listener = 1;
  bool closed = false;
  bool sweeping = false;  // idle_sweeper runs

  void push(SwarmEvent e) {
    events.push_back(std::move(e));
    wake.notify();
  }

  // The first transport added that can dial the address wins. The pointer stays owned by
  // `transports`.
  Transport* transport_for_dial(const Multiaddr& a) const {
    for (const auto& t : transports)
      if (t->can_dial(a)) return t.get();
    return nullptr;
  }

  // Counts closing connections too, as they are still in the table. is_connected and the per-peer
  // limit therefore see them until connection_gone has run.
  std::size_t count_to(const PeerId& peer) const {
    std::size_t n = 0;
    for (const auto& [id, c] : conns)
      if (c->info.peer == peer) ++n;
    return n;
  }

  std::vector<std::string> protocols() const {
    std::vector<std::string> out;
    for (auto* b : behaviours)
      for (auto& p : b->inbound_protocols())
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    return out;
  }

  bool protects(const PeerId& peer) const { return is_protected && is_protected(peer); }
  // Remembers a yes but not a no. A peer that becomes protected later is noticed at the next
  // question, while a connection once found protected stays so for its lifetime, whatever the
  // filter says afterwards.
  bool protects(ConnState& state) const {
    if (!state.protected_peer && protects(state.info.peer)) state.protected_peer = true;
    return state.protected_peer;
  }

  // Neither carrying a keep-alive stream nor negotiating one.
  static bool is_idle(const ConnState& state) {
    return !state.gone && !state.closing && state.keep_alive_streams == 0 && state.negotiating == 0 &&
           state.negotiating_out == 0;
  }

  // Leaves out closing connections, unlike count_to, so a connection just told to close frees its
  // place at once.
  std::size_t inbound_count() const {
    return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& entry) {
      const auto& c = *entry.second;
      return c.info.role == Role::listener && !c.gone && !c.closing;
    }));
  }

  // The idle inbound connection of an unprotected peer idle longest.
  std::shared_ptr<ConnState> longest_idle_stranger() {
    // The candidates are copied out first, so the peer filter, which is outside code, is not
    // called while `conns` is being walked.
    std::vector<std::shared_ptr<ConnState>> idle;
    for (const auto& [id, c] : conns)
      if (c->info.role == Role::listener && is_idle(*c) && !c->protected_peer) idle.push_back(c);
    // The earliest idle_since comes first, meaning the longest idle. The filter is then asked in
    // that order and no further than the first stranger.
    std::sort(idle.begin(), idle.end(), [](const auto& x, const auto& y) { return x->idle_since < y->idle_since; });
    for (const auto& c : idle)
      if (!protects(*c)) return c;
    return nullptr;
  }

  enum class Admission { refused, admitted, admitted_protected };

  // Whether an upgraded inbound connection from `peer` may stay. Past the
  // bound only a protected peer's does, in place of a stranger's idle one
  // when there is one (else over the bound: protected peers are few).
  Admission admit_inbound(const PeerId& peer) {
    const auto cap = config.max_inbound_connections;
    // A cap of 0 means no bound. With a cap of 100, the 100th connection sees a count of 99 and is
    // admitted, and the 101st sees 100 and goes on to the protection check.
    if (cap == 0 || inbound_count() < cap) return Admission::admitted;
    if (!protects(peer)) {
      if (auto n = refusals_log.count()) {
        NETSTACK_INFO(kLog, "closed an inbound connection from {}: at most {} inbound connections; "
                      "{} closed since the last line", peer.to_base58(), cap, *n);
      }
      return Admission::refused;
    }
    // At a cap of 100 with 100 open, closing an idle stranger brings the count to 99 and the
    // newcomer back to 100. With no such stranger the count becomes 101.
    if (auto idle = longest_idle_stranger()) {
      NETSTACK_DEBUG(kLog, "connection {} to {} makes room for {}", idle->info.id.value, idle->info.peer.to_base58(),
                     peer.to_base58());
      close_connection(idle);
    }
    // Tells add_connection that the filter has already said yes, so the new state starts out
    // marked as protected.
    return Admission::admitted_protected;
  }

  // Entry point for accepted and dialled connections alike. The ConnectionInfo is built while
  // `muxed` is still owned here, because the pointer is moved into the state right after.
  void add_connection(MuxedConnectionPtr muxed, bool protected_peer = false) {
    auto state = std::make_shared<ConnState>(ConnectionInfo{ConnectionId{next_conn++}, muxed->remote_peer(),
                                                            muxed->local_address(),
                                                            muxed->remote_address().without_peer_id(), muxed->role()});
    state->muxed = std::shared_ptr<MuxedConnection>(std::move(muxed));
    state->protected_peer = protected_peer;
    // Must come before the count and the hooks: `n` includes the new connection, and a behaviour
    // can already look it up or open a stream on it from its hook.
    conns.emplace(state->info.id, state);
    const std::size_t n = count_to(state->info.peer);
    NETSTACK_DEBUG(kLog, "connection {} to {} at {} established", state->info.id.value, state->info.peer.to_base58(),
                   state->info.remote_address.to_string());
    push(ConnectionEstablished{state->info, n});
    for (auto* b : behaviours) b->on_connection_established(state->info, n);
    auto self = shared_from_this();
    // Started after the hooks, so behaviours hear of the connection before they are given a stream
    // from it.
    tasks.spawn(inbound_loop(self, state), "inbound streams");
    // One sweeper serves the whole table. It clears the flag when it ends, and the next connection
    // starts a new one.
    if (!sweeping) {
      sweeping = true;
      tasks.spawn(idle_sweeper(self), "idle sweeper");
    }
  }

  // Reached when the connection's inbound_loop ends. The `gone` flag makes a second call do
  // nothing, and the entry is erased before counting, so `remaining` is 0 when the peer's last
  // connection ends.
  void connection_gone(const std::shared_ptr<ConnState>& state, ErrorCode cause) {
    if (state->gone) return;
    state->gone = true;
    conns.erase(state->info.id);
    const std::size_t remaining = count_to(state->info.peer);
    // After a local close the error from accept_stream is just its consequence, so the event
    // carries an empty cause.
    if (state->closing) cause = {};
    std::string detail = state->muxed->close_detail();
    NETSTACK_DEBUG(kLog, "connection {} to {} closed: {} {}", state->info.id.value, state->info.peer.to_base58(),
                   cause ? cause.message() : "local close", detail);
    if (!closed) {
      push(ConnectionClosed{state->info, cause, remaining, std::move(detail)});
      for (auto* b : behaviours) b->on_connection_closed(state->info, remaining);
    }
    if (!state->muxed->is_closed()) {
      auto muxed = state->muxed;
      // The lambda captures nothing and takes the connection as a parameter. Parameters are copied
      // into the coroutine frame, whereas captures would die with the temporary lambda before the
      // task is done.
      tasks.spawn([](std::shared_ptr<MuxedConnection> m) -> awaitable<void> { co_await m->close(); }(muxed),
                  "connection close");
    }
  }

  // Marks the connection and starts the close, but reports nothing itself. The ConnectionClosed
  // event and the hooks follow from connection_gone once inbound_loop has ended.
  void close_connection(const std::shared_ptr<ConnState>& state) {
    if (state->closing || state->gone) return;
    state->closing = true;
    tasks.spawn([](std::shared_ptr<MuxedConnection> m) -> awaitable<void> { co_await m->close(); }(state->muxed),
                "connection close");
  }

  static awaitable<void> inbound_loop(std::shared_ptr<Core> self, std::shared_ptr<ConnState> state) {
    ErrorCode cause;
    for (;;) {
      auto s = co_await state->muxed->accept_stream();
      if (!s) {
        cause = s.error();
        break;
      }
      if (self->closed) break;
      // The bound is per connection and checked before the increment, so with a limit of 8 the
      // ninth concurrent negotiation is reset. The loop goes on, and the connection and its other
      // streams survive.
      if (state->negotiating >= self->config.max_negotiating_inbound_streams) {
        NETSTACK_WARN(kLog, "peer {}: too many inbound streams negotiating, resetting one",
                      state->info.peer.to_base58());
        (*s)->reset();
        continue;
      }
      // Counted here rather than in the task, so streams accepted before their tasks have run are
      // already within the bound. negotiate_inbound takes it back.
      ++state->negotiating;
      self->tasks.spawn(negotiate_inbound(self, state, std::move(*s)), "inbound negotiation",
                        self->config.stream_negotiation_timeout);
    }
    self->connection_gone(state, cause);
  }

  // Spawned with the negotiation's deadline.
  static awaitable<void> negotiate_inbound(std::shared_ptr<Core> self, std::shared_ptr<ConnState> state,
                                           StreamPtr stream) {
    // Asked of the behaviours as proposals come: no list is built per stream.
    const multistream::ProtocolFilter accepted = [core = self.get()](std::string_view p) {
      return std::any_of(core->behaviours.begin(), core->behaviours.end(),
                         [p](const Behaviour* b) { return b->accepts_inbound_protocol(p); });
    };
    auto chosen = co_await within_task_deadline(multistream::listen_select_deferred(stream, accepted));
    // Comes before any of the exits below, so failure and success both release the slot. Nothing
    // suspends from here until the KeepAliveStream exists, so the sweeper cannot find the
    // connection idle in between.
    --state->negotiating;
    if (!chosen) {
      NETSTACK_DEBUG(kLog, "peer {}: inbound stream negotiation failed: {}", state->info.peer.to_base58(),
                     chosen.error().message());
      stream->reset();
      co_return;
    }
    if (self->closed || state->gone) {
      stream->reset();
      co_return;
    }
    for (auto* b : self->behaviours) {
      // Asked again because offers may have changed during the negotiation. When several
      // behaviours accept the protocol, the one added first gets the stream.
      if (!b->accepts_inbound_protocol(*chosen)) continue;
      if (b->keeps_connection_alive()) stream = std::make_unique<KeepAliveStream>(std::move(stream), state);
      b->on_inbound_stream(state->info, std::move(stream));
      co_return;
    }
    // The protocol was withdrawn while negotiating.
    stream->reset();
  }

  // One task for every connection: closes those without a keep-alive
  // stream for the idle time-out; ends when no connection is left. A stream
  // still choosing its protocol may become one, so its connection waits for
  // the outcome; the idle clock is not restarted by it (a peer's pings would
  // otherwise keep a connection for good).
  static awaitable<void> idle_sweeper(std::shared_ptr<Core> self) {
    const auto timeout = self->config.idle_connection_timeout;
    const auto stranger_timeout = self->config.stranger_idle_timeout;
    const auto shortest = stranger_timeout > Duration::zero() ? std::min(timeout, stranger_timeout) : timeout;
    // A quarter of the shorter time-out, held between 10 ms and 1 s: 2 s gives 500 ms, 60 s gives
    // 1 s, and 20 ms gives 10 ms. A connection may thus outstay its time-out by about one
    // interval.
    const auto interval = std::clamp<Duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    asio::steady_timer timer(self->ex);
    while (!self->conns.empty() && !self->closed) {
      timer.expires_after(interval);
      auto [ec] = co_await timer.async_wait(use_nothrow);
      if (ec || self->closed) break;
      const auto now = Clock::now();
      std::vector<std::shared_ptr<ConnState>> idle;
      for (const auto& [id, state] : self->conns) {
        if (!is_idle(*state)) continue;
        const auto idle_for = now - state->idle_since;
        // Past the full time-out protection does not count. It spares a connection just from the
        // shorter stranger time-out, which applies to inbound connections and is off when zero.
        if (idle_for >= timeout) {
          idle.push_back(state);
        } else if (stranger_timeout > Duration::zero() && idle_for >= stranger_timeout &&
                   state->info.role == Role::listener && !state->protected_peer) {
          idle.push_back(state);  // asked about below, outside this walk
        }
      }
      // With a full time-out of 60 s and a stranger time-out of 10 s, a connection idle for 15 s
      // is spared if its peer turns out to be protected, and one idle for 60 s is not asked about.
      std::erase_if(idle, [&](const auto& state) { return now - state->idle_since < timeout && self->protects(*state); });
      for (const auto& state : idle) {
        NETSTACK_DEBUG(kLog, "connection {} to {} idle, closing", state->info.id.value, state->info.peer.to_base58());
        self->close_connection(state);
      }
    }
    self->sweeping = false;
  }

  static awaitable<void> accept_loop(std::shared_ptr<Core> self, ListenerId id, std::shared_ptr<Listener> l) {
    ErrorCode cause;
    for (;;) {
      auto c = co_await l->accept();
      if (!c) {
        cause = c.error();
        break;
      }
      if (self->closed) break;
      const auto limit = self->config.max_connections_per_peer;
      auto admission = Admission::refused;
      // A limit of 0 turns this check off. The count covers both directions, so connections we
      // dialled to the peer use up the same allowance.
      if (limit > 0 && self->count_to((*c)->remote_peer()) >= limit) {
        NETSTACK_DEBUG(kLog, "refused a connection from {}: {} open already", (*c)->remote_peer().to_base58(), limit);
      } else {
        admission = self->admit_inbound((*c)->remote_peer());
      }
      if (admission == Admission::refused) {
        // Closed in a task of its own, so a slow close does not hold up the next accept.
        self->tasks.spawn([](MuxedConnectionPtr m) -> awaitable<void> { co_await m->close(); }(std::move(*c)),
                          "refused connection close");
        continue;
      }
      self->add_connection(std::move(*c), admission == Admission::admitted_protected);
    }
    auto it = self->listeners.find(id);
    // remove_listener has already dropped the entry by the time its accept fails, so the loop ends
    // quietly here. Otherwise the listener failed by itself, and its addresses still have to be
    // expired.
    if (it == self->listeners.end() || self->closed) co_return;
    NETSTACK_WARN(kLog, "listener on {} ended: {}", l->local_address().to_string(), cause.message());
    self->drop_listener(it, cause);
  }

  // A listener's address appeared or went away.
  void listener_address(ListenerId id, const Multiaddr& a, bool added) {
    auto it = listeners.find(id);
    if (it == listeners.end() || closed) return;
    auto& addrs = it->second.addresses;
    auto pos = std::find(addrs.begin(), addrs.end(), a);
    if (added) {
      if (pos != addrs.end()) return;
      addrs.push_back(a);
      NETSTACK_INFO(kLog, "listening on {}", a.to_string());
      push(NewListenAddr{id, a});
      for (auto* b : behaviours) b->on_new_listen_address(a);
    } else {
      if (pos == addrs.end()) return;
      addrs.erase(pos);
      push(ExpiredListenAddr{id, a});
      for (auto* b : behaviours) b->on_expired_listen_address(a);
    }
  }

  void drop_listener(std::map<ListenerId, ListenerEntry>::iterator it, ErrorCode cause) {
    const ListenerId id = it->first;
    // The entry is moved out and erased before close() and the hooks run, so a late address change
    // or the ending accept loop finds no listener and does nothing. The id was copied because
    // erasing invalidates `it`.
    auto entry = std::move(it->second);
    listeners.erase(it);
    entry.listener->close();
    for (const auto& a : entry.addresses) {
      push(ExpiredListenAddr{id, a});
      for (auto* b : behaviours) b->on_expired_listen_address(a);
    }
    push(ListenerClosed{id, cause});
  }

  // Workers draw addresses from the shared cursor until one connects or the list is used up. With
  // 5 addresses and 2 workers, two dials run at a time and a failure moves that worker on to the
  // next address.
  static awaitable<void> dial_worker(std::shared_ptr<Core> self, std::shared_ptr<DialState> ds) {
    while (!ds->done && ds->next < ds->addresses.size() && !self->closed) {
      const Multiaddr addr = ds->addresses[ds->next++];
      Transport* t = self->transport_for_dial(addr);
      if (!t) continue;
      auto r = co_await t->dial(addr);
      if (self->closed) {
        if (r) co_await (*r)->close();
        co_return;
      }
      if (!r) {
        NETSTACK_DEBUG(kLog, "dial {} failed: {}", addr.to_string(), r.error().message());
        ds->errors.emplace_back(addr, r.error());
        continue;
      }
      // Another worker may have set `done` while this dial was suspended. The surplus connection
      // is closed without being added, so behaviours never hear of it.
      if (ds->done) {
        // Another address won the race.
        co_await (*r)->close();
        break;
      }
      ds->done = true;
      // Cleared before the hooks in add_connection run, so they no longer find the peer listed as
      // being dialled.
      if (ds->peer) self->dialing.erase(*ds->peer);
      self->add_connection(std::move(*r));
    }
    // The last worker to leave reports failure, and just when none has won: of 3 workers the first
    // two bring the count to 2 and 1 and return, and the third reaches 0 and reports once, with
    // the most recent error as the cause.
    if (--ds->workers > 0 || ds->done || self->closed) co_return;
    if (ds->peer) self->dialing.erase(*ds->peer);
    ErrorCode last = ds->errors.empty() ? ErrorCode(Error::no_addresses) : ds->errors.back().second;
    self->push(OutgoingConnectionError{ds->peer, last, ds->errors});
    for (auto* b : self->behaviours) b->on_dial_failure(ds->peer, last);
  }
};

// Without a swarm, before add_behaviour or after shutdown, the event stays in the behaviour's
// queue and nobody is woken.
void Behaviour::notify() {
  if (swarm_) swarm_->notify_behaviour_event();
}

Swarm::Swarm(Executor ex, IdentityKey identity, SwarmConfig config)
    : core_(std::make_shared<Core>(std::move(ex), std::move(identity), config)) {}

// A destructor cannot await, so this cancels the tasks without waiting for them or closing
// connections gracefully; shutdown() does both. Behaviours still attached must be alive here, as
// each is detached through its pointer.
Swarm::~Swarm() {
  core_->closed = true;
  core_->tasks.cancel_all();
  for (auto& [id, l] : core_->listeners) l.listener->close();
  for (auto* b : core_->behaviours) b->attach(nullptr);
  core_->behaviours.clear();
}

void Swarm::add_transport(TransportPtr t) { core_->transports.push_back(std::move(t)); }

// Keeps a plain pointer and takes no ownership. The order of adding decides which behaviour gets a
// stream that several accept, and the order in which hooks run.
void Swarm::add_behaviour(Behaviour& b) {
  b.attach(this);
  core_->behaviours.push_back(&b);
}

const PeerId& Swarm::local_peer_id() const { return core_->local; }
const IdentityKey& Swarm::identity() const { return core_->identity; }
Executor Swarm::get_executor() const { return core_->ex; }

Result<ListenerId> Swarm::listen_on(const Multiaddr& addr) {
  if (core_->closed) return Error::cancelled;
  for (const auto& t : core_->transports) {
    if (!t->can_listen(addr)) continue;
    // The first transport able to listen on the address decides: its error is returned and no
    // other is tried.
    auto l = t->listen(addr);
    if (!l) return l.error();
    std::shared_ptr<Listener> listener(std::move(*l));
    const ListenerId id{core_->next_listener++};
    listener->set_inbound_gate(core_->inbound_gate);
    // Has to precede listener_address, which ignores ids that are not in the map.
    core_->listeners.emplace(id, ListenerEntry{listener, {}});
    if (!listener->local_address().empty())
      for (const auto& a : expand_unspecified(listener->local_address())) core_->listener_address(id, a, true);
    // Core owns the listener and the listener holds this handler, so a strong pointer here would
    // be a cycle keeping both alive.
    std::weak_ptr<Core> weak = core_;
    listener->set_address_handler([weak, id](const Multiaddr& a, bool added) {
      if (auto core = weak.lock()) core->listener_address(id, a, added);
    });
    core_->tasks.spawn(Core::accept_loop(core_, id, listener), "accept loop");
    return id;
  }
  return Error::unsupported_address;
}

bool Swarm::remove_listener(ListenerId id) {
  auto it = core_->listeners.find(id);
  if (it == core_->listeners.end()) return false;
  core_->drop_listener(it, {});
  return true;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : core_->listeners) out.insert(out.end(), l.addresses.begin(), l.addresses.end());
  return out;
}

// Success means that the dial was started, or was not needed. The outcome arrives later as
// ConnectionEstablished or OutgoingConnectionError.
Result<void> Swarm::dial(DialOptions o) {
  if (core_->closed) return Error::cancelled;
  if (o.peer && *o.peer == core_->local) return Error::local_peer;
  if (o.peer && o.only_if_disconnected && (is_connected(*o.peer) || core_->dialing.count(*o.peer))) return {};
  std::vector<Multiaddr> addrs = std::move(o.addresses);
  // Behaviours are asked for addresses when the caller gave none; given addresses are used without
  // additions.
  if (addrs.empty() && o.peer) {
    for (auto* b : core_->behaviours)
      for (auto& a : b->addresses_of_peer(*o.peer))
        if (!contains(addrs, a)) addrs.push_back(std::move(a));
  }
  std::vector<Multiaddr> usable;
  for (auto& a : addrs) {
    if (o.peer) {
      auto in_addr = a.peer_id();
      // An address naming a different peer is dropped. One naming nobody gets the wanted id
      // appended, so the transport is told whom to expect; duplicates are then compared in that
      // completed form.
      if (in_addr && *in_addr != *o.peer) continue;
      if (!in_addr) a = a.with_peer_id(*o.peer);
    } else if (auto in_addr = a.peer_id(); in_addr && *in_addr == core_->local) {
      continue;
    }
    if (core_->transport_for_dial(a) && !contains(usable, a)) usable.push_back(std::move(a));
  }
  if (usable.empty()) {
    // Distinguishes knowing no address from having addresses of which none was usable. This
    // failure reaches the caller and the hooks before dial returns, and no event is queued for it.
    const ErrorCode ec = addrs.empty() ? ErrorCode(Error::no_addresses) : ErrorCode(Error::unsupported_address);
    for (auto* b : core_->behaviours) b->on_dial_failure(o.peer, ec);
    return ec;
  }
  auto ds = std::make_shared<DialState>();
  ds->peer = o.peer;
  ds->addresses = std::move(usable);
  // No more workers than addresses: 3 addresses with a limit of 8 start 3.
  ds->workers = std::min(core_->config.max_concurrent_dials, ds->addresses.size());
  if (o.peer) core_->dialing.insert(*o.peer);
  for (std::size_t i = 0; i < ds->workers; ++i) core_->tasks.spawn(Core::dial_worker(core_, ds), "dial");
  return {};
}

Result<void> Swarm::dial(const Multiaddr& addr) {
  DialOptions o;
  o.peer = addr.peer_id();
  o.addresses.push_back(addr);
  o.only_if_disconnected = false;
  return dial(std::move(o));
}

Result<void> Swarm::dial(const PeerId& peer) {
  DialOptions o;
  o.peer = peer;
  return dial(std::move(o));
}

void Swarm::add_external_address(const Multiaddr& addr) {
  if (contains(core_->external, addr)) return;
  core_->external.push_back(addr);
  core_->push(ExternalAddrConfirmed{addr});
  for (auto* b : core_->behaviours) b->on_external_address_confirmed(addr);
}

void Swarm::remove_external_address(const Multiaddr& addr) {
  auto& v = core_->external;
  v.erase(std::remove(v.begin(), v.end(), addr), v.end());
}

std::vector<Multiaddr> Swarm::external_addresses() const { return core_->external; }

void Swarm::set_protected_peers(PeerFilter is_protected) { core_->is_protected = std::move(is_protected); }

bool Swarm::is_connected(const PeerId& peer) const { return core_->count_to(peer) > 0; }

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [id, c] : core_->conns)
    if (std::find(out.begin(), out.end(), c->info.peer) == out.end()) out.push_back(c->info.peer);
  return out;
}

std::vector<ConnectionInfo> Swarm::connections() const {
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : core_->conns) out.push_back(c->info);
  // The table is unordered. Ids are handed out in rising order, so sorting by id lists the
  // connections oldest first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::vector<ConnectionId> Swarm::connections_to(const PeerId& peer) const {
  std::vector<ConnectionId> out;
  for (const auto& [id, c] : core_->conns)
    if (c->info.peer == peer) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<ConnectionInfo> Swarm::connection_info(ConnectionId id) const {
  if (const ConnectionInfo* info = find_connection(id)) return *info;
  return std::nullopt;
}

// The pointer leads into the connection's state and may dangle once the connection is removed, so
// do not keep it across a suspension; connection_info returns a copy.
const ConnectionInfo* Swarm::find_connection(ConnectionId id) const {
  auto it = core_->conns.find(id);
  return it == core_->conns.end() ? nullptr : &it->second->info;
}

// Returns true when the peer has any entry, even one already closing. The closes are merely
// started here.
bool Swarm::disconnect_peer(const PeerId& peer) {
  bool any = false;
  for (const auto& [id, c] : core_->conns) {
    if (c->info.peer != peer) continue;
    core_->close_connection(c);
    any = true;
  }
  return any;
}

void Swarm::close_connection(ConnectionId id) {
  auto it = core_->conns.find(id);
  if (it != core_->conns.end()) core_->close_connection(it->second);
}

awaitable<Result<StreamPtr>> Swarm::open_stream(ConnectionId id, std::vector<std::string> protocols, bool keep_alive,
                                                bool lazy) {
  // These copies keep Core and the connection state alive across the suspensions below, even if
  // the Swarm object goes away meanwhile. The iterator is not used after the first of them.
  auto core = core_;
  auto it = core->conns.find(id);
  if (it == core->conns.end() || it->second->closing) co_return Error::connection_closed;
  auto state = it->second;
  OutboundNegotiation negotiation(state);
  auto s = co_await state->muxed->open_stream();
  if (!s) co_return s.error();
  StreamPtr stream = std::move(*s);
  // The lazy path needs a single protocol, since with several the remote's choice must be known
  // first. A lazy request with more falls through to the full negotiation.
  if (lazy && protocols.size() == 1) {
    auto l = co_await multistream::dial_select_lazy(std::move(stream), protocols.front(), state->answered);
    if (!l) co_return l.error();
    stream = std::move(*l);
  } else {
    auto chosen = co_await with_timeout(core->config.stream_negotiation_timeout,
                                        multistream::dial_select(*stream, protocols));
    if (!chosen) {
      stream->reset();
      co_return chosen.error();
    }
    *state->answered = true;
  }
  // Built while `negotiation` still counts, so the connection passes from negotiating to held open
  // without a moment of looking idle.
  if (keep_alive) stream = std::make_unique<KeepAliveStream>(std::move(stream), state);
  co_return stream;
}

std::vector<std::string> Swarm::supported_protocols() const { return core_->protocols(); }

void Swarm::spawn(awaitable<void> task, const char* name) { core_->tasks.spawn(std::move(task), name); }

void Swarm::spawn(awaitable<void> task, const char* name, Duration timeout) {
  core_->tasks.spawn(std::move(task), name, timeout);
}

std::size_t Swarm::task_count() const { return core_->tasks.size(); }

awaitable<SwarmEvent> Swarm::next_event() {
  auto core = core_;
  for (;;) {
    if (!core->events.empty()) {
      SwarmEvent e = std::move(core->events.front());
      core->events.pop_front();
      co_return e;
    }
    // Queued swarm events go first. BehaviourReady is never queued but derived from has_events(),
    // so it comes back at once, call after call, until the owner has drained that behaviour. With
    // several ready, the one added first is named.
    for (auto* b : core->behaviours)
      if (b->has_events()) co_return BehaviourReady{b};
    co_await core->wake.wait();
  }
}

void Swarm::notify_behaviour_event() { core_->wake.notify(); }

awaitable<void> Swarm::shutdown() {
  auto core = core_;
  if (core->closed) co_return;
  core->closed = true;
  for (auto& [id, l] : core->listeners) l.listener->close();
  core->listeners.clear();
  // Collected before cancelling, because the ending inbound loops erase their entries from `conns`
  // while this coroutine is suspended in the closes below.
  std::vector<std::shared_ptr<MuxedConnection>> open;
  for (auto& [id, c] : core->conns) open.push_back(c->muxed);
  core->tasks.cancel_all();
  for (auto& m : open) {
    // Connections are closed one after another with up to 2 s each, so three that do not respond
    // can take about 6 s.
    if (!m->is_closed()) co_await with_timeout(std::chrono::seconds(2), [](std::shared_ptr<MuxedConnection> c) -> awaitable<Result<void>> {
      co_await c->close();
      co_return Result<void>{};
    }(m));
  }
  // Waits for the tasks before the table is cleared and behaviours are detached, so tasks still
  // winding down find both in place.
  co_await core->tasks.join();
  core->conns.clear();
  for (auto* b : core->behaviours) b->attach(nullptr);
  core->behaviours.clear();
}

// Replaces a wildcard IP by the addresses of the interfaces that are up, keeping the remaining
// components. An IPv4 wildcard with a TCP port, on a host with loopback and one LAN address, gives
// two results with that same port. Anything else, or a failed interface query, returns the input
// as it is.
std::vector<Multiaddr> expand_unspecified(const Multiaddr& bound) {
  const auto& c = bound.components();
  if (c.empty() || c[0].opaque) return {bound};
  const bool v4 = c[0].proto() == Proto::ip4;
  const bool v6 = c[0].proto() == Proto::ip6;
  const bool unspecified = (v4 || v6) && std::all_of(c[0].value.begin(), c[0].value.end(), [](auto b) { return b == 0; });
  if (!unspecified) return {bound};
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {bound};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    Multiaddr m;
    if (v4 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The address is stored in network byte order, so its four bytes can be taken as they lie.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
      m = Multiaddr().with(Proto::ip4, BytesView(b, 4));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (sa->sin6_scope_id != 0) continue;  // link-local needs a zone
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sa->sin6_addr);
      m = Multiaddr().with(Proto::ip6, BytesView(b, 16));
    } else {
      continue;
    }
    for (std::size_t k = 1; k < c.size(); ++k) m = m.with(c[k].proto(), c[k].value);
    if (!contains(out, m)) out.push_back(std::move(m));
  }
  freeifaddrs(list);
  // With no matching interface address the wildcard itself is returned, so the result is never
  // empty.
  if (out.empty()) out.push_back(bound);
  return out;
}

}  // namespace netstack
