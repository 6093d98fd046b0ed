/*
 * Carries typed commands from callers on any thread to the one receiver of a shared bounded
 * channel, and brings at most one answer back for each. An operation of the handle builds its
 * command, request() pairs it with a fresh reply channel, and exchange() races sending and waiting
 * against one deadline. The receiver takes the item, and the ReplySender inside it either delivers
 * the answer or, when destroyed unused, closes the reply so that the caller wakes. The answer is
 * then narrowed to what the operation promises, and any other kind becomes an error. Closing the
 * command channel destroys what is queued, which ends those callers' waits the same way.
 */
#include "src/p2p/network_command.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

// Looked up by the variant's index, so the order must be that of NetworkCommand's alternatives:
// index 8 is cmd::Bootstrap and must find "Bootstrap" here.
constexpr const char* kCommandNames[] = {
    "DialPeer", "DisconnectPeer", "SendMessage", "RequestIdentity", "GetStats", "GetConnectedPeers",
    "GetListeningAddresses", "AddBootstrapNode", "Bootstrap", "AddRelayServer", "ConnectPublicRelays",
    "RequestContentManifest", "RequestContentFetch", "SyncFeed", "JoinCommunity", "ListBoards", "GetBoardPosts",
    "SubmitBoardPost", "DeleteBoardPost", "SyncBoard", "SubmitWallPost", "FetchMedia", "GetWallPosts",
    "DeleteWallPostOnRelay", "PrepareMessageStream", "SendPending", "StopLocalDiscovery", "Shutdown"};
// Checks the count only. Two names in swapped places still compile and make command_name() answer
// with the wrong one.
static_assert(std::size(kCommandNames) == std::variant_size_v<NetworkCommand>);

// While the channel is full a sender looks again after this pause; a full
// channel means a stalled service, so the pause costs nothing that matters.
constexpr std::chrono::milliseconds kFullChannelPause{2};

// Stands for two cases: the reply was closed without an answer, or the answer is of a kind the
// operation does not expect.
AppError unexpected_response() { return AppError::internal("Unexpected response"); }

}  // namespace

// The view points at a string literal, so it stays valid after the command is gone.
std::string_view command_name(const NetworkCommand& c) { return kCommandNames[c.index()]; }

// Taking over another reply first gives up the one held so far, whose caller would otherwise wait
// until its deadline. The moved-from sender is left null, so its destructor closes nothing.
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  // Without this test a self-assignment would close the very reply it is meant to keep.
  if (this != &other) {
    if (ch_) ch_->close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

// The pointer is null after send() or a move, so only a reply that is still owed gets closed here.
ReplySender::~ReplySender() {
  if (ch_) ch_->close();
}

// Works once: the pointer is released whatever the outcome, and a second call returns false
// without touching the channel.
bool ReplySender::send(NetworkResponse response) {
  if (!ch_) return false;
  // The reply has one place, so this never waits; the caller may have gone.
  const bool sent = ch_->try_send(boost::system::error_code{}, std::move(response));
  if (!sent) ch_->close();
  // Lets go without closing after a successful send, since the answer may still be sitting in the
  // channel for the caller to collect.
  ch_.reset();
  return sent;
}

CommandChannel::CommandChannel(const netstack::Executor& ex, std::size_t capacity) : channel_(ex, capacity) {}

// Polls with try_send under the mutex, so that the test of closed_ and the queueing are one step
// against close(). Waiting senders form no line: whoever looks first after a place frees gets it.
awaitable<bool> CommandChannel::send(CommandItem item) {
  // Made only after a first failed try, so a send that finds room at once sets up no timer.
  std::optional<boost::asio::steady_timer> pause;
  for (;;) {
    {
      // The inner block ends the lock before the co_await below. Held across the suspension, it
      // would block every other sender and close(), and the coroutine might resume on another
      // thread than the one that locked.
      std::lock_guard lock(mutex_);
      // Tested again on each pass, so a sender that is pausing when close() runs gives up after
      // its current pause, about 2 ms at most plus scheduling.
      if (closed_) co_return false;
      // try_send leaves the item untouched when there is no room.
      if (channel_.try_send(boost::system::error_code{}, std::move(item))) co_return true;
    }
    if (!pause) pause.emplace(co_await boost::asio::this_coro::executor);
    pause->expires_after(kFullChannelPause);
    co_await pause->async_wait(netstack::use_nothrow);
    // A caller whose deadline passed stops waiting for room.
    auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    // The item dies with this coroutine, and its ReplySender closes the reply.
    if (cancelled != boost::asio::cancellation_type::none) co_return false;
  }
}

// False means closed or full, without telling which. A refused item is destroyed on return, which
// closes its reply if it has one.
bool CommandChannel::try_send(CommandItem item) {
  std::lock_guard lock(mutex_);
  return !closed_ && channel_.try_send(boost::system::error_code{}, std::move(item));
}

// Takes no lock of its own, because the concurrent channel guards its own state and mutex_ only
// has to order sends against close().
awaitable<std::optional<CommandItem>> CommandChannel::receive() {
  auto [ec, item] = co_await channel_.async_receive(netstack::use_nothrow);
  // close() ends a waiting receive with an error, which turns into nullopt here and tells the
  // receiver to stop.
  if (ec) co_return std::nullopt;
  // A structured binding is not moved implicitly, and CommandItem cannot be copied because of its
  // ReplySender.
  co_return std::move(item);
}

// Runs wholly under the mutex, so no send can slip an item in between the emptying and the
// closing. A repeated call does nothing.
void CommandChannel::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // reset() destroys the queued items (closing their replies) and ends a
  // waiting receive; close() then refuses whatever comes after.
  channel_.reset();
  channel_.close();
}

// Only a snapshot: the channel may close right after the lock is released, so a sender must still
// heed the result of its send.
bool CommandChannel::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

namespace {

AppError unavailable() { return AppError::network_service_unavailable("Network service unavailable"); }

// Sends the item and, with a reply channel, waits for the answer.
awaitable<Result<NetworkResponse>> send_and_wait(std::shared_ptr<CommandChannel> channel, CommandItem item,
                                                 std::shared_ptr<ReplyChannel> reply) {
  const bool sent = co_await channel->send(std::move(item));
  // A send cancelled by the deadline also ends here, but exchange() then reports the timeout
  // instead.
  if (!sent) co_return unavailable();
  // Without a reply channel, Ok means only that the item was queued.
  if (!reply) co_return NetworkResponse(resp::Ok{});
  auto [ec, response] = co_await reply->async_receive(netstack::use_nothrow);
  // Reached when the ReplySender was destroyed without sending.
  if (ec) co_return unexpected_response();
  co_return std::move(response);
}

}  // namespace

awaitable<Result<NetworkResponse>> NetworkHandle::exchange(CommandItem item, std::shared_ptr<ReplyChannel> reply) const {
  using namespace boost::asio::experimental::awaitable_operators;
  // Starts before the send, so time spent waiting for room counts: with the default 30 seconds, a
  // command that waits 20 for a place has 10 left for its answer.
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, reply_timeout_);
  // Named operations, not temporaries, around co_await: g++ 12 mishandles
  // temporaries that live across a suspension.
  auto exchange = send_and_wait(channel_, std::move(item), std::move(reply));
  auto expiry = deadline.async_wait(netstack::use_nothrow_awaitable);
  // The first to finish wins and the other is cancelled. A timeout therefore stops the sender's
  // polling or the wait for the reply, but cannot take back an item already queued.
  auto outcome = co_await (std::move(exchange) || std::move(expiry));
  if (outcome.index() == 1) {
    // Whole seconds, cut and not rounded: a timeout of 1500 ms is reported as 1.
    co_return AppError::network_timeout(fmt::format("The network service did not answer within {} seconds",
                                                    std::chrono::duration_cast<std::chrono::seconds>(reply_timeout_).count()));
  }
  co_return std::move(std::get<0>(outcome));
}

awaitable<Result<NetworkResponse>> NetworkHandle::request(NetworkCommand command) const {
  // One place lets the service leave its answer even when the caller has not begun to receive yet.
  auto reply = std::make_shared<ReplyChannel>(co_await boost::asio::this_coro::executor, 1);
  // Copies the pointer, so sender and waiter both own the channel. The item must be built before
  // the next line moves `reply` away.
  CommandItem item(std::move(command), ReplySender(reply));
  co_return co_await exchange(std::move(item), std::move(reply));
}

// Any kind other than Ok and Error fails, even one with valid data: a Stats reply to a dial is an
// internal error.
Result<void> expect_ok(const NetworkResponse& r) {
  if (std::holds_alternative<resp::Ok>(r)) return {};
  if (auto* e = std::get_if<resp::Error>(&r)) return AppError::network(e->text);
  return unexpected_response();
}

namespace {
// Passes a failed exchange on unchanged, then moves the expected payload out. With Expected =
// resp::Peers, a plain Ok is an unexpected response and not an empty list.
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
  // The qualifier is needed: inside the class the bare name finds the member, which takes a
  // command.
  co_return p2p::expect_ok(*r);
}

// Like the other one-line operations, this is a plain function that builds the command at the call
// and returns the awaitable of expect_ok(). Nothing is sent until that is awaited, and the handle
// must live until it finishes, because the coroutine reads its members.
awaitable<Result<void>> NetworkHandle::dial_peer(PeerId peer, std::vector<Multiaddr> addresses) const {
  return expect_ok(cmd::DialPeer{std::move(peer), std::move(addresses)});
}

awaitable<Result<std::vector<PeerInfo>>> NetworkHandle::get_connected_peers() const {
  NetworkCommand command = cmd::GetConnectedPeers{};
  auto answer = co_await request(std::move(command));
  auto r = expect<resp::Peers>(std::move(answer));
  if (!r) co_return r.error();
  co_return std::move(r->peers);
}

awaitable<Result<NetworkStats>> NetworkHandle::get_stats() const {
  NetworkCommand command = cmd::GetStats{};
  auto answer = co_await request(std::move(command));
  auto r = expect<resp::Stats>(std::move(answer));
  if (!r) co_return r.error();
  co_return std::move(r->stats);
}

awaitable<Result<void>> NetworkHandle::bootstrap() const { return expect_ok(cmd::Bootstrap{}); }

awaitable<Result<void>> NetworkHandle::stop_local_discovery() const {
  return expect_ok(cmd::StopLocalDiscovery{});
}

awaitable<Result<void>> NetworkHandle::shutdown() const {
  // The missing ReplySender and the null reply passed below belong together. A reply channel that
  // no sender holds would keep the caller waiting until the deadline.
  CommandItem item(cmd::Shutdown{}, std::nullopt);
  auto queued = co_await exchange(std::move(item), nullptr);
  if (!queued) co_return queued.error();
  co_return Result<void>{};
}

// Success does not mean the message left: for a peer that is not connected the service dials, logs
// a failed dial and still answers Ok.
awaitable<Result<void>> NetworkHandle::send_message(PeerId peer, std::vector<std::uint8_t> request) const {
  return expect_ok(cmd::SendMessage{std::move(peer), std::move(request)});
}

void NetworkHandle::prepare_message_stream(PeerId peer) const {
  // Runs at the call, with nothing to await, and the result is dropped on purpose: a full or
  // closed channel only loses the head start.
  channel_->try_send(CommandItem(cmd::PrepareMessageStream{std::move(peer)}, std::nullopt));
}

awaitable<Result<void>> NetworkHandle::send_pending(PeerId peer) const {
  return expect_ok(cmd::SendPending{std::move(peer)});
}

awaitable<Result<void>> NetworkHandle::request_identity(PeerId peer) const {
  return expect_ok(cmd::RequestIdentity{std::move(peer)});
}

awaitable<Result<std::vector<std::string>>> NetworkHandle::get_listening_addresses() const {
  NetworkCommand command = cmd::GetListeningAddresses{};
  auto answer = co_await request(std::move(command));
  auto r = expect<resp::Addresses>(std::move(answer));
  if (!r) co_return r.error();
  co_return std::move(r->addresses);
}

awaitable<Result<void>> NetworkHandle::add_bootstrap_node(Multiaddr address) const {
  return expect_ok(cmd::AddBootstrapNode{std::move(address)});
}

awaitable<Result<void>> NetworkHandle::add_relay_server(Multiaddr address) const {
  return expect_ok(cmd::AddRelayServer{std::move(address)});
}

awaitable<Result<void>> NetworkHandle::request_content_manifest(PeerId peer, std::map<std::string, std::uint64_t> cursor,
                                                                std::uint32_t limit) const {
  return expect_ok(cmd::RequestContentManifest{std::move(peer), std::move(cursor), limit});
}

awaitable<Result<void>> NetworkHandle::join_community(PeerId relay, std::string relay_address) const {
  return expect_ok(cmd::JoinCommunity{std::move(relay), std::move(relay_address)});
}

awaitable<Result<void>> NetworkHandle::sync_board(PeerId relay, std::string board_id) const {
  return expect_ok(cmd::SyncBoard{std::move(relay), std::move(board_id)});
}

awaitable<Result<void>> NetworkHandle::get_older_board_posts(PeerId relay, std::string board_id,
                                                             std::uint32_t limit) const {
  // The final `true` sets `older`, which asks for the page before the oldest cached post, so no
  // timestamp is given.
  return expect_ok(cmd::GetBoardPosts{std::move(relay), std::move(board_id), std::nullopt, limit, true});
}

awaitable<Result<void>> NetworkHandle::get_board_posts(PeerId relay, std::string board_id,
                                                       std::optional<std::int64_t> after_timestamp,
                                                       std::uint32_t limit) const {
  return expect_ok(cmd::GetBoardPosts{std::move(relay), std::move(board_id), after_timestamp, limit});
}

awaitable<Result<void>> NetworkHandle::submit_board_post(PeerId relay, std::string board_id, std::string content) const {
  return expect_ok(cmd::SubmitBoardPost{std::move(relay), std::move(board_id), std::move(content)});
}

awaitable<Result<void>> NetworkHandle::delete_board_post(PeerId relay, std::string post_id) const {
  return expect_ok(cmd::DeleteBoardPost{std::move(relay), std::move(post_id)});
}

awaitable<Result<void>> NetworkHandle::submit_wall_post_to_relay(cmd::SubmitWallPost post) const {
  return expect_ok(std::move(post));
}

awaitable<Result<void>> NetworkHandle::fetch_media(PeerId peer, std::string media_hash) const {
  return expect_ok(cmd::FetchMedia{std::move(peer), std::move(media_hash)});
}

awaitable<Result<void>> NetworkHandle::get_wall_posts_from_relay(PeerId relay, std::string author_peer_id,
                                                                 std::int64_t since_lamport_clock,
                                                                 std::uint32_t limit) const {
  return expect_ok(cmd::GetWallPosts{std::move(relay), std::move(author_peer_id), since_lamport_clock, limit});
}

awaitable<Result<void>> NetworkHandle::follow_wall_on_relay(PeerId relay, std::string author_peer_id,
                                                            std::uint32_t limit) const {
  // The final `true` sets `from_cursor`. The 0 only fills the clock's position, as the stored
  // cursor is read instead.
  return expect_ok(cmd::GetWallPosts{std::move(relay), std::move(author_peer_id), 0, limit, true});
}

awaitable<Result<void>> NetworkHandle::delete_wall_post_on_relay(PeerId relay, std::string post_id) const {
  return expect_ok(cmd::DeleteWallPostOnRelay{std::move(relay), std::move(post_id)});
}

awaitable<Result<void>> NetworkHandle::connect_to_public_relays() const {
  return expect_ok(cmd::ConnectPublicRelays{});
}

awaitable<Result<void>> NetworkHandle::request_content_fetch(PeerId peer, std::string post_id,
                                                             bool include_media) const {
  return expect_ok(cmd::RequestContentFetch{std::move(peer), std::move(post_id), include_media});
}

awaitable<Result<void>> NetworkHandle::sync_feed(std::uint32_t limit) const { return expect_ok(cmd::SyncFeed{limit}); }

}  // namespace ostrel::p2p
