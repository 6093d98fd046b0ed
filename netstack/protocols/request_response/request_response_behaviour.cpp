/*
 * Runs request exchanges in both directions as coroutines spawned on the swarm, at most
 * max_concurrent_streams per direction on a connection. An outbound request starts on an existing
 * connection, queues there for a free stream, or is parked by peer until a dial ends;
 * finish_outbound reports the result, and outbound_done starts the next in line. An inbound stream
 * gets a task that reads the request, emits it with a ResponseChannel and sleeps until the shared
 * InboundSlot closes. The stream counts in connections_ must rise before a task is spawned and
 * fall once when it ends, because they decide both queueing and when an entry is forgotten.
 */
#include "netstack/protocols/request_response/request_response_behaviour.h"

#include "netstack/core/deadline.h"
#include "netstack/core/log.h"
#include "netstack/core/wake_signal.h"
#include "netstack/protocols/request_response/request_response_protocol.h"
#include "netstack/swarm/swarm.h"

namespace netstack::request_response {

namespace detail {

// Shared by an inbound exchange's task and its ResponseChannel. `open`
// turns false once answered, dropped, timed out or disconnected; `wake`
// tells the task that something changed.
struct InboundSlot {
  explicit InboundSlot(const Executor& ex, ConnectionId c) : connection(c), wake(ex) {}
  ConnectionId connection;
  bool open = true;
  // Optional, so that an empty answer, which is still sent, differs from no answer.
  std::optional<Bytes> response;
  // refuse() also sets it, to the owner's reason. serve_inbound tests it before `response`.
  ErrorCode failure;  // set when the connection went away
  WakeSignal wake;
};

}  // namespace detail

namespace {
constexpr const char* kLog = "netstack::request_response";
}

// The channel being overwritten is released first, so a request it still held unanswered ends as
// response_omitted instead of waiting for its deadline. The self-check keeps a self-move from
// dropping a live request.
ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ResponseChannel::~ResponseChannel() { release(); }

bool ResponseChannel::is_open() const { return slot_ && slot_->open; }

void ResponseChannel::release() {
  if (!slot_) return;
  if (slot_->open) {
    // Dropped unanswered.
    slot_->open = false;
    // Neither `response` nor `failure` is set here, which serve_inbound turns into
    // response_omitted.
    slot_->wake.notify();
  }
  slot_.reset();
}

Behaviour::Behaviour(Config config) : config_(std::move(config)) {
  // Keeps the pointer non-null for inbound_budget(), which dereferences it, and for the holds
  // taken in on_inbound_stream.
  if (!config_.inbound_budget) config_.inbound_budget = std::make_shared<InboundBudget>(kDefaultInboundBudget);
}

Behaviour::~Behaviour() = default;

// Uses the first connection that has an entry, even if its streams are all taken and another
// connection has room: the request then queues on that one.
RequestId Behaviour::send_request(const PeerId& peer, Bytes request) {
  const RequestId id{next_id_++};
  Outbound out{id, peer, std::move(request)};
  if (swarm() != nullptr) {
    for (ConnectionId cid : swarm()->connections_to(peer)) {
      Connection* conn = entry(cid);
      if (conn == nullptr) continue;
      start_or_queue(*conn, std::move(out));
      return id;
    }
  }
  // Parked before dialling, because the dial may report its failure from inside the call and
  // on_dial_failure must find the request. Without a swarm the request takes the same path and
  // ends in dial_failure.
  awaiting_dial_[peer].push_back(std::move(out));
  auto dialled = swarm() != nullptr ? swarm()->dial(peer) : Result<void>(netstack::Error::cancelled);
  if (!dialled) {
    // The swarm may already have reported the failure through
    // on_dial_failure; fail whatever is still waiting.
    on_dial_failure(peer, dialled.error());
  }
  return id;
}

void Behaviour::prepare_stream(const PeerId& peer) {
  if (swarm() == nullptr) return;
  for (ConnectionId cid : swarm()->connections_to(peer)) {
    Connection* conn = entry(cid);
    if (conn == nullptr) continue;
    if (conn->prepared || !conn->waiting.empty() || conn->outbound >= config_.max_concurrent_streams) return;
    // The stream takes its place in the limit now, before it is negotiated. A request that claims
    // it inherits this count, so claim_prepared adds nothing.
    ++conn->outbound;
    conn->prepared = std::make_shared<Prepared>(swarm()->get_executor());
    swarm()->spawn(run_prepared(conn->info, conn->prepared), "request-response prepared stream");
    return;
  }
}

Result<void> Behaviour::send_response(ResponseChannel channel, Bytes response) {
  // Taking the slot out leaves the channel empty, so its destructor does not report the request as
  // dropped.
  auto slot = std::move(channel.slot_);
  if (!slot || !slot->open) return Error::connection_closed;
  // Closed before the wake-up, since the waiting task leaves its loop only when `open` is false.
  slot->open = false;
  slot->response = std::move(response);
  slot->wake.notify();
  return {};
}

void Behaviour::refuse(ResponseChannel channel, ErrorCode reason) {
  auto slot = std::move(channel.slot_);
  if (!slot || !slot->open) return;
  slot->open = false;
  slot->failure = reason;
  slot->wake.notify();
}

// The pointer stays good while other entries come and go, as std::map nodes do not move, but not
// once this entry is erased. Callers must not keep it across anything that may end an exchange.
Behaviour::Connection* Behaviour::entry(ConnectionId id) {
  if (auto it = connections_.find(id); it != connections_.end()) return &it->second;
  if (swarm() == nullptr) return nullptr;
  const ConnectionInfo* info = swarm()->find_connection(id);
  if (info == nullptr) return nullptr;
  return &connections_.emplace(id, Connection{link_of(*info), 0, 0, {}, nullptr}).first->second;
}

void Behaviour::drop_if_unused(std::map<ConnectionId, Connection>::iterator it) {
  const Connection& conn = it->second;
  if (conn.outbound == 0 && conn.inbound == 0 && conn.waiting.empty() && !conn.prepared) connections_.erase(it);
}

// The spawned task may finish at once and drop the entry, so `conn` must not be used after this
// returns.
void Behaviour::start_or_queue(Connection& conn, Outbound request) {
  if (conn.prepared) {
    // Requests already waiting go first.
    conn.waiting.push_back(std::move(request));
    claim_prepared(conn);
    return;
  }
  if (conn.outbound >= config_.max_concurrent_streams) {
    conn.waiting.push_back(std::move(request));
    return;
  }
  ++conn.outbound;
  swarm()->spawn(run_outbound(conn.info, std::move(request)), "request-response outbound", config_.request_timeout);
}

void Behaviour::claim_prepared(Connection& conn) {
  if (!conn.prepared || conn.waiting.empty()) return;
  // Emptying the entry's pointer is what marks the stream as claimed: run_prepared compares it
  // with its own. If the stream is still being negotiated, the cancel has no wait to end, and that
  // comparison alone makes the task go on to the request.
  auto prepared = std::move(conn.prepared);
  prepared->request = std::move(conn.waiting.front());
  conn.waiting.pop_front();
  prepared->claimed.cancel();
}

// Frees one stream and fills the room from the queue. With a limit of 100, 100 open and 3 waiting,
// the count falls to 99, one request starts, the count is 100 again and the loop stops with 2
// waiting. After the connection has closed there is no entry and nothing to do.
void Behaviour::outbound_done(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (it->second.outbound > 0) --it->second.outbound;
  claim_prepared(it->second);
  // A request started here may end at once, and come back through here
  // before start_or_queue returns: the entry is looked up again after each.
  for (;;) {
    it = connections_.find(id);
    if (it == connections_.end()) return;
    auto& conn = it->second;
    if (conn.outbound >= config_.max_concurrent_streams || conn.waiting.empty()) break;
    Outbound next = std::move(conn.waiting.front());
    conn.waiting.pop_front();
    start_or_queue(conn, std::move(next));
  }
  drop_if_unused(it);
}

void Behaviour::inbound_done(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (it->second.inbound > 0) --it->second.inbound;
  drop_if_unused(it);
}

// `stream` belongs to the caller, so that when a deadline cuts this coroutine short the caller can
// still reset what was opened. `request` is only a view: the caller keeps the bytes alive until
// this ends. A stream passed in is used as it is.
awaitable<Result<Bytes>> Behaviour::attempt_outbound(ConnectionId id, BytesView request, StreamPtr& stream) {
  if (!stream) {
    std::vector<std::string> protocols{config_.protocol};
    auto opened = co_await swarm()->open_stream(id, std::move(protocols), true, true);
    if (!opened) co_return normalize(opened.error());
    stream = std::move(*opened);
  }
  co_return co_await exchange(*stream, request, config_.max_response_size);
}

awaitable<void> Behaviour::run_outbound(Link info, Outbound request) {
  StreamPtr stream;
  auto result = co_await within_task_deadline(attempt_outbound(info.id, request.request, stream));
  finish_outbound(info, request, std::move(stream), std::move(result));
}

void Behaviour::finish_outbound(const Link& info, Outbound& request, StreamPtr stream, Result<Bytes> result) {
  if (result) {
    emit(ResponseReceived{info.peer, info.id, request.id, std::move(*result)});
  } else {
    if (stream) stream->reset();
    NETSTACK_DEBUG(kLog, "{} request {} to {} failed: {}", config_.protocol, request.id.value,
                   info.peer.to_base58(), result.error().message());
    emit(OutboundFailure{info.peer, info.id, request.id, normalize(result.error())});
  }
  // Lets go of the stream before outbound_done may open another in its place.
  stream.reset();
  outbound_done(info.id);
}

awaitable<void> Behaviour::run_prepared(Link info, std::shared_ptr<Prepared> prepared) {
  // Negotiated in full now, so the request needs no round trip later. When
  // this fails the request opens a stream of its own and meets the error
  // there.
  StreamPtr stream;
  std::vector<std::string> protocols{config_.protocol};
  if (auto opened = co_await with_timeout(config_.request_timeout,
                                          swarm()->open_stream(info.id, std::move(protocols), true, false))) {
    stream = std::move(*opened);
  }
  // False once a request has claimed the stream or the connection's entry is gone. Comparing
  // pointers also tells this stream from one prepared later.
  const auto unclaimed = [&] {
    auto it = connections_.find(info.id);
    return it != connections_.end() && it->second.prepared == prepared;
  };
  // A claim made during negotiation must skip the wait, as its cancel came before the timer was
  // armed. With the default 10 s time-out the wait lasts 5 s.
  if (unclaimed()) {
    // The peer waits for a request's bytes only until its own request
    // time-out.
    prepared->claimed.expires_after(config_.request_timeout / 2);
    co_await prepared->claimed.async_wait(use_nothrow);
  }
  if (!prepared->request) {
    // Left in place, the pointer would let a later request move into a task that has ended, and
    // would keep drop_if_unused from erasing the entry.
    if (unclaimed()) connections_.find(info.id)->second.prepared.reset();
    if (stream) stream->reset();
    outbound_done(info.id);
    co_return;
  }
  Outbound request = std::move(*prepared->request);
  // The request gets a full time-out counted from its claim, not from when the stream was
  // prepared.
  auto result = co_await with_timeout(config_.request_timeout, attempt_outbound(info.id, request.request, stream));
  finish_outbound(info, request, std::move(stream), std::move(result));
}

void Behaviour::on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) {
  const RequestId id{next_id_++};
  Connection* conn = entry(info.id);
  if (conn == nullptr || conn->inbound >= config_.max_concurrent_streams) {
    stream->reset();
    emit(InboundFailure{info.peer, info.id, id, Error::stream_limit});
    return;
  }
  // Every open inbound stream costs something before its first byte, so the
  // budget also bounds how many are open across all peers.
  BudgetHold hold(config_.inbound_budget);
  if (!hold.take(InboundBudget::kStreamCost)) {
    stream->reset();
    emit(InboundFailure{info.peer, info.id, id, Error::budget_exhausted});
    // entry() may have made this entry just for the refused stream.
    if (auto it = connections_.find(info.id); it != connections_.end()) drop_if_unused(it);
    return;
  }
  ++conn->inbound;
  swarm()->spawn(run_inbound(link_of(info), std::move(stream), id, std::move(hold)), "request-response inbound",
                 config_.request_timeout);
}

awaitable<Result<void>> Behaviour::serve_inbound(const Link& info, Stream& stream, RequestId id,
                                                 std::shared_ptr<detail::InboundSlot> slot, BudgetHold& hold) {
  Result<Bytes> request = netstack::Error::timeout;
  // A separate timer is needed only when it would fire first. With 2 s for reading and 10 s in
  // all, a stalled request fails after 2 s; with the defaults, both 10 s, the outer deadline does
  // the work.
  if (config_.request_read_timeout < config_.request_timeout) {
    request = co_await with_timeout(config_.request_read_timeout, read_request(stream, config_.max_request_size, hold));
  } else {
    // The whole exchange's deadline covers the read.
    request = co_await read_request(stream, config_.max_request_size, hold);
  }
  if (!request) co_return request.error();
  emit(RequestReceived{info.peer, info.id, id, std::move(*request), ResponseChannel(slot)});
  // Wait for the owner to answer (or drop the channel).
  while (slot->open) {
    if (!co_await slot->wake.wait()) co_return netstack::Error::cancelled;
  }
  if (slot->failure) co_return slot->failure;
  if (!slot->response) co_return Error::response_omitted;
  co_return co_await write_response(stream, *slot->response);
}

awaitable<void> Behaviour::run_inbound(Link info, StreamPtr stream, RequestId id, BudgetHold hold) {
  auto slot = std::make_shared<detail::InboundSlot>(co_await asio::this_coro::executor, info.id);
  // Lets on_connection_closed find the slot by its connection and wake the task.
  inbound_.emplace(id, slot);
  // The request's bytes stay charged until the exchange ends.
  auto result = co_await within_task_deadline(serve_inbound(info, *stream, id, slot, hold));
  // After a timeout the owner may still hold the channel: closing the slot makes a late
  // send_response return connection_closed instead of storing an answer nobody will write.
  slot->open = false;
  inbound_.erase(id);
  if (result) {
    emit(ResponseSent{info.peer, info.id, id});
  } else {
    stream->reset();
    NETSTACK_DEBUG(kLog, "{} inbound request {} from {} failed: {}", config_.protocol, id.value,
                   info.peer.to_base58(), result.error().message());
    emit(InboundFailure{info.peer, info.id, id, normalize(result.error())});
  }
  stream.reset();
  inbound_done(info.id);
}

void Behaviour::on_connection_established(const ConnectionInfo& info, std::size_t) {
  // A connection gets its entry when the first request or stream needs
  // one: most connections never carry this protocol.
  auto waiting = awaiting_dial_.find(info.peer);
  if (waiting == awaiting_dial_.end()) return;
  connections_.emplace(info.id, Connection{link_of(info), 0, 0, {}, nullptr});
  // Taken out of the map before any request starts, so the loop does not depend on awaiting_dial_
  // staying unchanged. If 130 requests were parked and the limit is 100, those past the free
  // streams queue on the connection.
  auto requests = std::move(waiting->second);
  awaiting_dial_.erase(waiting);
  for (auto& r : requests) {
    // A request that ended at once may have dropped the entry.
    auto it = connections_.try_emplace(info.id, Connection{link_of(info), 0, 0, {}, nullptr}).first;
    start_or_queue(it->second, std::move(r));
  }
}

void Behaviour::on_connection_closed(const ConnectionInfo& info, std::size_t) {
  if (auto it = connections_.find(info.id); it != connections_.end()) {
    // Streams in flight fail by themselves; what waits for a stream fails now.
    if (auto& prepared = it->second.prepared) prepared->claimed.cancel();
    for (auto& r : it->second.waiting) {
      emit(OutboundFailure{r.peer, info.id, r.id, Error::connection_closed});
    }
    connections_.erase(it);
  }
  for (auto& [id, slot] : inbound_) {
    // A slot already closed keeps its outcome: an answer being written is not turned into a
    // failure here.
    if (slot->connection != info.id || !slot->open) continue;
    slot->open = false;
    slot->failure = Error::connection_closed;
    slot->wake.notify();
  }
}

void Behaviour::on_dial_failure(const std::optional<PeerId>& peer, ErrorCode error) {
  if (!peer) return;
  auto it = awaiting_dial_.find(*peer);
  if (it == awaiting_dial_.end()) return;
  if (swarm() != nullptr && swarm()->is_connected(*peer)) return;  // another dial won
  // Removed before reporting, so a second call for the same failed dial, as send_request may make,
  // finds nothing and no request fails twice.
  auto requests = std::move(it->second);
  awaiting_dial_.erase(it);
  for (auto& r : requests) {
    NETSTACK_DEBUG(kLog, "{} request {} to {}: dial failed: {}", config_.protocol, r.id.value,
                   r.peer.to_base58(), error.message());
    // The event carries dial_failure whatever the cause; `error` itself goes only to the log.
    emit(OutboundFailure{r.peer, std::nullopt, r.id, Error::dial_failure});
  }
}

}  // namespace netstack::request_response
