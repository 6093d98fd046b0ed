// An in-memory transport for swarm and behaviour tests: addresses are
// /memory/<n>; a dial creates a connected pair of fake multiplexed
// connections whose streams are in-memory pipes. Authentication is taken on
// trust (each side names its peer id), which is all these tests need.
#pragma once

#include <boost/asio/experimental/channel.hpp>

#include <map>
#include <memory>

#include "netstack/core/memory_stream.h"
#include "netstack/transport/transport.h"

namespace netstack::test {

using StreamChannel = boost::asio::experimental::channel<void(ErrorCode, StreamPtr)>;

// State shared by both ends of one connection. Each channel carries streams towards the side it is
// named after, and up to 256 can wait there before a sender has to wait.
struct MemoryLink {
  explicit MemoryLink(const Executor& ex) : to_dialer(ex, 256), to_listener(ex, 256) {}
  StreamChannel to_dialer;
  StreamChannel to_listener;
  bool closed = false;
  // Works for both ends at once, since they share the link: an accept_stream waiting on either
  // side finishes with an error.
  void close() {
    closed = true;
    to_dialer.close();
    to_listener.close();
  }
};

// One end of a connection. Opening a stream makes a pipe, keeps one half and sends the other
// through the link, where the far end's accept_stream picks it up.
class MemoryConnection final : public MuxedConnection {
 public:
  MemoryConnection(std::shared_ptr<MemoryLink> link, Role role, IdentityKey local, PublicKey remote, Multiaddr local_addr,
                   Multiaddr remote_addr, Executor ex)
      : link_(std::move(link)),
        role_(role),
        local_peer_(PeerId::from_public_key(local.public_key())),
        remote_key_(std::move(remote)),
        remote_peer_(PeerId::from_public_key(remote_key_)),
        local_addr_(std::move(local_addr)),
        remote_addr_(std::move(remote_addr)),
        ex_(std::move(ex)) {}
  // Dropping one end closes the link for the other end too.
  ~MemoryConnection() override { link_->close(); }

  const PeerId& local_peer() const override { return local_peer_; }
  const PeerId& remote_peer() const override { return remote_peer_; }
  const PublicKey& remote_public_key() const override { return remote_key_; }
  const Multiaddr& local_address() const override { return local_addr_; }
  const Multiaddr& remote_address() const override { return remote_addr_; }
  Role role() const override { return role_; }

  awaitable<Result<StreamPtr>> open_stream() override {
    if (link_->closed) co_return Error::connection_closed;
    auto [mine, theirs] = make_memory_pipe(ex_);
    auto& out = role_ == Role::dialer ? link_->to_listener : link_->to_dialer;
    // Keeps the link, and with it the channel `out` refers to, alive if this connection is
    // destroyed while the send waits. No member is touched after that point.
    auto link = link_;
    // Finishes without the far end accepting as long as fewer than 256 streams are queued.
    auto [ec] = co_await out.async_send(ErrorCode{}, std::move(theirs), use_nothrow);
    if (ec) co_return Error::connection_closed;
    co_return std::move(mine);
  }
  awaitable<Result<StreamPtr>> accept_stream() override {
    // The same hold as in open_stream: `in` refers into the link across the wait.
    auto link = link_;
    auto& in = role_ == Role::dialer ? link->to_dialer : link->to_listener;
    auto [ec, s] = co_await in.async_receive(use_nothrow);
    if (ec) co_return Error::connection_closed;
    co_return std::move(s);
  }
  // Stops the exchange of new streams. Streams already handed out are pipes of their own, which
  // this does not touch.
  awaitable<void> close() override {
    link_->close();
    co_return;
  }
  bool is_closed() const override { return link_->closed; }
  // Streams are not counted, so tests can't rely on this number.
  std::size_t stream_count() const override { return 0; }
  Executor get_executor() const override { return ex_; }

 private:
  std::shared_ptr<MemoryLink> link_;
  Role role_;
  PeerId local_peer_;
  // Must stay declared before remote_peer_: the constructor moves the key in here and then derives
  // the id from this member, and members are initialised in declaration order.
  PublicKey remote_key_;
  PeerId remote_peer_;
  Multiaddr local_addr_, remote_addr_;
  Executor ex_;
};

using ConnChannel = boost::asio::experimental::channel<void(ErrorCode, MuxedConnectionPtr)>;

// Listeners by port, shared by every MemoryTransport of one test.
struct MemoryNetwork {
  // Holds the listener's key so that a dialer can check the expected peer id and build both ends
  // of the connection itself.
  struct Entry {
    IdentityKey key;
    std::shared_ptr<ConnChannel> inbound;
  };
  std::map<std::uint64_t, Entry> listeners;
  // Serves both listeners on port 0 and the made-up addresses of dialers. In a new network, a
  // first listen on port 0 gets 1 and a dial after it comes from /memory/1002.
  std::uint64_t next_port = 1;
};

// Eight bytes, most significant first: port 258 ends in the bytes 1, 2.
inline Multiaddr memory_addr(std::uint64_t port) {
  Bytes v(8);
  for (int i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(port >> (8 * (7 - i)));
  return Multiaddr().with(Proto::memory, v);
}

// Undoes memory_addr. It looks at the first component alone, so an address with a peer id behind
// it still gives its port.
inline std::optional<std::uint64_t> memory_port(const Multiaddr& a) {
  const auto& c = a.components();
  if (c.empty() || c[0].opaque || c[0].proto() != Proto::memory) return std::nullopt;
  std::uint64_t p = 0;
  for (auto b : c[0].value) p = (p << 8) | b;
  return p;
}

class MemoryTransport final : public Transport {
 public:
  MemoryTransport(Executor ex, std::shared_ptr<MemoryNetwork> net, IdentityKey key)
      : ex_(std::move(ex)), net_(std::move(net)), key_(std::move(key)) {}

  bool can_dial(const Multiaddr& a) const override { return memory_port(a).has_value(); }
  bool can_listen(const Multiaddr& a) const override { return memory_port(a).has_value(); }

  // Needs an address that can_dial accepts, because the port is used unchecked. Success means the
  // connection was queued, not that the listener has accepted it.
  awaitable<Result<MuxedConnectionPtr>> dial(const Multiaddr& addr) override {
    auto port = memory_port(addr);
    auto it = net_->listeners.find(*port);
    if (it == net_->listeners.end()) co_return ErrorCode(asio::error::connection_refused);
    auto expected = addr.peer_id();
    // Decided before anything is queued, so the listener does not see a dial meant for another
    // peer.
    if (expected && !expected->matches(it->second.key.public_key())) co_return Error::peer_id_mismatch;
    // Key and channel are copied out before the wait below, since a listener closing meanwhile
    // erases its entry and leaves `it` dangling.
    const PublicKey listener_key = it->second.key.public_key();
    auto link = std::make_shared<MemoryLink>(ex_);
    const Multiaddr mine = memory_addr(1000 + net_->next_port++);
    // The same link with role, keys and addresses swapped against the dialer's end, which is built
    // last.
    auto listener_side = std::make_unique<MemoryConnection>(link, Role::listener, it->second.key, key_.public_key(),
                                                            addr.without_peer_id(), mine, ex_);
    auto inbound = it->second.inbound;
    auto [ec] = co_await inbound->async_send(ErrorCode{}, std::move(listener_side), use_nothrow);
    if (ec) co_return ErrorCode(asio::error::connection_refused);
    co_return MuxedConnectionPtr(std::make_unique<MemoryConnection>(
        link, Role::dialer, key_, listener_key, mine, addr.without_peer_id(), ex_));
  }

  // Needs an address that can_listen accepts. Port 0 asks for a free number, and the listener's
  // local_address then shows the one chosen.
  Result<ListenerPtr> listen(const Multiaddr& addr) override {
    auto port = *memory_port(addr);
    if (port == 0) port = net_->next_port++;
    auto ch = std::make_shared<ConnChannel>(ex_, 16);
    net_->listeners.insert_or_assign(port, MemoryNetwork::Entry{key_, ch});
    return ListenerPtr(std::make_unique<MemoryListener>(net_, port, ch));
  }

 private:
  class MemoryListener final : public Listener {
   public:
    MemoryListener(std::shared_ptr<MemoryNetwork> net, std::uint64_t port, std::shared_ptr<ConnChannel> ch)
        : net_(std::move(net)), port_(port), addr_(memory_addr(port)), ch_(std::move(ch)) {}
    ~MemoryListener() override { close(); }
    const Multiaddr& local_address() const override { return addr_; }
    awaitable<Result<MuxedConnectionPtr>> accept() override {
      // Keeps the channel alive if the listener is destroyed while this waits.
      auto ch = ch_;
      auto [ec, c] = co_await ch->async_receive(use_nothrow);
      if (ec) co_return Error::connection_closed;
      co_return std::move(c);
    }
    // A waiting accept ends with connection_closed, and later dials to the port are refused
    // because its entry is gone.
    void close() override {
      ch_->close();
      net_->listeners.erase(port_);
    }

   private:
    std::shared_ptr<MemoryNetwork> net_;
    std::uint64_t port_;
    Multiaddr addr_;
    std::shared_ptr<ConnChannel> ch_;
  };

  Executor ex_;
  std::shared_ptr<MemoryNetwork> net_;
  IdentityKey key_;
};

}  // namespace netstack::test
