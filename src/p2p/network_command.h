// The way into the network service: typed commands on a bounded channel,
// each with a one-shot reply, and the cloneable handle the rest of the
// system sends them through.
//
// A reply says that the service has carried the command out (a dial
// started, a request handed to the stack), not that a peer answered.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "netstack/core/asio.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"
#include "src/app/app_error.h"
#include "src/p2p/network_events.h"
#include "src/records/board_records.h"

namespace ostrel::p2p {

using netstack::awaitable;
using netstack::Multiaddr;
using netstack::PeerId;

// Places in the command channel.
inline constexpr std::size_t kCommandChannelCapacity = 256;
// A command that has not been answered after this long (waiting for room in
// the channel included) fails with NetworkTimeout, so that a stalled service
// never holds a caller forever.
inline constexpr std::chrono::seconds kCommandReplyTimeout{30};

namespace cmd {
struct DialPeer {
  PeerId peer_id;
  std::vector<Multiaddr> addresses;
};
struct DisconnectPeer { PeerId peer_id; };
// `request` is the CBOR encoding of the messaging request record, sent as it is.
struct SendMessage {
  PeerId peer_id;
  std::vector<std::uint8_t> request;
};
struct RequestIdentity { PeerId peer_id; };
// A message to the peer is about to be sent: its stream can be opened now.
struct PrepareMessageStream { PeerId peer_id; };
// Something was stored pending for the peer (an edit): deliver what is
// pending, in order, now when it is connected, else once it connects.
struct SendPending { PeerId peer_id; };
struct GetStats {};
struct GetConnectedPeers {};
struct GetListeningAddresses {};
struct AddBootstrapNode { Multiaddr address; };
struct Bootstrap {};
struct AddRelayServer { Multiaddr address; };
struct ConnectPublicRelays {};
struct RequestContentManifest {
  PeerId peer_id;
  std::map<std::string, std::uint64_t> cursor;
  std::uint32_t limit = 0;
};
struct RequestContentFetch {
  PeerId peer_id;
  std::string post_id;
  bool include_media = false;
};
struct SyncFeed { std::uint32_t limit = 0; };
struct JoinCommunity {
  PeerId relay_peer_id;
  std::string relay_address;
};
struct ListBoards { PeerId relay_peer_id; };
struct GetBoardPosts {
  PeerId relay_peer_id;
  std::string board_id;
  std::optional<std::int64_t> after_timestamp;
  std::uint32_t limit = 0;
  // The page older than the oldest cached post of the board.
  bool older = false;
};
struct SubmitBoardPost {
  PeerId relay_peer_id;
  std::string board_id;
  std::string content;
};
struct DeleteBoardPost {
  PeerId relay_peer_id;
  std::string post_id;
};
struct SyncBoard {
  PeerId relay_peer_id;
  std::string board_id;
};
struct SubmitWallPost {
  PeerId relay_peer_id;
  std::string post_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::string visibility;
  std::int64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::vector<std::uint8_t> signature;  // the post's stored signature
  std::vector<records::WallPostMediaItem> media_items = {};
};
struct FetchMedia {
  PeerId peer_id;
  std::string media_hash;
};
struct GetWallPosts {
  PeerId relay_peer_id;
  std::string author_peer_id;
  std::int64_t since_lamport_clock = 0;
  std::uint32_t limit = 0;
  // Read from the stored (relay, author) cursor instead, following has_more.
  bool from_cursor = false;
};
struct DeleteWallPostOnRelay {
  PeerId relay_peer_id;
  std::string post_id;
};
// Local discovery was switched off: stop announcing and looking now.
struct StopLocalDiscovery {};
struct Shutdown {};
}  // namespace cmd

// The commands, in their fixed order.
using NetworkCommand =
    std::variant<cmd::DialPeer, cmd::DisconnectPeer, cmd::SendMessage, cmd::RequestIdentity, cmd::GetStats,
                 cmd::GetConnectedPeers, cmd::GetListeningAddresses, cmd::AddBootstrapNode, cmd::Bootstrap,
                 cmd::AddRelayServer, cmd::ConnectPublicRelays, cmd::RequestContentManifest,
                 cmd::RequestContentFetch, cmd::SyncFeed, cmd::JoinCommunity, cmd::ListBoards, cmd::GetBoardPosts,
                 cmd::SubmitBoardPost, cmd::DeleteBoardPost, cmd::SyncBoard, cmd::SubmitWallPost, cmd::FetchMedia,
                 cmd::GetWallPosts, cmd::DeleteWallPostOnRelay, cmd::PrepareMessageStream, cmd::SendPending,
                 cmd::StopLocalDiscovery, cmd::Shutdown>;

// The command's name, such as "AddRelayServer".
std::string_view command_name(const NetworkCommand& c);

namespace resp {
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Stats {
  NetworkStats stats;
  friend bool operator==(const Stats&, const Stats&) = default;
};
struct Peers {
  std::vector<PeerInfo> peers;
  friend bool operator==(const Peers&, const Peers&) = default;
};
struct Addresses {
  std::vector<std::string> addresses;
  friend bool operator==(const Addresses&, const Addresses&) = default;
};
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace resp

using NetworkResponse = std::variant<resp::Ok, resp::Stats, resp::Peers, resp::Addresses, resp::Error>;

using ReplyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, NetworkResponse)>;

// The sending half of a one-shot reply. Move-only; sending consumes it.
// Dropped unanswered, it closes the reply so the waiting caller learns at
// once that no answer will come.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  // Delivers the answer; false when the caller no longer waits.
  bool send(NetworkResponse response);

 private:
  std::shared_ptr<ReplyChannel> ch_;
};

// One command with its optional reply (Shutdown travels without one).
struct CommandItem {
  // The channel needs a default value; it is never sent.
  CommandItem() : command(cmd::Shutdown{}) {}
  CommandItem(NetworkCommand c, std::optional<ReplySender> r) : command(std::move(c)), reply(std::move(r)) {}

  NetworkCommand command;
  std::optional<ReplySender> reply;
};

// The bounded command channel shared by every handle clone (senders) and
// the service (the one receiver). Closing it drops every queued item, so
// their callers get no answer, and fails every later send.
//
// Thread safety: any thread may send; receive and close are called from the
// service's strand.
class CommandChannel {
 public:
  explicit CommandChannel(const netstack::Executor& ex, std::size_t capacity = kCommandChannelCapacity);

  // Waits for a free place while all are taken; false when closed or when
  // the wait is cancelled (the item is then dropped).
  awaitable<bool> send(CommandItem item);
  // Queues the item only when there is room now; false otherwise.
  bool try_send(CommandItem item);
  // The next item; nullopt once closed.
  awaitable<std::optional<CommandItem>> receive();
  void close();
  bool is_closed() const;

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, CommandItem)>;
  mutable std::mutex mutex_;  // orders sends against close, so nothing is queued after it
  bool closed_ = false;
  Channel channel_;
};

// The cloneable sender of commands. Each operation sends one command with a
// one-shot reply and waits for the answer, at most `reply_timeout` from the
// start of the send:
//   channel closed (service ended)       NetworkServiceUnavailable "Network service unavailable"
//   dropped unanswered, or another kind  Internal "Unexpected response"
//   Error(text)                          Network(text)
//   no answer in time                    NetworkTimeout
// A command that timed out may still be carried out later.
class NetworkHandle {
 public:
  explicit NetworkHandle(std::shared_ptr<CommandChannel> channel,
                         std::chrono::milliseconds reply_timeout = kCommandReplyTimeout)
      : channel_(std::move(channel)), reply_timeout_(reply_timeout) {}

  // The command exchange; the raw reply.
  awaitable<Result<NetworkResponse>> request(NetworkCommand command) const;

  // The operations, in their fixed order; each sends the command of its name.
  awaitable<Result<void>> dial_peer(PeerId peer, std::vector<Multiaddr> addresses) const;
  awaitable<Result<std::vector<PeerInfo>>> get_connected_peers() const;
  awaitable<Result<NetworkStats>> get_stats() const;
  awaitable<Result<void>> bootstrap() const;
  // Sends Shutdown without a reply; returns once it is queued.
  awaitable<Result<void>> shutdown() const;
  awaitable<Result<void>> send_message(PeerId peer, std::vector<std::uint8_t> request) const;
  // Lets the service open the stream of a message to `peer` while the
  // message is still being stored. Without a reply, and dropped when the
  // channel is full: it only saves time.
  void prepare_message_stream(PeerId peer) const;
  awaitable<Result<void>> send_pending(PeerId peer) const;
  awaitable<Result<void>> request_identity(PeerId peer) const;
  awaitable<Result<std::vector<std::string>>> get_listening_addresses() const;
  awaitable<Result<void>> add_bootstrap_node(Multiaddr address) const;
  awaitable<Result<void>> add_relay_server(Multiaddr address) const;
  awaitable<Result<void>> request_content_manifest(PeerId peer, std::map<std::string, std::uint64_t> cursor,
                                                   std::uint32_t limit) const;
  awaitable<Result<void>> join_community(PeerId relay, std::string relay_address) const;
  awaitable<Result<void>> get_board_posts(PeerId relay, std::string board_id,
                                          std::optional<std::int64_t> after_timestamp, std::uint32_t limit) const;
  // The board's newest page, then older pages down to the last sync.
  awaitable<Result<void>> sync_board(PeerId relay, std::string board_id) const;
  // The board's page before its oldest cached post.
  awaitable<Result<void>> get_older_board_posts(PeerId relay, std::string board_id, std::uint32_t limit) const;
  awaitable<Result<void>> submit_board_post(PeerId relay, std::string board_id, std::string content) const;
  awaitable<Result<void>> delete_board_post(PeerId relay, std::string post_id) const;
  // `post` names the relay and carries the post's fields and media items.
  awaitable<Result<void>> submit_wall_post_to_relay(cmd::SubmitWallPost post) const;
  awaitable<Result<void>> fetch_media(PeerId peer, std::string media_hash) const;
  awaitable<Result<void>> get_wall_posts_from_relay(PeerId relay, std::string author_peer_id,
                                                    std::int64_t since_lamport_clock, std::uint32_t limit) const;
  // The author's wall from the stored cursor of (relay, author), page after page.
  awaitable<Result<void>> follow_wall_on_relay(PeerId relay, std::string author_peer_id, std::uint32_t limit) const;
  awaitable<Result<void>> delete_wall_post_on_relay(PeerId relay, std::string post_id) const;
  awaitable<Result<void>> connect_to_public_relays() const;
  awaitable<Result<void>> request_content_fetch(PeerId peer, std::string post_id, bool include_media) const;
  awaitable<Result<void>> sync_feed(std::uint32_t limit) const;
  awaitable<Result<void>> stop_local_discovery() const;

  // Whether two handles feed the same service.
  bool same_service(const NetworkHandle& other) const { return channel_ == other.channel_; }

 private:
  awaitable<Result<void>> expect_ok(NetworkCommand command) const;
  // Sends the item and, with a reply, waits for it; within reply_timeout_.
  awaitable<Result<NetworkResponse>> exchange(CommandItem item, std::shared_ptr<ReplyChannel> reply) const;

  std::shared_ptr<CommandChannel> channel_;
  std::chrono::milliseconds reply_timeout_;
};

// Maps a reply to an operation's result (the table above).
Result<void> expect_ok(const NetworkResponse& r);

}  // namespace ostrel::p2p
