/*
 * Runs the peer-to-peer node as one loop on a strand, fed by the swarm's events and by commands
 * from a channel, and reports what happens through an event channel. create() builds the parts;
 * run() then owns the service, listens, starts the command pump and the stranger log, and serves
 * one command or event at a time until a shutdown command ends the loop. Connection events update
 * connected_peers_ first and are sent on afterwards. finish() closes things down in a fixed order
 * and ends the event stream with an empty item.
 */
#include "src/p2p/network.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "src/logging/log.h"
#include "src/logging/log_rate_limiter.h"
#include "src/p2p/checks_pool.h"
#include "src/p2p/network_thread.h"
#include "src/services/contacts_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

constexpr std::string_view kLog = kNetworkLogTarget;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string describe(const boost::system::error_code& ec) { return ec ? ec.message() : std::string("no error"); }

std::string endpoint_text(const netstack::ConnectionInfo& c) {
  if (c.role == netstack::Role::dialer) return fmt::format("Dialer {{ address: {} }}", c.remote_address.to_string());
  return fmt::format("Listener {{ local_addr: {}, send_back_addr: {} }}", c.local_address.to_string(),
                     c.remote_address.to_string());
}

}  // namespace

// Commands taken off the channel wait here, one at a time, so that the loop
// can wait for the swarm and for commands through one call: the swarm's
// next_event reports the inbox like any behaviour with events.
class NetworkService::CommandInbox final : public netstack::Behaviour {
 public:
  // One slot is enough: at most one command waits, and a signal sent before pump() waits for it is
  // kept.
  explicit CommandInbox(const netstack::Executor& ex) : taken_(ex, 1) {}

  bool has_events() const override { return item_.has_value(); }

  std::optional<CommandItem> take() {
    auto item = std::move(item_);
    // A moved-from optional still holds a value, so without the reset has_events() would stay
    // true.
    item_.reset();
    // The result is ignored: if the slot is full, a signal to wake pump() is already there.
    if (item) taken_.try_send(boost::system::error_code{});
    return item;
  }
  void clear() { item_.reset(); }

  // Moves commands from the channel into the inbox, one at a time; ends when
  // the channel closes or the swarm cancels it.
  awaitable<void> pump(std::shared_ptr<CommandChannel> channel) {
    for (;;) {
      // Waits until the inbox is empty. item_ is tested again after each signal, so a signal alone
      // never lets the next command overwrite one not yet served.
      while (item_) {
        auto [ec] = co_await taken_.async_receive(netstack::use_nothrow);
        if (ec) co_return;
      }
      auto item = co_await channel->receive();
      if (!item) co_return;
      item_ = std::move(*item);
      notify();
    }
  }

 private:
  std::optional<CommandItem> item_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> taken_;
};

EventReceiver::~EventReceiver() {
  // Closing fails waiting and later sends, so the service does not hang on a full channel that
  // nobody reads.
  if (ch_) ch_->close();
}

awaitable<std::optional<NetworkEvent>> EventReceiver::receive() {
  if (!ch_) co_return std::nullopt;
  auto [ec, item] = co_await ch_->async_receive(netstack::use_nothrow);
  // The empty item that finish() sends last ends the stream just as a closed channel does.
  if (ec || !item) co_return std::nullopt;
  co_return std::move(item);
}

// Never waits. An empty result can mean that nothing is queued, that the channel is closed or that
// the end marker was read.
std::optional<NetworkEvent> EventReceiver::try_receive() {
  std::optional<NetworkEvent> out;
  if (ch_) {
    ch_->try_receive([&](boost::system::error_code ec, std::optional<NetworkEvent> e) {
      if (!ec) out = std::move(e);
    });
  }
  return out;
}

// inbox_ takes its executor from swarm_ and strangers_ its interval from config_, so those two
// members must be declared, and thereby initialised, first.
NetworkService::NetworkService(std::unique_ptr<NetworkSwarm> swarm, NetworkConfig config,
                               std::shared_ptr<services::IdentityService> identity_service,
                               std::shared_ptr<CommandChannel> commands, std::shared_ptr<EventChannel> events)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      command_receiver_(std::move(commands)),
      event_sender_(std::move(events)),
      inbox_(std::make_unique<CommandInbox>(swarm_->swarm().get_executor())),
      identity_service_(std::move(identity_service)),
      start_time_(std::chrono::steady_clock::now()),
      strangers_(std::make_shared<StrangerLog>(logging::SharedLogBudget::Options{config_.stranger_log_interval})),
      fairness_(std::random_device{}()) {
  swarm_->swarm().add_behaviour(*inbox_);
  // The callback keeps a raw this; the destructor releases the swarm before the other members, so
  // it does not outlive them.
  swarm_->swarm().set_protected_peers([this](const PeerId& peer) { return is_protected_peer(peer); });
}

// Relays are protected without a contact lookup. Another peer is not protected when its contact is
// missing, blocked or unreadable, or while there is no contacts service.
bool NetworkService::is_protected_peer(const PeerId& peer) const {
  if (strangers_->is_relay(peer.to_base58())) return true;
  if (!contacts_service_) return false;
  auto contact = contacts_service_->get_contact(peer.to_base58());
  if (!contact) {
    OSTREL_WARN(kLog, "Failed to read contact {}: {}", peer.to_base58(), contact.error().display());
    return false;
  }
  return contact->has_value() && !(*contact)->is_blocked;
}

NetworkService::~NetworkService() {
  // The swarm goes first: it detaches every behaviour it holds, the command
  // inbox among them.
  swarm_.reset();
}

Result<NetworkService::Parts> NetworkService::create(const netstack::Executor& strand, NetworkConfig config,
                                                     std::shared_ptr<services::IdentityService> identity_service,
                                                     const netstack::IdentityKey& key) {
  auto swarm = build_swarm(strand, key, config);
  if (!swarm) return swarm.error();
  auto commands = std::make_shared<CommandChannel>(strand, kCommandChannelCapacity);
  auto events = std::make_shared<EventChannel>(strand, kEventChannelCapacity);
  std::unique_ptr<NetworkService> service(
      new NetworkService(std::move(*swarm), std::move(config), std::move(identity_service), commands, events));
  // Taken before service is moved into Parts, as the pointer is null afterwards.
  auto strangers = service->strangers_;
  return Parts{std::move(service), NetworkHandle(commands), EventReceiver(events), std::move(strangers)};
}

// Brings up TCP, then QUIC, and stops at the first failure; TCP listeners already up are left for
// finish() to shut down.
awaitable<Result<void>> NetworkService::start_listening() {
  auto& swarm = swarm_->swarm();
  const std::string tcp_text = fmt::format("/ip4/0.0.0.0/tcp/{}", config_.tcp_port);
  auto tcp = Multiaddr::from_string(tcp_text);
  if (!tcp) co_return AppError::network("Invalid TCP address: " + tcp.error().message());
  if (auto l = swarm.listen_on(*tcp); !l) co_return AppError::network(l.error().message());
  OSTREL_INFO(kLog, "Listening on TCP: {}", tcp_text);
  co_await report_listen_addresses(swarm.listen_addresses().size());

  const std::string quic_text = fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", config_.quic_port);
  auto quic = Multiaddr::from_string(quic_text);
  if (!quic) co_return AppError::network("Invalid QUIC address: " + quic.error().message());
  if (auto added = swarm_->add_quic_transport(); !added) co_return added.error();
  // Counts the addresses that exist before QUIC listens, so that only the new ones are awaited:
  // with 2 before and 5 after, 3 are reported.
  const std::size_t before = swarm.listen_addresses().size();
  if (auto l = swarm.listen_on(*quic); !l) co_return AppError::network(l.error().message());
  OSTREL_INFO(kLog, "Listening on QUIC: {}", quic_text);
  co_await report_listen_addresses(swarm.listen_addresses().size() - before);
  co_return Result<void>{};
}

awaitable<void> NetworkService::report_listen_addresses(std::size_t queued) {
  // listen_on queued one event per address (taken without waiting); they
  // become events for the page, and the forwarder has a turn to pass them
  // on before anything else runs here.
  auto& swarm = swarm_->swarm();
  // queued must not exceed the events waiting, or next_event() would suspend here until something
  // else happened.
  for (; queued > 0; --queued) co_await handle_swarm_event(co_await swarm.next_event());
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// self is taken by value, so the service lives as long as this coroutine. The callback gets one
// call, with the listening error or with success.
awaitable<void> NetworkService::run(std::unique_ptr<NetworkService> self, ListeningCallback on_listening) {
  OSTREL_INFO(kLog, "Network service starting...");
  auto listening = co_await self->start_listening();
  if (!listening) {
    OSTREL_ERROR(kLog, "Failed to start listening: {}", listening.error().display());
    if (on_listening) on_listening(listening.error());
    // Needed on this path too, as finish() ends the event stream that the forwarder waits on.
    co_await self->finish();
    co_return;
  }
  if (on_listening) on_listening(Result<void>{});
  auto& swarm = self->swarm_->swarm();
  if (auto& mdns = self->swarm_->behaviour().mdns) mdns->start();

  OSTREL_INFO(kLog, "Auto-connecting to Ostrel relay...");
  self->connect_to_public_relays();

  swarm.spawn(self->inbox_->pump(self->command_receiver_), "network command pump");
  swarm.spawn(self->keep_stranger_log(), "stranger log");
  for (;;) {
    // Which source is looked at first is drawn each pass, so that a flood on
    // one side cannot starve the other.
    if ((self->fairness_() & 1U) != 0U && self->inbox_->has_events()) {
      auto item = self->inbox_->take();
      const bool done = co_await self->serve_command(std::move(*item));
      if (done) break;
      continue;
    }
    // Reached on an even draw or with an empty inbox. The swarm may itself report the inbox as
    // ready, and that command is served below.
    auto event = co_await swarm.next_event();
    if (auto* ready = std::get_if<netstack::BehaviourReady>(&event); ready && ready->behaviour == self->inbox_.get()) {
      // The inbox can be empty by now, when the branch above took the command before the swarm
      // reported it.
      if (auto item = self->inbox_->take()) {
        const bool done = co_await self->serve_command(std::move(*item));
        if (done) break;
      }
      continue;
    }
    co_await self->handle_swarm_event(std::move(event));
  }
  OSTREL_INFO(kLog, "Network service shutting down...");
  co_await self->finish();
}

awaitable<bool> NetworkService::serve_command(CommandItem item) {
  // Read first, because the command is moved into handle_command() next.
  const bool shutdown = std::holds_alternative<cmd::Shutdown>(item.command);
  auto response = co_await handle_command(std::move(item.command));
  // A requester that stopped waiting is not told. The answer waits until what
  // the command started (a request's first write) has gone out.
  if (item.reply) {
    NetworkThread::when_idle(
        [reply = std::move(*item.reply), response = std::move(response)]() mutable { reply.send(std::move(response)); });
  }
  co_return shutdown;
}

awaitable<void> NetworkService::finish() {
  // Nothing is taken after this: queued commands go unanswered and later
  // sends fail.
  command_receiver_->close();
  co_await swarm_->shutdown();
  inbox_->clear();
  // Acknowledgements still waiting are written once the swarm is down, and before the end marker,
  // so that their events reach the forwarder.
  co_await send_events(write_queued_acks());
  // Ends the forwarder once it has taken every event.
  co_await event_sender_->async_send(boost::system::error_code{}, std::nullopt, netstack::use_nothrow);
}

awaitable<void> NetworkService::send_event(NetworkEvent event) {
  // Waits for room; a closed channel (no forwarder) drops the event.
  co_await event_sender_->async_send(boost::system::error_code{}, std::optional<NetworkEvent>(std::move(event)),
                                     netstack::use_nothrow);
}

// ---- swarm events ----

void NetworkService::on_connection_established(const netstack::ConnectionEstablished& e,
                                               std::vector<NetworkEvent>& out) {
  const auto& c = e.connection;
  const std::string peer = c.peer.to_base58();
  OSTREL_ABOUT_PEER(logging::Level::Info, kLog, *strangers_, peer, "connected", "Connected to peer: {} at {}", peer,
                    endpoint_text(c));
  auto it = connected_peers_.find(c.peer);
  // A first connection, or one the swarm counts as the first, replaces the record and starts the
  // resends and pulls. A second one with a record present changes just the address and the time,
  // so that work is not started twice.
  if (it == connected_peers_.end() || e.established <= 1) {
    PeerInfo info;
    info.peer_id = peer;
    info.addresses = {c.remote_address.to_string()};
    info.is_connected = true;
    info.last_seen = unix_now();
    connected_peers_[c.peer] = std::move(info);
    out.push_back(events::PeerConnected{peer});
    resend_pending_messages(c.peer);
    refresh_contact_identity(c.peer);
    pull_from_contact(c.peer);
  } else {
    // A further connection to a peer already counted: it becomes the
    // recorded one; the versions identify reported stay.
    it->second.addresses = {c.remote_address.to_string()};
    it->second.last_seen = unix_now();
  }
  stats_.connected_peers = connected_peers_.size();
}

awaitable<void> NetworkService::keep_stranger_log() {
  using Peers = std::set<std::string, std::less<>>;
  boost::asio::steady_timer timer(swarm_->swarm().get_executor());
  for (;;) {
    // Read again on each pass, so that contacts added later, or a service set later, are picked
    // up.
    if (contacts_service_) {
      // Named, not a temporary in the co_await: g++ 12 destroys such a
      // temporary twice, releasing the service once too often.
      auto read = [contacts = contacts_service_]() -> Result<Peers> {
        // Runs on a check thread. The captured pointer keeps the service alive meanwhile, and the
        // ids or the error come back to this coroutine's executor.
        auto all = contacts->get_contacts();
        if (!all) return all.error();
        Peers ids;
        for (auto& c : *all) ids.insert(std::move(c.peer_id));
        return ids;
      };
      auto contacts = co_await run_checks(std::move(read));
      if (contacts) {
        strangers_->set_contacts(std::move(*contacts));
      } else {
        OSTREL_DEBUG(kLog, "Contacts not read for the stranger log: {}", contacts.error().display());
      }
    }
    // Twice an interval: a window's count follows its end within half an interval.
    timer.expires_after(strangers_->interval() / 2);
    auto [ec] = co_await timer.async_wait(netstack::use_nothrow);
    if (ec) co_return;
    strangers_->flush(kLog);
  }
}

void NetworkService::on_connection_closed(const netstack::ConnectionClosed& e, std::vector<NetworkEvent>& out) {
  const auto& c = e.connection;
  const std::string peer = c.peer.to_base58();
  OSTREL_ABOUT_PEER(logging::Level::Info, kLog, *strangers_, peer, "disconnected",
                    "Disconnected from peer: {} (cause: {})", peer,
                    e.cause ? fmt::format("Some({})", e.cause.message()) : std::string("None"));
  // A peer counts as connected while any connection to it is open.
  if (e.remaining == 0) {
    // Only a recorded peer yields the event, so it pairs with an earlier PeerConnected.
    if (connected_peers_.erase(c.peer) > 0) out.push_back(events::PeerDisconnected{peer});
    resends_.forget(c.peer);
  } else if (auto it = connected_peers_.find(c.peer); it != connected_peers_.end()) {
    // The closed connection may have been the recorded one, so the address is taken from the first
    // open connection that still has info. With none, the old address stays.
    for (const auto& id : swarm_->swarm().connections_to(c.peer)) {
      if (auto info = swarm_->swarm().connection_info(id)) {
        it->second.addresses = {info->remote_address.to_string()};
        break;
      }
    }
  }
  if (auto lost = lost_on_.find(c.id); lost != lost_on_.end()) {
    // Copied out, and the entry erased, before the resend, so that one closed connection starts it
    // once.
    const PeerId to = lost->second;
    lost_on_.erase(lost);
    send_lost_again(to);
  }
  stats_.connected_peers = connected_peers_.size();
}

awaitable<void> NetworkService::handle_swarm_event(netstack::SwarmEvent event) {
  std::vector<NetworkEvent> out;
  if (auto* ready = std::get_if<netstack::BehaviourReady>(&event)) {
    if (auto e = swarm_->behaviour().poll(ready->behaviour)) co_await handle_behaviour_event(std::move(*e));
    co_return;
  }
  if (auto* e = std::get_if<netstack::ConnectionEstablished>(&event)) {
    on_connection_established(*e, out);
  } else if (auto* e = std::get_if<netstack::ConnectionClosed>(&event)) {
    on_connection_closed(*e, out);
  } else if (auto* e = std::get_if<netstack::OutgoingConnectionError>(&event)) {
    if (e->peer) {
      OSTREL_WARN(kLog, "Failed to connect to peer {}: {}", e->peer->to_base58(), describe(e->error));
    } else {
      OSTREL_WARN(kLog, "Outgoing connection error: {}", describe(e->error));
    }
  } else if (auto* e = std::get_if<netstack::NewListenAddr>(&event)) {
    OSTREL_INFO(kLog, "Listening on: {}", e->address.to_string());
    listening_addresses_.push_back(e->address);
    out.push_back(events::ListeningOn{e->address.to_string()});
  } else if (auto* e = std::get_if<netstack::ExternalAddrConfirmed>(&event)) {
    OSTREL_INFO(kLog, "External address confirmed: {}", e->address.to_string());
    out.push_back(events::ExternalAddressDiscovered{e->address.to_string()});
  }
  // Sending can wait for room, so a slow reader of events holds this loop back instead of letting
  // a queue grow.
  for (auto& ev : out) co_await send_event(std::move(ev));
}

// ---- helpers ----

std::optional<PeerId> first_peer_id(const Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.proto() == netstack::Proto::p2p) {
      // For a relayed address such as /p2p/A/p2p-circuit/p2p/B this gives A, the relay. If the
      // first id does not parse, later ones are not tried.
      auto id = PeerId::from_bytes(c.value);
      if (id) return *id;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Drops each p2p component, not just the last: /p2p/A/p2p-circuit/p2p/B becomes /p2p-circuit.
Multiaddr without_p2p(const Multiaddr& addr) {
  Multiaddr out;
  for (const auto& c : addr.components()) {
    if (c.proto() != netstack::Proto::p2p) out = out.with(c.proto(), c.value);
  }
  return out;
}

// Picks the largest unit that the value reaches and trims the fraction: 1,500,000 ns is written as
// 1.500000000 and becomes 1.5ms. Zero falls through to the last unit, which takes any value, and
// gives 0ns.
std::string format_rtt(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  struct Unit {
    double scale;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1e9, "s"}, {1e6, "ms"}, {1e3, "µs"}, {1, "ns"}};
  for (const auto& u : kUnits) {
    if (ns >= u.scale || u.scale == 1) {
      std::string v = fmt::format("{:.9f}", ns / u.scale);
      // The nine decimals guarantee a point, which stops the trimming: 100.000000000 is cut to
      // "100." and then to 100, not to 1.
      v.erase(v.find_last_not_of('0') + 1);
      if (!v.empty() && v.back() == '.') v.pop_back();
      return v + u.name;
    }
  }
  return "0ns";
}

}  // namespace ostrel::p2p
