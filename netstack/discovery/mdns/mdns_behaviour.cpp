/*
 * Runs peer discovery as detached coroutines around one shared State. start() spawns
 * interface_loop, which opens a socket per usable address and gives each a receive_loop and a
 * query_loop, and expiry_loop, which ages the cache. A received datagram is decoded and then
 * either answered from the listen addresses or read for announcements; what changes in the cache
 * becomes an event that waits in a queue for poll(). State has no lock, so the loops and the
 * public methods must run on the same executor. The loops keep State alive beyond the Behaviour
 * and end once close() sets the flag and wakes their waits.
 */
#include "netstack/discovery/mdns/mdns_behaviour.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "netstack/core/log.h"
#include "netstack/discovery/mdns/mdns_peer_cache.h"
#include "netstack/discovery/mdns/mdns_records.h"

namespace netstack::mdns {
namespace {

constexpr const char* kLog = "netstack::mdns";
using udp = asio::ip::udp;

const asio::ip::address_v4 kGroup = asio::ip::make_address_v4(kIpv4Group);

// IPv4 addresses of the interfaces that are up and take multicast.
Result<std::vector<asio::ip::address_v4>> multicast_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrorCode(errno, boost::system::system_category());
  std::vector<asio::ip::address_v4> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    auto addr = asio::ip::address_v4(ntohl(sa->sin_addr.s_addr));
    // The result keys the socket map by address, so two interfaces with the same address count as
    // one.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  freeifaddrs(list);
  return out;
}

// Whether a routing socket, through which interfaces are listed, opens.
ErrorCode routing_socket_opens() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrorCode(errno, boost::system::system_category());
  ::close(fd);
  return {};
}

// A socket on port 5353 that receives the group only on `iface` and sends
// through it.
Result<std::shared_ptr<udp::socket>> open_socket(const Executor& ex, const asio::ip::address_v4& iface) {
  // Each step runs only if those before it succeeded, so ec keeps the first failure. Both reuse
  // options must be set before bind: the sockets of several interfaces, and other mDNS programs on
  // the host, share the port.
  auto s = std::make_shared<udp::socket>(ex);
  ErrorCode ec;
  s->open(udp::v4(), ec);
  if (!ec) s->set_option(udp::socket::reuse_address(true), ec);
  if (!ec) {
    int one = 1;
    if (::setsockopt(s->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = ErrorCode(errno, boost::system::system_category());
    }
  }
  if (!ec) {
    // Only the memberships of this socket, not every socket's on the host.
    int zero = 0;
    // With the Linux default of 1, a query arriving on one interface would also reach the sockets
    // of the others, and each would answer it.
    if (::setsockopt(s->native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
      ec = ErrorCode(errno, boost::system::system_category());
    }
  }
  if (!ec) s->bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
  if (!ec) s->set_option(asio::ip::multicast::join_group(kGroup, iface), ec);
  if (!ec) s->set_option(asio::ip::multicast::outbound_interface(iface), ec);
  // Loopback lets other processes on this host hear us, and brings our own queries back to
  // receive_loop, which answers them.
  if (!ec) s->set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) s->set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return ec;
  return s;
}

}  // namespace

// Owned jointly by the Behaviour and the running loops, hence enable_shared_from_this:
// refresh_interfaces hands out further owners. The timers are built from the member ex, so ex must
// stay declared before them.
struct Behaviour::State : std::enable_shared_from_this<Behaviour::State> {
  State(Executor e, PeerId l, Config c)
      : ex(std::move(e)), local(std::move(l)), config(c), peer_name(random_peer_name()), expiry_timer(ex), poll_timer(ex) {}

  Executor ex;
  PeerId local;
  Config config;
  std::string peer_name;
  std::vector<Multiaddr> listen;
  PeerCache cache;
  std::deque<Event> events;
  struct Iface {
    std::shared_ptr<udp::socket> socket;
    std::shared_ptr<asio::steady_timer> query_timer;
    // The loops hold their own pointers to the socket and timer, so erasing the map entry would
    // not stop them. Closing and cancelling completes their pending waits, after which they see
    // the closed socket or the timer's error and leave.
    void close() {
      ErrorCode ignored;
      socket->close(ignored);
      query_timer->cancel();
    }
  };
  std::map<asio::ip::address_v4, Iface> sockets;
  asio::steady_timer expiry_timer;
  asio::steady_timer poll_timer;
  std::function<void()> notify;
  // Set once and not cleared. The loops test it after their waits, since close() may have run
  // while they were suspended.
  bool closed = false;

  // The event is queued before notify is called, so whoever is woken finds it through has_events()
  // or poll().
  void emit(Event e) {
    events.push_back(std::move(e));
    if (notify) notify();
  }

  void refresh_interfaces() {
    auto ifaces = multicast_interfaces();
    if (!ifaces) {
      NETSTACK_WARN(kLog, "cannot list interfaces: {}", ifaces.error().message());
      // A failed listing says nothing about which interfaces are gone, so the open sockets stay
      // until a later pass.
      return;
    }
    for (auto it = sockets.begin(); it != sockets.end();) {
      if (std::find(ifaces->begin(), ifaces->end(), it->first) != ifaces->end()) {
        ++it;
        continue;
      }
      NETSTACK_DEBUG(kLog, "interface {} gone", it->first.to_string());
      it->second.close();
      it = sockets.erase(it);
    }
    for (const auto& iface : *ifaces) {
      if (sockets.count(iface) != 0) continue;
      auto socket = open_socket(ex, iface);
      if (!socket) {
        NETSTACK_WARN(kLog, "no mDNS socket on {}: {}", iface.to_string(), socket.error().message());
        // The address is not put in the map, so the next pass, kInterfacePollInterval later, tries
        // it again.
        continue;
      }
      NETSTACK_DEBUG(kLog, "listening on interface {}", iface.to_string());
      Iface entry{*socket, std::make_shared<asio::steady_timer>(ex)};
      sockets.emplace(iface, entry);
      auto self = shared_from_this();
      asio::co_spawn(ex, receive_loop(self, entry.socket), asio::detached);
      asio::co_spawn(ex, query_loop(self, entry.socket, entry.query_timer), asio::detached);
    }
  }

  // The datagram is taken by value so that the coroutine frame owns the bytes until the send
  // completes. A send error is dropped; the next query or answer is a new attempt.
  static awaitable<void> send(std::shared_ptr<udp::socket> socket, Bytes datagram) {
    co_await socket->async_send_to(asio::buffer(datagram), udp::endpoint(kGroup, kPort), use_nothrow);
  }

  // Peers learn of us only from answers (ours to our own queries too), and
  // an answer carries the listen addresses known when it is sent; the first
  // query goes out before the swarm listens. So the gap grows from
  // kFirstQueryGap, doubling, to query_interval, and peers hear of us soon
  // after we listen.
  static awaitable<void> query_loop(std::shared_ptr<State> self, std::shared_ptr<udp::socket> socket,
                                    std::shared_ptr<asio::steady_timer> timer) {
    std::chrono::steady_clock::duration gap = kFirstQueryGap;
    while (!self->closed && socket->is_open()) {
      co_await send(socket, build_query());
      const std::chrono::steady_clock::duration interval = self->config.query_interval;
      // With the defaults the waits are 0.5, 1, 2 and so on up to 256 seconds, then 300: 512 is
      // cut to the interval here, and from then on each doubled 600 is cut again. A query_interval
      // below kFirstQueryGap applies from the first wait.
      gap = std::min(gap, interval);
      timer->expires_after(gap);
      gap *= 2;
      auto [ec] = co_await timer->async_wait(use_nothrow);
      if (ec) break;
    }
  }

  static awaitable<void> receive_loop(std::shared_ptr<State> self, std::shared_ptr<udp::socket> socket) {
    std::vector<std::uint8_t> buf(kMaxPacketSize);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, use_nothrow);
      // This test must precede the one on ec: closing the socket ends the pending receive with an
      // error, and continuing on that error would spin on a closed socket.
      if (self->closed || !socket->is_open()) co_return;
      if (ec) {
        NETSTACK_DEBUG(kLog, "receive failed: {}", ec.message());
        continue;
      }
      auto message = decode_message(BytesView(buf.data(), n));
      if (!message) {
        NETSTACK_TRACE(kLog, "bad datagram from {}: {}", from.address().to_string(), message.error().message());
        continue;
      }
      if (is_service_query(*message)) {
        // All datagrams are built before the first send, so a change to the listen addresses while
        // a send is suspended cannot disturb the loop. They go to the group through the socket
        // that heard the query.
        for (auto& d : build_responses(self->peer_name, self->local, self->listen, self->config.ttl)) {
          co_await send(socket, std::move(d));
        }
        continue;
      }
      auto announced = parse_announcements(*message, self->local);
      if (announced.empty()) continue;
      // Expiries may move even when nothing is fresh: a time-to-live of 0 for a known pair sets
      // its expiry to now. So the timer is woken below whether or not an event goes out.
      auto fresh = self->cache.add(announced, Clock::now());
      if (!fresh.empty()) self->emit(Discovered{std::move(fresh)});
      self->expiry_timer.cancel();  // re-arm for the new earliest expiry
    }
  }

  // Sleeps until the earliest expiry, or an hour when the cache is empty. The result of the wait
  // is ignored because a timeout and a cancel lead to the same work: expire what is due, then
  // compute the next deadline. After an early wake with nothing due, no event is emitted.
  static awaitable<void> expiry_loop(std::shared_ptr<State> self) {
    while (!self->closed) {
      auto next = self->cache.next_expiry();
      self->expiry_timer.expires_at(next ? *next : Clock::now() + std::chrono::hours(1));
      co_await self->expiry_timer.async_wait(use_nothrow);
      if (self->closed) co_return;
      auto gone = self->cache.expire(Clock::now());
      if (!gone.empty()) self->emit(Expired{std::move(gone)});
    }
  }

  static awaitable<void> interface_loop(std::shared_ptr<State> self) {
    while (!self->closed) {
      self->refresh_interfaces();
      self->poll_timer.expires_after(kInterfacePollInterval);
      co_await self->poll_timer.async_wait(use_nothrow);
    }
  }

  void close() {
    closed = true;
    // The callback holds a bare pointer to the Behaviour, which State can outlive, so it must be
    // gone before the Behaviour is.
    notify = nullptr;
    for (auto& [iface, entry] : sockets) entry.close();
    sockets.clear();
    expiry_timer.cancel();
    poll_timer.cancel();
  }
};

Result<std::unique_ptr<Behaviour>> Behaviour::create(Executor ex, const PeerId& local, Config config) {
  // Interfaces are listed through the kernel's routing socket: it must open.
  // (Listing them here would only be repeated by start().)
  if (auto ec = routing_socket_opens(); ec) return ec;
  // The port must be open to us, whichever interfaces exist right now.
  {
    // The probe sets the same reuse options as open_socket, so another mDNS program on the port
    // does not make it fail. It closes at the end of this block, before start() opens the real
    // sockets.
    udp::socket probe(ex);
    ErrorCode ec;
    probe.open(udp::v4(), ec);
    if (!ec) probe.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) {
      int one = 1;
      if (::setsockopt(probe.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec = ErrorCode(errno, boost::system::system_category());
      }
    }
    if (!ec) probe.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
    if (ec) return ec;
  }
  const bool at_once = config.start_at_once;
  auto state = std::make_shared<State>(ex, local, config);
  std::unique_ptr<Behaviour> b(new Behaviour(state));
  if (at_once) b->start();
  return b;
}

// A socket that fails to open from here on is only logged, as the loops have no caller to report
// to.
void Behaviour::start() {
  if (started_ || state_->closed) return;
  started_ = true;
  asio::co_spawn(state_->ex, State::interface_loop(state_), asio::detached);
  asio::co_spawn(state_->ex, State::expiry_loop(state_), asio::detached);
}

void Behaviour::close() { state_->close(); }

Behaviour::Behaviour(std::shared_ptr<State> state) : state_(std::move(state)) {
  state_->notify = [this] { notify(); };
}

Behaviour::~Behaviour() { state_->close(); }

// Takes the oldest event, one per call; call it until it returns nullopt to drain the queue.
std::optional<Event> Behaviour::poll() {
  if (state_->events.empty()) return std::nullopt;
  Event e = std::move(state_->events.front());
  state_->events.pop_front();
  return e;
}

std::vector<PeerAddress> Behaviour::discovered() const { return state_->cache.entries(); }

bool Behaviour::has_events() const { return !state_->events.empty(); }

// Nothing is sent here: the address goes out with the next answer, which reads this list.
// Duplicates are ignored, so one expiry removes the address however often it was added.
void Behaviour::on_new_listen_address(const Multiaddr& address) {
  auto& v = state_->listen;
  if (std::find(v.begin(), v.end(), address) == v.end()) v.push_back(address);
}

void Behaviour::on_expired_listen_address(const Multiaddr& address) {
  auto& v = state_->listen;
  v.erase(std::remove(v.begin(), v.end(), address), v.end());
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  std::vector<Multiaddr> out;
  for (const auto& e : state_->cache.entries()) {
    if (e.peer == peer) out.push_back(e.address);
  }
  return out;
}

}  // namespace netstack::mdns
