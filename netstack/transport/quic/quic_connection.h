// One QUIC connection, without I/O: the caller feeds datagrams and the time
// in (receive), pulls datagrams out (flush), arms one timer (expiry) and
// calls on_timer when it fires. Streams are buffered here: writes are kept
// until the peer acknowledges them, reads until the application takes them;
// flow-control credit is returned only for bytes the application has read.
//
// Not thread-safe: every call for one connection comes from one strand.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "netstack/transport/quic/quic_config.h"
#include "netstack/transport/quic/quic_error.h"
#include "netstack/transport/quic/quic_tls_session.h"

namespace netstack::quic {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
// Nanoseconds on a monotonic clock.
using Timestamp = std::uint64_t;
using StreamId = std::int64_t;
using StaticSecret = std::array<std::uint8_t, 32>;

// A connection id as raw bytes (at most 20).
struct ConnectionId {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t size = 0;

  static ConnectionId from(const std::uint8_t* data, std::size_t len);
  static ConnectionId from(const ngtcp2_cid& cid) { return from(cid.data, cid.datalen); }
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.size == b.size && std::equal(a.bytes.begin(), a.bytes.begin() + a.size, b.bytes.begin());
  }
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& cid) const noexcept;
};

struct ConnectionEvent {
  enum class Kind {
    handshake_completed,  // peer verified, streams usable
    stream_opened,        // the peer opened `stream`
    stream_readable,      // data, end of stream or a reset arrived on `stream`
    stream_writable,      // buffer space freed, or the write side ended, on `stream`
    streams_available,    // open_stream() may succeed again
    cid_added,            // route `cid` to this connection
    cid_removed,          // stop routing `cid`
  };
  Kind kind;
  StreamId stream = -1;
  ConnectionId cid{};
};

// What a reader of a stream may expect next.
struct ReadState {
  std::size_t available = 0;  // bytes ready to read
  bool fin = false;           // the peer finished sending (after `available`)
  bool reset = false;         // the stream was reset; nothing more comes
};

class Connection {
 public:
  // Starts a client connection; the first flush() sends the Initial packet.
  // `check` decides whether the verified server is the peer we wanted.
  static Result<std::unique_ptr<Connection>> dial(const Config& config,
                                                  std::shared_ptr<const TlsContext> tls,
                                                  const StaticSecret& secret, const UdpEndpoint& local,
                                                  const UdpEndpoint& remote, PeerCheck check,
                                                  Timestamp now);
  // Starts a server connection from a client's first Initial packet (which
  // must then be passed to receive()). Fails with malformed when the packet
  // cannot start a connection.
  static Result<std::unique_ptr<Connection>> accept(const Config& config,
                                                    std::shared_ptr<const TlsContext> tls,
                                                    const StaticSecret& secret, const UdpEndpoint& local,
                                                    const UdpEndpoint& remote,
                                                    std::span<const std::uint8_t> initial, Timestamp now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Processes one datagram addressed to this connection. A failure closes the
  // connection (closed() becomes true and the reason is kept).
  void receive(std::span<const std::uint8_t> datagram, const UdpEndpoint& local, const UdpEndpoint& remote,
               Timestamp now);
  // Whether a datagram that routes to no connection is the peer's stateless
  // reset for this one: a short header ending in the token of a connection
  // id we send to. The peer has then forgotten the connection;
  // on_stateless_reset() closes it at once instead of waiting for the idle time-out.
  bool is_stateless_reset(std::span<const std::uint8_t> datagram) const;
  void on_stateless_reset();
  // Hands every datagram that may be sent now to `emit`, up to the send
  // quantum, and returns how many were emitted.
  using Emit = std::function<void(std::span<const std::uint8_t>, const UdpEndpoint& remote)>;
  std::size_t flush(const Emit& emit, Timestamp now);
  // The same, writing each datagram straight into the sink's room.
  class Sink {
   public:
    // Room for one datagram of up to `max` bytes.
    virtual std::span<std::uint8_t> room(std::size_t max) = 0;
    // The first `len` bytes of the room are a datagram for `to`.
    virtual void commit(std::size_t len, const UdpEndpoint& to) = 0;

   protected:
    ~Sink() = default;
  };
  std::size_t flush(Sink& sink, Timestamp now);
  // When on_timer must run next (UINT64_MAX: never).
  Timestamp expiry() const;
  void on_timer(Timestamp now);

  bool handshake_completed() const { return handshake_completed_; }
  bool closed() const { return close_reason_.has_value(); }
  // Why the connection closed (set once closed() is true).
  boost::system::error_code close_reason() const { return close_reason_.value_or(boost::system::error_code{}); }
  // Which side closed and the CONNECTION_CLOSE it sent (code, frame type,
  // reason phrase); empty while open or when no CONNECTION_CLOSE was involved.
  const std::string& close_detail() const { return close_detail_; }
  // The verified peer (set once the peer's certificate checked out).
  const std::optional<PublicKey>& peer() const { return tls_->peer(); }
  bool is_server() const { return server_; }
  const UdpEndpoint& remote() const { return remote_; }
  const UdpEndpoint& local() const { return local_; }
  // Every connection id that currently routes to this connection, including
  // the client's original destination id on the server side.
  std::vector<ConnectionId> routing_ids() const;

  std::optional<ConnectionEvent> next_event();

  // Opens a bidirectional stream; limit_exceeded while the peer allows no more.
  Result<StreamId> open_stream();
  // Copies up to out.size() received bytes and returns the number copied.
  std::size_t read(StreamId id, std::span<std::uint8_t> out);
  ReadState read_state(StreamId id) const;
  // Buffers as much of `data` as fits and returns how much; 0 when full.
  // write_closed after close_write, stream_reset when the stream is gone
  // (netstack::Error).
  Result<std::size_t> write(StreamId id, std::span<const std::uint8_t> data);
  // Bytes buffered and not yet acknowledged.
  std::size_t write_buffered(StreamId id) const;
  // Ends our sending side after the buffered bytes.
  Result<void> close_write(StreamId id);
  // Abandons both directions of the stream.
  void reset(StreamId id, std::uint64_t code = 0);
  // The application no longer holds the stream: unread bytes are given back
  // to flow control, and an unfinished stream is reset.
  void release(StreamId id);
  // Closes the connection with an application CONNECTION_CLOSE (sent by the
  // next flush); closed() is true afterwards.
  void close(std::uint64_t code, Timestamp now);

  std::size_t stream_count() const { return streams_.size(); }

 private:
  struct SendBuffer;
  struct RecvBuffer;
  struct Stream;
  Connection(const Config& config, std::shared_ptr<const TlsContext> tls, const StaticSecret& secret,
             bool server);
  Result<void> init_tls(PeerCheck check);
  Stream* find(StreamId id);
  const Stream* find(StreamId id) const;
  Stream& add_stream(StreamId id);
  void maybe_erase(StreamId id);
  void queue_send(Stream& s);
  // Writes one packet; adds the stream bytes it carries to `stream_bytes`.
  ngtcp2_ssize write_packet(ngtcp2_path* path, ngtcp2_pkt_info* pi, std::uint8_t* buf, std::size_t len,
                            Timestamp now, std::uint64_t& stream_bytes);
  void fail(int liberr, Timestamp now);
  void finish(boost::system::error_code reason);
  void push(ConnectionEvent e) { events_.push_back(e); }
  // Queues stream_readable or stream_writable for `s` unless one is queued.
  void push_stream_event(Stream& s, ConnectionEvent::Kind kind);

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static void fill_callbacks(ngtcp2_callbacks& cb, bool server);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                      void* stream_user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                             void* user, void* stream_user);
  static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t max, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* user,
                                       void* stream_user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

  Config config_;
  std::shared_ptr<const TlsContext> tls_context_;
  StaticSecret secret_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<TlsSession> tls_;
  UdpEndpoint local_, remote_;
  std::optional<ConnectionId> original_dcid_;
  std::vector<ConnectionId> scids_;
  bool handshake_completed_ = false;
  std::optional<boost::system::error_code> close_reason_;
  std::string close_detail_;
  std::vector<std::uint8_t> close_packet_;
  std::unordered_map<StreamId, std::unique_ptr<Stream>> streams_;
  std::deque<StreamId> send_queue_;
  std::deque<ConnectionEvent> events_;
};

}  // namespace netstack::quic
