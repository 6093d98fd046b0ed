// The network service: the one owner of the swarm while the network runs.
//
// start_network builds it (NetworkService::create), hands it the services it
// needs and moves it into NetworkService::run on its own strand. From then on
// the rest of the system reaches it only through its command channel (the
// NetworkHandle) and hears from it only through its event channel (the
// EventReceiver). The loop waits for the next swarm event and the next
// command at once, handles one at a time to its end, and stops on Shutdown.
//
// Threading: every member runs on the service's strand (the swarm's
// executor); no field is locked.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/p2p/content_sync_rounds.h"
#include "src/p2p/messaging_ack_batch.h"
#include "src/p2p/messaging_resend_queue.h"
#include "src/p2p/network_command.h"
#include "src/p2p/network_config.h"
#include "src/p2p/network_events.h"
#include "src/p2p/stranger_log.h"
#include "src/p2p/swarm.h"
#include "src/records/board_records.h"
#include "src/records/messaging_records.h"

namespace ostrel::services {
class IdentityService;
class MessagingService;
class ContactsService;
class PermissionsService;
class PostsService;
class ContentSyncService;
class BoardService;
class MediaService;
struct WantedPost;
enum class RemotePostOutcome;
}  // namespace ostrel::services

namespace ostrel::records::content_response {
struct Manifest;
struct Post;
struct Deletions;
}

namespace ostrel::p2p {

// Pages one followed wall or board read asks a relay for at most.
inline constexpr std::uint32_t kMaxFollowedPages = 10;

// A relay read that follows has_more: an author's wall from a clock, or a
// board's pages back in time down to its last sync.
struct BoardPaging {
  std::string key;  // the author, or the board
  std::int64_t since = 0;  // wall: the clock asked from
  std::optional<std::int64_t> after;  // board: the newest post time of the last sync
  std::uint32_t page = 1;
  std::uint32_t limit = 0;  // posts a page asks for
  std::optional<std::pair<std::int64_t, std::string>> before = std::nullopt;  // board: the page's bound
};

inline constexpr std::string_view kNetworkLogTarget = "ostrel_lib::p2p::network";
inline constexpr std::size_t kEventChannelCapacity = 256;
// Media fetches one peer may have open at once, and media answers prepared at once.
inline constexpr std::size_t kMaxOpenMediaFetchesPerPeer = 8;
inline constexpr std::size_t kMaxMediaAnswersInProgress = 8;
// Content answers and received posts checked off the strand at once; beyond
// that the event loop waits for each check.
inline constexpr std::size_t kMaxContentChecksInProgress = 32;

// The event channel: NetworkEvents, then an empty item when the service has
// ended.
using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<NetworkEvent>)>;

// The receiving end of the event channel, owned by the forwarder. Dropping
// it closes the channel: the service's later events are dropped.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventChannel> ch) : ch_(std::move(ch)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  // The next event; nullopt once the service has ended and every event it
  // sent was taken.
  awaitable<std::optional<NetworkEvent>> receive();
  // An event already waiting, without waiting for one.
  std::optional<NetworkEvent> try_receive();

 private:
  std::shared_ptr<EventChannel> ch_;
};

// An AutoNAT verdict: the status and, for Public, the address.
struct NatVerdict {
  NatStatus status = NatStatus::Unknown;
  std::optional<Multiaddr> address;
};

class NetworkService {
 public:
  struct Parts {
    std::unique_ptr<NetworkService> service;
    NetworkHandle handle;
    EventReceiver events;
    // Shared with the event forwarder, which writes lines about peers too.
    std::shared_ptr<StrangerLog> strangers;
  };

  // Builds the swarm on `strand` (call it from there) and both channels.
  // The identity service may be null (tests); commands that sign then fail.
  static Result<Parts> create(const netstack::Executor& strand, NetworkConfig config,
                              std::shared_ptr<services::IdentityService> identity_service,
                              const netstack::IdentityKey& key);
  ~NetworkService();
  NetworkService(const NetworkService&) = delete;
  NetworkService& operator=(const NetworkService&) = delete;

  // Each stores its handle, releasing the one held before.
  void set_messaging_service(std::shared_ptr<services::MessagingService> s) { messaging_service_ = std::move(s); }
  void set_contacts_service(std::shared_ptr<services::ContactsService> s) { contacts_service_ = std::move(s); }
  void set_permissions_service(std::shared_ptr<services::PermissionsService> s) {
    permissions_service_ = std::move(s);
  }
  void set_posts_service(std::shared_ptr<services::PostsService> s) { posts_service_ = std::move(s); }
  void set_content_sync_service(std::shared_ptr<services::ContentSyncService> s) {
    content_sync_service_ = std::move(s);
  }
  void set_board_service(std::shared_ptr<services::BoardService> s) { board_service_ = std::move(s); }
  void set_media_service(std::shared_ptr<services::MediaService> s) { media_service_ = std::move(s); }

  // Called once with the outcome of start_listening, before the loop begins.
  using ListeningCallback = std::function<void(Result<void>)>;

  // The service's whole life: listen (failure: ERROR line, end), attempt the
  // public relays, then serve swarm events and commands until Shutdown; then
  // close every connection and listener, drop queued commands unanswered
  // and end the event stream.
  static awaitable<void> run(std::unique_ptr<NetworkService> self, ListeningCallback on_listening = {});

  // Listens on TCP and then QUIC at the configured ports. The TCP addresses
  // are reported (ListeningOn) before the QUIC transport is made, which takes
  // the longest: the first address need not wait for it.
  awaitable<Result<void>> start_listening();
  // Carries out one command; never fails as a whole.
  awaitable<NetworkResponse> handle_command(NetworkCommand command);
  awaitable<void> handle_swarm_event(netstack::SwarmEvent event);
  // Handles the listen addresses the swarm has queued, then lets the event
  // forwarder pass them on.
  awaitable<void> report_listen_addresses(std::size_t queued);
  awaitable<void> handle_behaviour_event(ComposedBehaviourEvent event);
  // Dials the public relays and queues their reservations; never waits.
  void connect_to_public_relays();
  // A relay granted (or renewed) our reservation.
  awaitable<void> handle_reservation_accepted(const PeerId& relay, bool renewal);
  // The community probe of a relay R that granted a reservation: records R
  // in community_probes with its address text, builds the signed RegisterPeer
  // request with `build_request` and sends it to R on the board protocol,
  // awaiting its answer in pending_registrations. A request that cannot be
  // built ends the probe (R leaves community_probes).
  using RegisterPeerBuilder = std::function<Result<std::vector<std::uint8_t>>()>;
  void probe_relay_for_community(const PeerId& relay, const RegisterPeerBuilder& build_request);
  // AutoNAT's verdict changed.
  awaitable<void> handle_nat_verdict(const NatVerdict& old_verdict, const NatVerdict& new_verdict);
  // Relay client events: circuits are logged, a granted reservation goes to
  // handle_reservation_accepted.
  awaitable<void> handle_relay_client_event(netstack::relay::Event event);
  // AutoNAT events: a status change goes to handle_nat_verdict, probe events
  // are dropped.
  awaitable<void> handle_autonat_event(netstack::autonat::Event event);

  // Read access for tests and the commands above.
  NetworkSwarm& swarm() { return *swarm_; }
  const NetworkConfig& config() const { return config_; }
  const std::map<PeerId, PeerInfo>& connected_peers() const { return connected_peers_; }
  const std::map<PeerId, std::vector<Multiaddr>>& discovered_peers() const { return discovered_peers_; }
  const std::map<PeerId, Multiaddr>& pending_relay_reservations() const { return pending_relay_reservations_; }
  const std::vector<Multiaddr>& listening_addresses() const { return listening_addresses_; }
  const std::vector<Multiaddr>& relay_addresses() const { return relay_addresses_; }
  const std::vector<Multiaddr>& external_addresses() const { return external_addresses_; }
  NatStatus nat_status() const { return nat_status_; }
  const std::map<PeerId, std::string>& community_probes() const { return community_probes_; }
  const std::set<PeerId>& pending_registrations() const { return pending_registrations_; }
  bool public_relays_attempted() const { return public_relays_attempted_; }

 private:
  class CommandInbox;

  NetworkService(std::unique_ptr<NetworkSwarm> swarm, NetworkConfig config,
                 std::shared_ptr<services::IdentityService> identity_service, std::shared_ptr<CommandChannel> commands,
                 std::shared_ptr<EventChannel> events);

  awaitable<void> send_event(NetworkEvent event);
  // Runs one command item and answers it; true when it was Shutdown.
  awaitable<bool> serve_command(CommandItem item);
  awaitable<void> finish();

  // Per-kind handlers.
  void on_connection_established(const netstack::ConnectionEstablished& e, std::vector<NetworkEvent>& out);
  void on_connection_closed(const netstack::ConnectionClosed& e, std::vector<NetworkEvent>& out);
  void handle_ping_event(const netstack::ping::Event& e);
  void handle_identify_event(netstack::identify::Event e);
  void handle_kademlia_event(const netstack::kad::Event& e);
  awaitable<void> handle_mdns_event(netstack::mdns::Event e);
  void handle_request_response_event(std::string_view protocol, netstack::request_response::Event e);

  // Messaging (network_messaging_handler.cpp): inbound requests go to the
  // messaging service and are answered; accepted messages are acknowledged
  // to their sender. The local identity's pending messages and edits to a
  // peer go out again when it connects and every minute while it stays
  // connected; an edit stored meanwhile goes out at once, behind them.
  awaitable<void> handle_messaging_event(netstack::request_response::Event event);
  void resend_pending_messages(const PeerId& peer);
  void send_pending_now(const PeerId& peer);
  void send_next_resend(const PeerId& peer);
  // The outcome of a request of a delivery round: the next one goes, and an
  // answered edit is settled. A message or edit `lost` with its connection
  // goes again without waiting for the minute.
  awaitable<void> resend_finished(netstack::request_response::RequestId id,
                                  std::optional<records::MessagingResponse> response,
                                  std::optional<netstack::ConnectionId> lost = std::nullopt);
  // A request to `peer` was lost with connection `on`: once that connection
  // has closed, the pending ones go on another connection to the peer, or on
  // the next one, dialled at once unless the last such dial brought no answer.
  void messages_lost(const PeerId& peer, netstack::ConnectionId on);
  void send_lost_again(const PeerId& peer);
  awaitable<void> resend_every_minute();
  // Each interval of the stranger log: writes its count line, if any, and
  // reads the contacts again, so that lines about them are not counted as
  // lines about strangers.
  awaitable<void> keep_stranger_log();
  // Acknowledgements of our messages are checked on arrival and written in
  // batches (messaging_ack_batch.h): the queued ones are written now, and
  // the events of the rows that changed are returned.
  std::vector<NetworkEvent> write_queued_acks();
  awaitable<void> write_acks_later();
  // Writes the queued ones on the check threads and sends their events.
  awaitable<void> write_acks_beside_loop();
  // The events of the acknowledgements that moved a message, or a WARN line.
  std::vector<NetworkEvent> acks_written(const std::vector<db::OwnMessageAck>& acks,
                                         const Result<std::vector<bool>>& changed);
  // Checks an acknowledgement on the check threads, answers it and queues it.
  awaitable<void> answer_ack(netstack::request_response::ResponseChannel channel, records::MessageAck ack,
                             std::string peer);
  awaitable<void> send_events(std::vector<NetworkEvent> events);

  // Media (network_media_handler.cpp): FetchMedia's signed request, kept
  // open until its answer is stored or refused; inbound requests checked on
  // the loop and answered from the file threads; answers checked and stored
  // on the file threads.
  struct OpenMediaFetch {
    PeerId peer;
    std::string media_hash;
  };
  NetworkResponse fetch_media(const cmd::FetchMedia& c);
  awaitable<void> handle_media_event(netstack::request_response::Event event);
  void answer_media_request(const PeerId& peer, const netstack::Bytes& request,
                            netstack::request_response::ResponseChannel channel);
  awaitable<void> serve_media_file(PeerId peer, std::string hash, netstack::request_response::ResponseChannel channel);
  awaitable<void> store_fetched_media(netstack::request_response::RequestId id, OpenMediaFetch fetch,
                                      netstack::Bytes response);
  // Tells the page that `fetch` failed in a way asking again will not mend.
  awaitable<void> media_fetch_failed(OpenMediaFetch fetch, std::string error);
  // A received message's attachments that are not stored here, asked of its sender.
  void fetch_message_attachments(const PeerId& peer, std::vector<std::string> hashes);
  awaitable<void> fetch_missing_media(PeerId peer, std::vector<std::string> hashes);

  // Content sync (network_content_handler.cpp): signed manifest and fetch
  // requests to peers, each remembered with the post it fetches until its
  // answer or failure; requests of peers answered through the content-sync
  // service; answers matched with their request and acted on.
  NetworkResponse request_content_manifest(const PeerId& peer, std::map<std::string, std::uint64_t> cursor,
                                           std::uint32_t limit);
  NetworkResponse request_content_fetch(const PeerId& peer, std::string post_id, bool include_media);
  // Asks connected contacts for their new posts and deletions from their
  // cursors; strangers are skipped when the contacts can be read.
  NetworkResponse sync_feed(std::uint32_t limit);
  // The same for a contact that just connected, read and signed beside the
  // loop; strangers and blocked contacts are not asked.
  void pull_from_contact(const PeerId& peer);
  // Unblocked contacts and configured relays: the swarm keeps room for their
  // inbound connections and never closes them as idle strangers.
  bool is_protected_peer(const PeerId& peer) const;
  awaitable<void> pull_contact_content(PeerId peer);
  // A manifest asked of the peer is unanswered or its posts are awaited; a
  // deletions page asked of it is unanswered. A new pull then skips that part.
  bool manifest_under_way(const PeerId& peer) const;
  bool deletions_under_way(const PeerId& peer) const;
  void send_content_request(const PeerId& peer, std::vector<std::uint8_t> request,
                            std::optional<std::string> fetched_post);
  // Asks the peer for its deletions above our cursor; `page` counts the
  // pages this sync has followed.
  void send_deletions_request(const PeerId& peer, std::uint32_t page);
  awaitable<void> handle_content_deletions(PeerId peer, records::content_response::Deletions d, std::uint32_t page,
                                           std::uint64_t since);
  awaitable<void> handle_content_event(netstack::request_response::Event event);
  awaitable<void> answer_content_request(PeerId peer, netstack::Bytes request,
                                         netstack::request_response::ResponseChannel channel);
  awaitable<void> handle_content_response(const PeerId& peer, netstack::request_response::RequestId id,
                                          const netstack::Bytes& response);
  awaitable<void> handle_content_manifest(const PeerId& peer, const records::content_response::Manifest& m);
  awaitable<void> send_fetch_requests(PeerId peer, std::vector<services::WantedPost> wanted);
  awaitable<void> store_fetched_post(PeerId peer, records::content_response::Post post);
  awaitable<void> settle_fetched_post(const PeerId& peer, const std::string& post_id);
  // Spawns a content check task while few are under way; false when the
  // caller is to await it.
  bool spawn_content_check(awaitable<void>& task, const char* name);
  void content_request_failed(netstack::request_response::RequestId id);

  NetworkResponse add_bootstrap_node(const Multiaddr& address);
  NetworkResponse add_relay_server(const Multiaddr& address);
  NetworkResponse get_stats() const;
  NetworkResponse get_listening_addresses() const;
  // The identity exchange: the signed request of RequestIdentity, the answer
  // to a verified request (dropped unanswered otherwise), and a response
  // checked, stored as a contact, granted chat and reported.
  Result<std::vector<std::uint8_t>> create_identity_request();
  // Asks a contact that just connected for its identity, so a changed name
  // or photo replaces the stored one; blocked peers and strangers are not asked.
  void refresh_contact_identity(const PeerId& peer);
  awaitable<void> ask_contact_identity(PeerId peer);
  awaitable<void> handle_identity_event(netstack::request_response::Event event);
  awaitable<void> answer_identity_request(PeerId peer, netstack::Bytes request,
                                          netstack::request_response::ResponseChannel channel);
  awaitable<void> handle_identity_response(const PeerId& peer, const netstack::Bytes& response);
  // The board service's signed RegisterPeer request, CBOR-encoded.
  Result<std::vector<std::uint8_t>> create_register_peer_request();

  // The board protocol (network_board_handler.cpp). Every inbound request is
  // refused with the Error "Not a relay server". Each outbound request is
  // remembered with its kind and limit, so that an answer of another kind,
  // an oversized page or an undecodable answer fails the exchange; answers
  // go to handle_board_event, failures to handle_board_failure.
  // Sends the request to the relay and remembers it.
  void send_board_request(const PeerId& relay, const records::BoardSyncRequest& request, std::uint32_t limit = 0,
                          std::optional<BoardPaging> paging = std::nullopt);
  // The board and wall commands.
  NetworkResponse execute_board_command(NetworkCommand& command);
  // The three wall commands, signed with the local identity.
  NetworkResponse execute_wall_command(NetworkCommand& command);
  // Wall posts a relay returned, through the content-sync checks, with their media.
  std::vector<Result<services::RemotePostOutcome>> store_wall_posts(const std::string& relay_text,
                                                                    const std::vector<records::WallPostData>& posts);
  // The next page of a followed wall or board, when the answer asks for one.
  void follow_wall_page(const PeerId& relay, const BoardPaging& paging, const records::board_response::WallPosts& wall,
                        const std::vector<Result<services::RemotePostOutcome>>& stored);
  void follow_board_page(const PeerId& relay, const BoardPaging& paging,
                         const records::board_response::BoardPosts& page);


 public:
  awaitable<void> handle_board_protocol_event(netstack::request_response::Event event);
  // A relay's answer that stands for its request.
  awaitable<void> handle_board_event(const PeerId& relay, records::BoardSyncResponse response,
                                     std::optional<BoardPaging> paging = std::nullopt);
  // A request that failed in transport or whose answer could not stand.
  awaitable<void> handle_board_failure(const PeerId& relay, const std::string& failure);

 private:
  struct OutstandingBoardRequest {
    std::size_t kind = 0;  // the request's variant index
    std::uint32_t limit = 0;
    std::optional<BoardPaging> paging = std::nullopt;
    std::string deleted_post_id = {};  // of a wall post deletion
  };
  std::map<netstack::request_response::RequestId, OutstandingBoardRequest> board_requests_;

  std::unique_ptr<NetworkSwarm> swarm_;
  NetworkConfig config_;
  std::shared_ptr<CommandChannel> command_receiver_;
  std::shared_ptr<EventChannel> event_sender_;
  std::unique_ptr<CommandInbox> inbox_;
  std::shared_ptr<services::IdentityService> identity_service_;
  std::vector<Multiaddr> listening_addresses_;
  std::vector<Multiaddr> external_addresses_;
  std::vector<Multiaddr> relay_addresses_;
  NetworkStats stats_;
  std::chrono::steady_clock::time_point start_time_;
  NatStatus nat_status_ = NatStatus::Unknown;
  bool public_relays_attempted_ = false;
  std::map<PeerId, PeerInfo> connected_peers_;
  std::shared_ptr<StrangerLog> strangers_;
  std::map<PeerId, std::vector<Multiaddr>> discovered_peers_;
  std::map<PeerId, Multiaddr> pending_relay_reservations_;
  std::map<PeerId, std::string> community_probes_;
  std::map<PeerId, std::string> auto_joined_communities_;
  std::set<PeerId> pending_registrations_;

  std::shared_ptr<services::MessagingService> messaging_service_;
  std::shared_ptr<services::ContactsService> contacts_service_;
  std::shared_ptr<services::PermissionsService> permissions_service_;
  std::shared_ptr<services::PostsService> posts_service_;
  std::shared_ptr<services::ContentSyncService> content_sync_service_;
  std::shared_ptr<services::BoardService> board_service_;
  std::shared_ptr<services::MediaService> media_service_;

  std::map<netstack::request_response::RequestId, OpenMediaFetch> open_media_fetches_;
  std::size_t media_answers_in_progress_ = 0;
  // Hashes stored by the latest fetches, oldest first.
  static constexpr std::size_t kRecentlyStoredMedia = 64;
  std::deque<std::string> recently_stored_media_;
  // Files of ours lately not served, each told to the page once: a peer and
  // a hash, oldest first.
  static constexpr std::size_t kRecentlyUnservedMedia = 64;
  std::deque<std::pair<PeerId, std::string>> recently_unserved_media_;

  struct OutboundContentRequest {
    PeerId peer;
    std::optional<std::string> fetched_post;  // none for a manifest or deletions request
    // For a deletions request: the pages this sync followed and the cursor asked from.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> deletions = std::nullopt;
  };
  std::map<netstack::request_response::RequestId, OutboundContentRequest> content_requests_;
  ContentSyncRounds content_rounds_;
  std::size_t content_checks_in_progress_ = 0;

  MessagingResendQueue resends_;
  // Connections on which a message or edit was lost before they closed.
  std::map<netstack::ConnectionId, PeerId> lost_on_;
  // Peers dialled again for a lost message that have not answered since.
  std::set<PeerId> lost_redials_;
  MessagingAckBatch acks_;
  bool resend_timer_started_ = false;

  std::minstd_rand fairness_;
};

// The verdict an AutoNAT status stands for.
NatVerdict nat_verdict_of(const netstack::autonat::NatStatus& status);

// Multiaddr helpers the service's steps name.
// The peer id of the first /p2p/ component.
std::optional<PeerId> first_peer_id(const Multiaddr& addr);
// The address with every /p2p/ component removed.
Multiaddr without_p2p(const Multiaddr& addr);
// "1.5ms", "2s", "750µs": the largest unit in which the value is at least 1.
std::string format_rtt(std::chrono::nanoseconds d);

}  // namespace ostrel::p2p
