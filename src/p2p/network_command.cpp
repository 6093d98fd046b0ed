#include "src/p2p/network_command.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

constexpr const char* kCommandNames[] = {
    "DialPeer", "DisconnectPeer", "SendMessage", "RequestIdentity", "GetStats", "GetConnectedPeers",
    "GetListeningAddresses", "AddBootstrapNode", "Bootstrap", "AddRelayServer", "ConnectPublicRelays",
    "RequestContentManifest", "RequestContentFetch", "SyncFeed", "JoinCommunity", "ListBoards", "GetBoardPosts",
    "SubmitBoardPost", "DeleteBoardPost", "SyncBoard", "SubmitWallPost", "FetchMedia", "GetWallPosts",
    "DeleteWallPostOnRelay", "Shutdown"};
static_assert(std::size(kCommandNames) == std::variant_size_v<NetworkCommand>);

// While the channel is full a sender looks again after this pause; a full
// channel means a stalled service, so the pause costs nothing that matters.
constexpr std::chrono::milliseconds kFullChannelPause{2};

AppError unexpected_response() { return AppError::internal("Unexpected response"); }

}  // namespace

std::string_view command_name(const NetworkCommand& c) { return kCommandNames[c.index()]; }

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    if (ch_) ch_->close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (ch_) ch_->close();
}

bool ReplySender::send(NetworkResponse response) {
  if (!ch_) return false;
  // The reply has one place, so this never waits; the caller may have gone.
  const bool sent = ch_->try_send(boost::system::error_code{}, std::move(response));
  if (!sent) ch_->close();
  ch_.reset();
  return sent;
}

CommandChannel::CommandChannel(const netstack::Executor& ex, std::size_t capacity) : channel_(ex, capacity) {}

awaitable<bool> CommandChannel::send(CommandItem item) {
  std::optional<boost::asio::steady_timer> pause;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      // try_send leaves the item untouched when there is no room.
      if (channel_.try_send(boost::system::error_code{}, std::move(item))) co_return true;
    }
    if (!pause) pause.emplace(co_await boost::asio::this_coro::executor);
    pause->expires_after(kFullChannelPause);
    co_await pause->async_wait(netstack::use_nothrow);
  }
}

awaitable<std::optional<CommandItem>> CommandChannel::receive() {
  auto [ec, item] = co_await channel_.async_receive(netstack::use_nothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(item);
}

void CommandChannel::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // reset() destroys the queued items (closing their replies) and ends a
  // waiting receive; close() then refuses whatever comes after.
  channel_.reset();
  channel_.close();
}

bool CommandChannel::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

awaitable<Result<NetworkResponse>> NetworkHandle::request(NetworkCommand command) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  auto reply = std::make_shared<ReplyChannel>(ex, 1);
  // Named values, not temporaries, around co_await: g++ 12 mishandles
  // temporaries that live across a suspension in a condition.
  CommandItem item(std::move(command), ReplySender(reply));
  const bool sent = co_await channel_->send(std::move(item));
  if (!sent) co_return AppError::network_service_unavailable("Network service unavailable");
  boost::asio::steady_timer deadline(ex, kCommandReplyTimeout);
  auto outcome = co_await (reply->async_receive(netstack::use_nothrow) || deadline.async_wait(netstack::use_nothrow));
  if (outcome.index() == 1) {
    co_return AppError::network_timeout("The network service did not answer within 30 seconds");
  }
  auto [ec, response] = std::move(std::get<0>(outcome));
  if (ec) co_return unexpected_response();
  co_return std::move(response);
}

Result<void> expect_ok(const NetworkResponse& r) {
  if (std::holds_alternative<resp::Ok>(r)) return {};
  if (auto* e = std::get_if<resp::Error>(&r)) return AppError::network(e->text);
  return unexpected_response();
}

namespace {
template <class Expected>
Result<Expected> expect(Result<NetworkResponse> r) {
  if (!r) return r.error();
  if (auto* v = std::get_if<Expected>(&*r)) return std::move(*v);
  if (auto* e = std::get_if<resp::Error>(&*r)) return AppError::network(e->text);
  return unexpected_response();
}
}  // namespace

awaitable<Result<void>> NetworkHandle::expect_ok(NetworkCommand command) const {
  auto r = co_await request(std::move(command));
  if (!r) co_return r.error();
  co_return p2p::expect_ok(*r);
}

awaitable<Result<void>> NetworkHandle::dial_peer(PeerId peer, std::vector<Multiaddr> addresses) const {
  return expect_ok(cmd::DialPeer{std::move(peer), std::move(addresses)});
}

awaitable<Result<std::vector<PeerInfo>>> NetworkHandle::get_connected_peers() const {
  auto r = expect<resp::Peers>(co_await request(cmd::GetConnectedPeers{}));
  if (!r) co_return r.error();
  co_return std::move(r->peers);
}

awaitable<Result<NetworkStats>> NetworkHandle::get_stats() const {
  auto r = expect<resp::Stats>(co_await request(cmd::GetStats{}));
  if (!r) co_return r.error();
  co_return std::move(r->stats);
}

awaitable<Result<void>> NetworkHandle::bootstrap() const { return expect_ok(cmd::Bootstrap{}); }

awaitable<Result<void>> NetworkHandle::shutdown() const {
  CommandItem item(cmd::Shutdown{}, std::nullopt);
  const bool sent = co_await channel_->send(std::move(item));
  if (!sent) co_return AppError::network_service_unavailable("Network service unavailable");
  co_return Result<void>{};
}

awaitable<Result<void>> NetworkHandle::send_message(PeerId peer, std::vector<std::uint8_t> request) const {
  return expect_ok(cmd::SendMessage{std::move(peer), std::move(request)});
}

awaitable<Result<void>> NetworkHandle::request_identity(PeerId peer) const {
  return expect_ok(cmd::RequestIdentity{std::move(peer)});
}

awaitable<Result<std::vector<std::string>>> NetworkHandle::get_listening_addresses() const {
  auto r = expect<resp::Addresses>(co_await request(cmd::GetListeningAddresses{}));
  if (!r) co_return r.error();
  co_return std::move(r->addresses);
}

awaitable<Result<void>> NetworkHandle::add_bootstrap_node(Multiaddr address) const {
  return expect_ok(cmd::AddBootstrapNode{std::move(address)});
}

awaitable<Result<void>> NetworkHandle::add_relay_server(Multiaddr address) const {
  return expect_ok(cmd::AddRelayServer{std::move(address)});
}

awaitable<Result<void>> NetworkHandle::connect_to_public_relays() const {
  return expect_ok(cmd::ConnectPublicRelays{});
}

awaitable<Result<void>> NetworkHandle::sync_feed(std::uint32_t limit) const { return expect_ok(cmd::SyncFeed{limit}); }

}  // namespace ostrel::p2p
