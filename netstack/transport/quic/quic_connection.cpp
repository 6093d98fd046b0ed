/*
 * Runs one QUIC connection on top of ngtcp2 without touching a socket or a clock. The owner passes
 * datagrams to receive() and time to on_timer(), then calls flush() to collect what has to be sent
 * and next_event() to learn what happened. ngtcp2 answers through the static callbacks, which fill
 * the stream buffers and queue events. Writes go into a stream's SendBuffer and put the stream in
 * send_queue_, from which write_packet() fills packets. Each way of ending leads to finish(),
 * which keeps the first reason; a close packet prepared before that still leaves with the next
 * flush().
 */
#include "netstack/transport/quic/quic_connection.h"

#include "netstack/transport/quic/quic_close_detail.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

namespace netstack::quic {
namespace {

// Upper bound of one flush(), however large the send quantum is, so one connection cannot hold the
// loop for long.
constexpr std::size_t kMaxPacketsPerFlush = 96;
constexpr std::size_t kSendChunk = 64 * 1024;
// Received bytes are kept in chunks that start at kRecvChunkMin and double
// per chunk up to kRecvChunkMax, so small messages stay small and bulk
// transfers append without reallocating.
constexpr std::size_t kRecvChunkMin = 4 * 1024;
constexpr std::size_t kRecvChunkMax = 64 * 1024;
// Chunks offered to ngtcp2 per call. A packet holds far less than one full chunk, so more would
// bring nothing.
constexpr std::size_t kMaxVecs = 16;
// Emptied chunks a stream keeps for reuse while data flows: a steady
// transfer then takes no memory from the allocator, which would hand back
// and fault in fresh pages all the time.
constexpr std::size_t kSendSpares = 16;
constexpr std::size_t kRecvSpares = 4;

// Emptied chunks kept for reuse.
class ChunkPool {
 public:
  bool empty() const { return chunks_.empty(); }
  // Hands out the chunk returned last. An empty pool gives a vector without capacity, so the
  // caller has to reserve.
  std::vector<std::uint8_t> take() {
    if (chunks_.empty()) return {};
    std::vector<std::uint8_t> c = std::move(chunks_.back());
    chunks_.pop_back();
    return c;
  }
  // Keeps `c` (emptied) while fewer than `max` are kept.
  void give(std::vector<std::uint8_t>&& c, std::size_t max) {
    // A vector without capacity would save no allocation later and only take up a place.
    if (chunks_.size() >= max || c.capacity() == 0) return;
    c.clear();
    chunks_.push_back(std::move(c));
  }
  void trim(std::size_t keep) {
    if (chunks_.size() > keep) chunks_.resize(keep);
  }

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
};

// The result points into `ep` and copies nothing, so `ep` must outlive every use of it. The cast
// is needed because ngtcp2_addr has no const variant.
ngtcp2_addr to_addr(const UdpEndpoint& ep) {
  ngtcp2_addr a;
  a.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data()));
  a.addrlen = static_cast<ngtcp2_socklen>(ep.size());
  return a;
}

ngtcp2_path to_path(const UdpEndpoint& local, const UdpEndpoint& remote) {
  ngtcp2_path p{};
  p.local = to_addr(local);
  p.remote = to_addr(remote);
  return p;
}

// Copies the address out of ngtcp2's storage. A length of zero, or one larger than an endpoint can
// hold, gives a default endpoint.
UdpEndpoint from_addr(const ngtcp2_addr& a) {
  UdpEndpoint ep;
  if (a.addrlen > 0 && a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, out, len); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// dial() uses this for our own id and also for the first destination id, which a client has to
// invent because it knows none of the server's yet.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, kCidLength);
  return cid;
}

ngtcp2_settings make_settings(const Config& config, Timestamp now) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  // Later calls must take `now` from the same clock, in nanoseconds, since ngtcp2 measures all its
  // time-outs from here.
  s.initial_ts = now;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Packets are built in buffers of kMaxDatagramSize, so a larger setting is cut: 9000 becomes
  // 1452, while 1300 stays 1300.
  s.max_tx_udp_payload_size = std::min(config.max_udp_payload_size, kMaxDatagramSize);
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.handshake_timeout).count());
  s.rand_ctx.native_handle = nullptr;
  return s;
}

ngtcp2_transport_params make_params(const Config& config) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  // These limits tell the peer what it may send. "local" means streams we opened and "remote"
  // those the peer opened; both get the same window.
  p.initial_max_stream_data_bidi_local = config.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = config.stream_receive_window;
  // With no credit here and no stream count below, the peer cannot open unidirectional streams;
  // this class handles bidirectional ones only.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = config.connection_receive_window;
  p.initial_max_streams_bidi = config.max_concurrent_streams;
  p.initial_max_streams_uni = 0;
  // ngtcp2 durations are nanoseconds: 10000 ms becomes 10,000,000,000.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.idle_timeout).count());
  p.active_connection_id_limit = 8;
  p.disable_active_migration = 1;
  return p;
}

}  // namespace

ConnectionId ConnectionId::from(const std::uint8_t* data, std::size_t len) {
  ConnectionId id;
  // Longer input is cut to the largest id QUIC version 1 allows, so the copy stays within `bytes`.
  id.size = static_cast<std::uint8_t>(std::min<std::size_t>(len, NGTCP2_MAX_CIDLEN));
  std::copy(data, data + id.size, id.bytes.begin());
  return id;
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& cid) const noexcept {
  // Ids are random; the leading bytes are as good a hash as any.
  std::size_t h = cid.size;
  // The size is the seed, so ids of different length start apart. For the two bytes 1, 2: 2 * 131
  // + 1 = 263, then 263 * 131 + 2 = 34455.
  for (std::size_t i = 0; i < cid.size; ++i) h = h * 131 + cid.bytes[i];
  return h;
}

// Bytes written by the application and kept until acknowledged. Chunks are
// never reallocated once bytes in them were handed to ngtcp2, which refers
// to them until they are acknowledged.
struct Connection::SendBuffer {
  // Offsets keep the order base <= acked <= sent <= end. Only the last chunk can have room left,
  // because append() fills it before starting another.
  std::deque<std::vector<std::uint8_t>> chunks;
  ChunkPool spares;  // acknowledged chunks kept for reuse
  std::uint64_t base = 0;   // stream offset of chunks.front()[0]
  std::uint64_t end = 0;    // stream offset after the last buffered byte
  std::uint64_t sent = 0;   // bytes handed to ngtcp2
  std::uint64_t acked = 0;  // bytes acknowledged, contiguous from 0
  // The chunk holding offset `sent` (the first one not full and sent), and
  // its stream offset: where unsent() starts looking.
  std::size_t cursor = 0;
  std::uint64_t cursor_offset = 0;

  // Takes all of `data`; the limit on buffered bytes is applied by write(). With chunks of exactly
  // 64 KiB, 100,000 bytes put into an empty buffer fill one chunk with 65,536 and the next with
  // 34,464.
  std::size_t append(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
        chunks.push_back(spares.take());
        chunks.back().reserve(kSendChunk);
      }
      auto& c = chunks.back();
      // Staying within the free capacity is what keeps insert() from reallocating and moving bytes
      // ngtcp2 still points at.
      const std::size_t n = std::min(c.capacity() - c.size(), data.size() - done);
      c.insert(c.end(), data.begin() + done, data.begin() + done + n);
      done += n;
    }
    end += done;
    return done;
  }

  // Lists the unsent bytes as pieces without marking them sent; mark_sent() follows once ngtcp2
  // says how many it took. With a full chunk of 65,536 bytes, another of 1,000 and sent = 65,000,
  // the pieces are 536 and 1,000 bytes long.
  std::size_t unsent(ngtcp2_vec* out, std::size_t max) const {
    std::size_t n = 0;
    std::uint64_t off = cursor_offset;
    for (std::size_t i = cursor; i < chunks.size(); ++i) {
      const auto& c = chunks[i];
      if (n == max) break;
      const std::uint64_t c_end = off + c.size();
      if (c_end > sent) {
        const std::size_t skip = sent > off ? static_cast<std::size_t>(sent - off) : 0;
        out[n].base = const_cast<std::uint8_t*>(c.data() + skip);
        out[n].len = c.size() - skip;
        ++n;
      }
      off = c_end;
    }
    return n;
  }

  void mark_sent(std::uint64_t len) {
    sent += len;
    // The cursor passes a chunk only when it is full as well as sent. A partly filled one may
    // still grow, and its new bytes would be skipped otherwise.
    while (cursor < chunks.size() && chunks[cursor].size() == chunks[cursor].capacity() &&
           cursor_offset + chunks[cursor].size() <= sent) {
      cursor_offset += chunks[cursor].size();
      ++cursor;
    }
  }

  void on_ack(std::uint64_t offset, std::uint64_t len) {
    acked = std::max(acked, offset + len);
    // Frees chunks from the front once their last byte is acknowledged. A partly filled last chunk
    // goes too when nothing is outstanding, and the next append() starts a new one.
    while (!chunks.empty() && base + chunks.front().size() <= acked &&
           (chunks.size() > 1 || chunks.front().size() == chunks.front().capacity() || acked == end)) {
      base += chunks.front().size();
      spares.give(std::move(chunks.front()), kSendSpares);
      chunks.pop_front();
      // Removing the front shifts the indexes, so the cursor moves down by one while its offset
      // stays. At index 0 the removed chunk was the cursor's own: after 1,000 bytes sent and
      // acknowledged in a part-filled chunk, cursor_offset becomes 1,000, where the next chunk
      // will begin.
      if (cursor > 0) {
        --cursor;
      } else {
        cursor_offset = base;
      }
    }
    // Everything acknowledged: one chunk is enough for what comes next.
    if (acked == end) spares.trim(1);
  }

  // Counts sent but unacknowledged bytes as well as unsent ones, since both still occupy memory.
  std::size_t buffered() const { return static_cast<std::size_t>(end - acked); }
};

// Bytes received in order and not yet read by the application.
struct Connection::RecvBuffer {
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t front_read = 0;  // bytes already read from chunks.front()
  // Bytes in all chunks less front_read; kept as a sum so that read_state() need not walk the
  // chunks.
  std::size_t available = 0;
  std::size_t next_capacity = kRecvChunkMin;
  ChunkPool spares;  // chunks read empty, kept for reuse

  // Starting empty with no spares, 10,000 bytes go 4,096 into the first chunk and 5,904 into a
  // second one of 8 KiB, given exact reservations.
  void append(const std::uint8_t* data, std::size_t len) {
    available += len;
    while (len > 0) {
      if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
        // A spare is taken whatever its capacity and leaves next_capacity as it is; growth happens
        // only on new allocations.
        if (!spares.empty()) {
          chunks.push_back(spares.take());
        } else {
          chunks.emplace_back().reserve(next_capacity);
          next_capacity = std::min(next_capacity * 2, kRecvChunkMax);
        }
      }
      auto& c = chunks.back();
      const std::size_t n = std::min(len, c.capacity() - c.size());
      c.insert(c.end(), data, data + n);
      data += n;
      len -= n;
    }
  }

  // Copies until `out` is full or nothing is left, and returns 0 on an empty buffer. It grants the
  // peer no new credit; Connection::read() does that.
  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && !chunks.empty()) {
      auto& front = chunks.front();
      const std::size_t n = std::min(out.size() - done, front.size() - front_read);
      std::memcpy(out.data() + done, front.data() + front_read, n);
      done += n;
      front_read += n;
      // A chunk read to its current end is retired even if it had room left, so append() continues
      // in another.
      if (front_read == front.size()) {
        spares.give(std::move(front), kRecvSpares);
        chunks.pop_front();
        front_read = 0;
      }
    }
    available -= done;
    // Light traffic again: one spare is enough.
    if (available == 0 && done < kRecvChunkMin) spares.trim(1);
    return done;
  }

  // Frees the spares too, since a released stream receives nothing more that anyone would read.
  // The send side is not touched.
  void clear() {
    chunks.clear();
    spares = {};
    front_read = 0;
    available = 0;
  }
};

// Lives in streams_ until the application has released it and ngtcp2 has closed it, or the
// connection has ended; see maybe_erase().
struct Connection::Stream {
  StreamId id;
  SendBuffer send;
  bool fin_pending = false;     // close_write() called
  // Set once a packet has taken the FIN together with the last buffered byte, not when
  // close_write() is called.
  bool fin_sent = false;
  bool write_failed = false;    // reset or stopped: writes fail
  // Set by write_packet() when ngtcp2 refuses data, cleared by on_extend_max_stream_data().
  bool blocked = false;         // flow control holds the stream
  bool queued = false;          // in send_queue_
  RecvBuffer recv;
  bool fin_received = false;
  // Also set by our own reset() and by a close with an application error code, so it means that
  // reading ended abnormally, whoever caused it.
  bool reset_received = false;
  bool readable_queued = false;  // a stream_readable event waits in events_
  bool writable_queued = false;
  bool ngtcp2_closed = false;   // ngtcp2 has forgotten the stream
  bool released = false;        // the application dropped it

  // A FIN alone counts as pending, so a stream closed without any data still gets its turn. Flow
  // control is not considered here; write_packet() checks `blocked` itself.
  bool has_pending_send() const {
    return !write_failed && (send.sent < send.end || (fin_pending && !fin_sent));
  }
};

Connection::Connection(const Config& config, std::shared_ptr<const TlsContext> tls, const StaticSecret& secret,
                       bool server)
    : config_(config), tls_context_(std::move(tls)), secret_(secret), server_(server) {}

Connection::~Connection() {
  // conn_ is null when creation failed. Members are destroyed after this body, so the TLS session
  // ngtcp2 was given still exists here.
  if (conn_) ngtcp2_conn_del(conn_);
}

// The TLS session gets this function and the Connection as user data, and finds the ngtcp2 object
// through them during the handshake.
ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

void Connection::fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  // Callbacks left null are treated by ngtcp2 as not wanted, so the structure must not hold stray
  // values.
  std::memset(&cb, 0, sizeof cb);
  // The sides start differently: a server derives its first keys from the client's Initial packet,
  // while a client speaks first and may be told to retry.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  // From here on the callbacks are this class's own; apart from rand_cb, those above come from
  // ngtcp2's crypto helper.
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_streams;
  cb.extend_max_stream_data = on_extend_max_stream_data;
}

// Needs conn_ to exist, because the TLS handle and the keep-alive interval are set on it, and must
// succeed before the first packet is read or written.
Result<void> Connection::init_tls(PeerCheck check) {
  auto session = TlsSession::make(server_ ? TlsSession::Role::server : TlsSession::Role::client, tls_context_,
                                  &Connection::get_conn, this, std::move(check));
  if (!session) return session.error();
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(config_.keep_alive_interval).count()));
  return {};
}

// Only sets the connection up; the first packet is produced by flush(). On any failure the
// unique_ptr frees what was already built.
Result<std::unique_ptr<Connection>> Connection::dial(const Config& config, std::shared_ptr<const TlsContext> tls,
                                                     const StaticSecret& secret, const UdpEndpoint& local,
                                                     const UdpEndpoint& remote, PeerCheck check,
                                                     Timestamp now) {
  std::unique_ptr<Connection> c(new Connection(config, std::move(tls), secret, false));
  c->local_ = local;
  c->remote_ = remote;
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  const ngtcp2_settings settings = make_settings(config, now);
  const ngtcp2_transport_params params = make_params(config);
  const ngtcp2_path path = to_path(c->local_, c->remote_);
  // ngtcp2 keeps c.get() as user data for the callbacks, so the object must stay at its address.
  // Returning the unique_ptr moves only the pointer.
  if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                             nullptr, c.get()) != 0) {
    return Error::internal;
  }
  // The first id does not come through on_new_cid, so it is recorded here and no cid_added event
  // announces it. The owner finds it with routing_ids().
  c->scids_.push_back(ConnectionId::from(scid));
  if (auto r = c->init_tls(std::move(check)); !r) return r.error();
  return c;
}

Result<std::unique_ptr<Connection>> Connection::accept(const Config& config, std::shared_ptr<const TlsContext> tls,
                                                       const StaticSecret& secret, const UdpEndpoint& local,
                                                       const UdpEndpoint& remote,
                                                       std::span<const std::uint8_t> initial, Timestamp now) {
  ngtcp2_pkt_hd hd;
  // Rejects anything that cannot open a connection, and every version but QUIC version 1, before
  // memory is spent on a Connection.
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0 || hd.version != NGTCP2_PROTO_VER_V1) {
    return netstack::Error::malformed;
  }
  // `initial` has only been inspected, not processed. The caller still has to pass the same
  // datagram to receive() for the handshake to start.
  std::unique_ptr<Connection> c(new Connection(config, std::move(tls), secret, true));
  c->local_ = local;
  c->remote_ = remote;
  const ngtcp2_cid scid = random_cid();
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true);
  const ngtcp2_settings settings = make_settings(config, now);
  ngtcp2_transport_params params = make_params(config);
  // The client compares this with the destination id of its first packet and gives up the
  // handshake if they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  // The token is derived from the secret and the id, so it can be computed again later from those
  // two alone, without any state of the connection.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                   &scid) != 0) {
    return Error::internal;
  }
  const ngtcp2_path path = to_path(c->local_, c->remote_);
  // The id the client chose as its source is the destination of our packets, hence hd.scid in the
  // place where dial() passes a random id.
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return Error::internal;
  }
  // Until the client learns our id, its packets still carry the destination it invented, so that
  // one has to be routed here too.
  c->original_dcid_ = ConnectionId::from(hd.dcid);
  c->scids_.push_back(ConnectionId::from(scid));
  // No PeerCheck on the accepting side. on_handshake_completed() still insists on a peer identity.
  if (auto r = c->init_tls(nullptr); !r) return r.error();
  return c;
}

// Lists the ids in use at this moment; later changes arrive as cid_added and cid_removed events.
// The client's first destination id stays in the list throughout.
std::vector<ConnectionId> Connection::routing_ids() const {
  std::vector<ConnectionId> ids = scids_;
  if (original_dcid_) ids.push_back(*original_dcid_);
  return ids;
}

std::optional<ConnectionEvent> Connection::next_event() {
  if (events_.empty()) return std::nullopt;
  ConnectionEvent e = events_.front();
  events_.pop_front();
  if (e.kind == ConnectionEvent::Kind::stream_readable || e.kind == ConnectionEvent::Kind::stream_writable) {
    // The flag is cleared as the event leaves the queue, so whatever happens afterwards queues a
    // new one. The stream may be gone by now, which is fine: the event is still delivered with its
    // id.
    if (Stream* s = find(e.stream)) {
      (e.kind == ConnectionEvent::Kind::stream_readable ? s->readable_queued : s->writable_queued) = false;
    }
  }
  return e;
}

void Connection::push_stream_event(Stream& s, ConnectionEvent::Kind kind) {
  bool& queued = kind == ConnectionEvent::Kind::stream_readable ? s.readable_queued : s.writable_queued;
  // Merges events: three arrivals before the owner looks give one stream_readable. The owner must
  // therefore go by read_state() and not count events.
  if (queued) return;
  queued = true;
  push({kind, s.id});
}

void Connection::finish(boost::system::error_code reason) {
  // The first reason wins; later errors neither replace it nor wake anyone again.
  if (close_reason_) return;
  close_reason_ = reason;
  // Wake every reader and writer: the connection is gone.
  for (auto& [id, s] : streams_) {
    // Pushed without the queued flags, so a stream can have a second event of the same kind
    // waiting. Streams stay in the map, as the application may still read what had arrived.
    push({ConnectionEvent::Kind::stream_readable, id});
    push({ConnectionEvent::Kind::stream_writable, id});
  }
  push({ConnectionEvent::Kind::streams_available});
}

// Ends the connection after an ngtcp2 error. The switch chooses the reason the application sees
// and whether the peer is told; then the close packet is built, if one is due, and finish() runs
// last.
void Connection::fail(int liberr, Timestamp now) {
  if (closed()) return;
  boost::system::error_code reason;
  bool send_close = true;
  switch (liberr) {
    // After a time-out the peer is taken to be unreachable, so nothing is sent.
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      reason = netstack::Error::timeout;
      send_close = false;
      break;
    case NGTCP2_ERR_IDLE_CLOSE:
      reason = Error::idle_timeout;
      send_close = false;
      close_detail_ = "closed by us: idle time-out, nothing heard for " +
                      std::to_string(config_.idle_timeout.count()) + " ms";
      break;
    // Draining means the peer has closed, and QUIC forbids answering. Its own code and reason go
    // into the detail text.
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING:
      reason = handshake_completed_ ? make_error_code(netstack::Error::connection_closed)
                                   : make_error_code(Error::handshake_failed);
      send_close = false;
      if (liberr == NGTCP2_ERR_DRAINING && conn_) {
        ngtcp2_connection_close_error received;
        ngtcp2_conn_get_connection_close_error(conn_, &received);
        close_detail_ = describe_close(received, true);
      }
      break;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      reason = Error::handshake_failed;
      send_close = false;
      break;
    case NGTCP2_ERR_CRYPTO:
    case NGTCP2_ERR_CALLBACK_FAILURE:
      // The TLS session's failure is preferred because it tells why the peer was refused, where
      // ngtcp2 only knows that something failed.
      reason = tls_ && tls_->failure() ? *tls_->failure()
                                       : make_error_code(handshake_completed_ ? Error::internal
                                                                              : Error::handshake_failed);
      break;
    default:
      reason = handshake_completed_ ? make_error_code(netstack::Error::connection_closed)
                                   : make_error_code(Error::handshake_failed);
      break;
  }
  if (send_close && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    // An alert is sent as 0x100 plus its number: alert 42 becomes 0x12a.
    if (liberr == NGTCP2_ERR_CRYPTO && alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && tls_ && tls_->failure()) {
      // bad_certificate (42) for any refused peer.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 42, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    // Built now and sent by the next flush(), since this function has nowhere to send it. If
    // ngtcp2 cannot write it, the size drops to 0 and flush() sees nothing to send.
    close_packet_.resize(kMaxDatagramSize);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, close_packet_.data(),
                                                              close_packet_.size(), &ccerr, now);
    close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    close_detail_ = describe_close(ccerr, false) + " (" + ngtcp2_strerror(liberr) + ")";
  } else if (close_detail_.empty()) {
    // Reached by a handshake time-out, for instance; texts set in the switch are kept.
    close_detail_ = std::string("closed by us: ") + ngtcp2_strerror(liberr);
  }
  finish(reason);
}

// The callbacks run inside ngtcp2_conn_read_pkt(), so events may be waiting on return.
// Acknowledgements and other replies are not sent until flush() is called.
void Connection::receive(std::span<const std::uint8_t> datagram, const UdpEndpoint& local,
                         const UdpEndpoint& remote, Timestamp now) {
  if (closed()) return;
  const ngtcp2_path path = to_path(local, remote);
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, datagram.data(), datagram.size(), now);
  if (rv != 0) fail(rv, now);
}

bool Connection::is_stateless_reset(std::span<const std::uint8_t> datagram) const {
  // The smallest stateless reset: a short header byte, 4 unpredictable bytes
  // and the 16-byte token.
  constexpr std::size_t kMinStatelessReset = 5 + NGTCP2_STATELESS_RESET_TOKENLEN;
  // A reset imitates a short-header packet, so one with the top bit set, which marks a long
  // header, cannot be one. The minimum is 5 + 16 = 21 bytes.
  if (closed() || !handshake_completed_ || datagram.size() < kMinStatelessReset || (datagram[0] & 0x80) != 0) {
    return false;
  }
  // ngtcp2 first gives the number of ids and then fills the array; the resize keeps just the
  // entries written.
  std::vector<ngtcp2_cid_token> dcids(ngtcp2_conn_get_num_active_dcid(conn_));
  dcids.resize(ngtcp2_conn_get_active_dcid(conn_, dcids.data()));
  // The token is the last 16 bytes: in a datagram of 43 bytes it starts at offset 27.
  const std::uint8_t* token = datagram.data() + datagram.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (const auto& d : dcids) {
    // Compared in constant time, so the duration does not reveal how many leading bytes matched.
    if (d.token_present && gnutls_memcmp(d.token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0) return true;
  }
  return false;
}

// Prepares no close packet: the peer has lost the connection's state and could not make use of
// one.
void Connection::on_stateless_reset() {
  if (closed()) return;
  close_detail_ = "closed by the peer: stateless reset";
  finish(handshake_completed_ ? make_error_code(netstack::Error::connection_closed)
                              : make_error_code(Error::handshake_failed));
}

Timestamp Connection::expiry() const {
  // The largest timestamp stands for "no timer", so a closed connection does not wake the loop.
  if (closed()) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

// Lets ngtcp2 act on whatever is due, such as loss detection or a time-out. Packets that result
// from it need a flush() afterwards.
void Connection::on_timer(Timestamp now) {
  if (closed()) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) fail(rv, now);
}

// An orderly end by the application. The packet has to be written before finish(), because a
// closed connection no longer gets as far as write_packet().
void Connection::close(std::uint64_t code, Timestamp now) {
  if (closed()) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    close_packet_.resize(kMaxDatagramSize);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, close_packet_.data(),
                                                              close_packet_.size(), &ccerr, now);
    close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    close_detail_ = describe_close(ccerr, false);
  }
  finish(netstack::Error::connection_closed);
}

// Builds one packet, possibly with data of several streams. Returns its length, 0 when nothing can
// be sent now, or a negative ngtcp2 error that ends the connection. Errors that concern a single
// stream are dealt with in the loop.
ngtcp2_ssize Connection::write_packet(ngtcp2_path* path, ngtcp2_pkt_info* pi, std::uint8_t* buf,
                                      std::size_t len, Timestamp now, std::uint64_t& stream_bytes) {
  for (;;) {
    Stream* s = nullptr;
    // Entries can go stale after a reset, an erase or a block, so they are checked here and
    // discarded instead of being searched for when that happens.
    while (!send_queue_.empty()) {
      s = find(send_queue_.front());
      if (s && s->has_pending_send() && !s->blocked) break;
      if (s) s->queued = false;
      send_queue_.pop_front();
      s = nullptr;
    }
    ngtcp2_vec vecs[kMaxVecs];
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // Id -1 means no stream data: ngtcp2 then writes acknowledgements, handshake data and the
    // like, or completes a packet begun in an earlier round.
    StreamId sid = -1;
    if (s) {
      sid = s->id;
      nvecs = s->send.unsent(vecs, kMaxVecs);
      // Lets ngtcp2 keep the packet open if room is left, so the next round can add another
      // stream. Those rounds must pass the same buffer.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < nvecs; ++i) total += vecs[i].len;
      // FIN is offered only when the pieces reach the end of the buffer. With 20 full chunks
      // waiting, 16 are listed, so 1,048,576 of 1,310,720 bytes are covered and FIN has to wait.
      if (s->fin_pending && s->send.sent + total == s->send.end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, path, pi, buf, len, &ndatalen, flags, sid, vecs, nvecs, now);
    auto account = [&] {
      // A negative ndatalen means no stream frame was written. Zero is different: it can be a
      // frame carrying only FIN, and has to be accounted for.
      if (!s || ndatalen < 0) return;
      stream_bytes += static_cast<std::uint64_t>(ndatalen);
      s->send.mark_sent(static_cast<std::uint64_t>(ndatalen));
      // ngtcp2 may take fewer bytes than offered and then leaves FIN out, so having asked for it
      // is not enough.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->send.sent == s->send.end) s->fin_sent = true;
      send_queue_.pop_front();
      if (s->has_pending_send()) {
        send_queue_.push_back(s->id);  // round robin between streams
      } else {
        s->queued = false;
      }
    };
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Off the queue until the peer grants more; otherwise the loop would pick the same
          // stream again and again.
          s->blocked = true;
          s->queued = false;
          send_queue_.pop_front();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          s->write_failed = true;
          s->queued = false;
          send_queue_.pop_front();
          // Wakes a waiting writer, whose next write() then reports stream_reset.
          push_stream_event(*s, ConnectionEvent::Kind::stream_writable);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          // The stream's bytes are in the packet but the packet is not finished, so they are
          // accounted for now and the loop goes on filling.
          account();
          continue;
        default:
          return n;
      }
    }
    account();
    return n;
  }
}

// Adapts the callback form to the Sink form. The span given to `emit` is overwritten by the next
// packet, so `emit` must send or copy it before returning.
std::size_t Connection::flush(const Emit& emit, Timestamp now) {
  // Each datagram is built in one buffer and handed to `emit`.
  struct EmitSink final : Sink {
    const Emit& emit;
    std::array<std::uint8_t, kMaxDatagramSize> buf;
    explicit EmitSink(const Emit& e) : emit(e) {}
    std::span<std::uint8_t> room(std::size_t max) override { return {buf.data(), std::min(max, buf.size())}; }
    void commit(std::size_t len, const UdpEndpoint& to) override { emit({buf.data(), len}, to); }
  } sink(emit);
  return flush(sink, now);
}

std::size_t Connection::flush(Sink& sink, Timestamp now) {
  auto put = [&](std::span<const std::uint8_t> datagram, const UdpEndpoint& to) {
    auto room = sink.room(datagram.size());
    std::memcpy(room.data(), datagram.data(), datagram.size());
    sink.commit(datagram.size(), to);
  };
  // Checked before closed(), because the connection is already closed by the time this packet is
  // waiting. It is sent once.
  if (!close_packet_.empty()) {
    put(close_packet_, remote_);
    close_packet_.clear();
    return 1;
  }
  if (closed()) return 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const std::size_t max_udp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxDatagramSize);
  // Two send quanta per flush: pacing then spaces the bursts twice as far
  // apart, at the same rate, and the loop wakes for it half as often.
  const std::size_t quantum = 2 * ngtcp2_conn_get_send_quantum(conn_) / max_udp;
  // For a quantum of 14,520 bytes and packets of 1,452 this gives 2 * 14,520 / 1,452 = 20. A
  // quantum too small for one packet would give 0, hence the lower limit of 1.
  const std::size_t max_packets = std::clamp<std::size_t>(quantum, 1, kMaxPacketsPerFlush);
  std::size_t count = 0;
  std::uint64_t stream_bytes = 0;
  while (count < max_packets) {
    // Room asked for here may go uncommitted, when nothing is written or an error follows, so a
    // sink must accept room() again without a commit().
    auto room = sink.room(max_udp);
    const ngtcp2_ssize n = write_packet(&ps.path, &pi, room.data(), room.size(), now, stream_bytes);
    if (n < 0) {
      fail(static_cast<int>(n), now);
      // fail() may just have prepared a close packet; it goes out in this same flush instead of
      // waiting for another.
      if (!close_packet_.empty()) {
        put(close_packet_, remote_);
        close_packet_.clear();
        ++count;
      }
      return count;
    }
    // Nothing left to send, or congestion control or pacing holds it back.
    if (n == 0) break;
    // ngtcp2 names the path the packet is meant for, which need not be the current one; remote_ is
    // used when it names none.
    sink.commit(static_cast<std::size_t>(n), ps.path.remote.addrlen ? from_addr(ps.path.remote) : remote_);
    ++count;
  }
  // Pacing spaces bursts of stream data. Acknowledgements alone are not
  // paced: their gap would be a wake-up of a fraction of a microsecond.
  if (stream_bytes > 0) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  return count;
}

Connection::Stream* Connection::find(StreamId id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const Connection::Stream* Connection::find(StreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// The returned reference outlasts changes to the map, since the map owns the Stream through a
// pointer.
Connection::Stream& Connection::add_stream(StreamId id) {
  auto s = std::make_unique<Stream>();
  s->id = id;
  auto& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

// Both sides must be done with the stream before it goes. A Stream pointer the caller holds may
// dangle afterwards.
void Connection::maybe_erase(StreamId id) {
  Stream* s = find(id);
  if (s && s->released && (s->ngtcp2_closed || closed())) streams_.erase(id);
}

void Connection::queue_send(Stream& s) {
  // The flag keeps a stream to one entry in the queue. A blocked stream can be queued here, and
  // write_packet() takes it out again.
  if (s.queued || !s.has_pending_send()) return;
  s.queued = true;
  send_queue_.push_back(s.id);
}

// limit_exceeded means "not yet": it is returned before the handshake is complete and while the
// peer's stream limit is used up. The handshake_completed and streams_available events tell when
// to try again.
Result<StreamId> Connection::open_stream() {
  if (closed()) return close_reason();
  if (!handshake_completed_) return netstack::Error::limit_exceeded;
  StreamId id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return netstack::Error::limit_exceeded;
  if (rv != 0) return Error::internal;
  add_stream(id);
  return id;
}

std::size_t Connection::read(StreamId id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (!s) return 0;
  const std::size_t done = s->recv.read(out);
  // Reading is what opens the windows again, so a slow reader slows the peer down. Buffered bytes
  // can still be read after the connection has closed, but then there is no one to give credit to.
  if (done > 0 && !closed()) {
    // The stream's own window matters only while ngtcp2 knows the stream; the connection's window
    // is shared and must be credited in either case.
    if (!s->ngtcp2_closed) ngtcp2_conn_extend_max_stream_offset(conn_, id, done);
    ngtcp2_conn_extend_max_offset(conn_, done);
  }
  return done;
}

ReadState Connection::read_state(StreamId id) const {
  const Stream* s = find(id);
  // An unknown stream reads as reset, so a reader ends instead of waiting.
  if (!s) return ReadState{0, false, true};
  ReadState st;
  st.available = s->recv.available;
  st.fin = s->fin_received;
  // When the connection closes without a FIN, the stream counts as reset only after its buffer is
  // empty: with 500 bytes left, the reader gets those first.
  st.reset = s->reset_received || (closed() && !s->fin_received && s->recv.available == 0);
  return st;
}

// May take less than offered, even nothing; the caller then waits for stream_writable, which
// follows acknowledgements. With a limit of 4,194,304 and 4,190,000 bytes buffered, a write of
// 10,000 takes 4,304.
Result<std::size_t> Connection::write(StreamId id, std::span<const std::uint8_t> data) {
  if (closed()) return close_reason();
  Stream* s = find(id);
  if (!s || s->write_failed) return netstack::Error::stream_reset;
  if (s->fin_pending) return netstack::Error::write_closed;
  const std::size_t room =
      config_.stream_send_buffer > s->send.buffered() ? config_.stream_send_buffer - s->send.buffered() : 0;
  const std::size_t n = s->send.append(data.first(std::min(room, data.size())));
  queue_send(*s);
  return n;
}

std::size_t Connection::write_buffered(StreamId id) const {
  const Stream* s = find(id);
  return s ? s->send.buffered() : 0;
}

// FIN follows the bytes already buffered, so nothing written earlier is lost. A second call
// succeeds without effect.
Result<void> Connection::close_write(StreamId id) {
  if (closed()) return close_reason();
  Stream* s = find(id);
  if (!s || s->write_failed) return netstack::Error::stream_reset;
  if (s->fin_pending) return {};
  s->fin_pending = true;
  queue_send(*s);
  return {};
}

void Connection::reset(StreamId id, std::uint64_t code) {
  Stream* s = find(id);
  if (!s) return;
  // Ends both directions at the peer. The flags below make our own reads and writes report it too,
  // and has_pending_send() turns false, so write_packet() drops the stream from the queue.
  if (!closed() && !s->ngtcp2_closed) ngtcp2_conn_shutdown_stream(conn_, id, code);
  s->write_failed = true;
  s->reset_received = true;
}

void Connection::release(StreamId id) {
  Stream* s = find(id);
  if (!s) return;
  s->released = true;
  if (!closed() && !s->ngtcp2_closed) {
    // Credit back what the application never read.
    if (s->recv.available > 0) ngtcp2_conn_extend_max_offset(conn_, s->recv.available);
    // Asks the peer to stop sending, unless it has already finished or reset the stream.
    if (!s->fin_received && !s->reset_received) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    // After close_write() the sending side is left alone: buffered bytes and FIN are still
    // delivered, and on_stream_close() erases the stream later. Without close_write() it is cut
    // off.
    if (!s->fin_pending && !s->write_failed) ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
  }
  s->recv.clear();
  maybe_erase(id);
}

// ngtcp2 callbacks. `user` is the Connection.

int Connection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                    const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  Stream* s = self->find(id);
  if (!s) return 0;
  if (s->released) {
    // Nobody will read it: give the credit straight back.
    ngtcp2_conn_extend_max_offset(self->conn_, len);
    return 0;
  }
  s->recv.append(data, len);
  // FIN can arrive with no data, so the event below is needed even when `len` is 0.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  self->push_stream_event(*s, ConnectionEvent::Kind::stream_readable);
  return 0;
}

// Acknowledged bytes leave the send buffer, which is what makes room for a waiting writer.
int Connection::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                         void*) {
  auto* self = static_cast<Connection*>(user);
  if (Stream* s = self->find(id)) {
    s->send.on_ack(offset, len);
    self->push_stream_event(*s, ConnectionEvent::Kind::stream_writable);
  }
  return 0;
}

int Connection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  self->add_stream(id);
  self->push({ConnectionEvent::Kind::stream_opened, id});
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  // Returns one place for each finished stream of the peer, so the limit applies to streams open
  // at once and not to their total.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  if (Stream* s = self->find(id)) {
    s->ngtcp2_closed = true;
    if (!s->fin_received && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->reset_received = true;
    // Writing succeeded only if FIN was sent and everything acknowledged; any other ending may
    // have lost data.
    if (!(s->fin_sent && s->send.acked == s->send.end)) s->write_failed = true;
    self->push_stream_event(*s, ConnectionEvent::Kind::stream_readable);
    self->push_stream_event(*s, ConnectionEvent::Kind::stream_writable);
    // Must come last, as it may destroy `s`. The two events just queued then name an unknown
    // stream, which next_event() tolerates.
    self->maybe_erase(id);
  }
  return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user,
                                void*) {
  auto* self = static_cast<Connection*>(user);
  if (Stream* s = self->find(id)) {
    // Bytes received before the reset stay in the buffer and can still be read.
    s->reset_received = true;
    self->push_stream_event(*s, ConnectionEvent::Kind::stream_readable);
  }
  return 0;
}

int Connection::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<Connection*>(user)->push({ConnectionEvent::Kind::streams_available});
  return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (Stream* s = self->find(id)) {
    // Cleared before queueing, or write_packet() would discard the entry at once.
    s->blocked = false;
    self->queue_send(*s);
  }
  return 0;
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Connection*>(user);
  // The peer must have shown a verified certificate and agreed on "libp2p".
  if (!self->tls_->peer() || !self->tls_->alpn_ok()) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Set only after the check, so a refused peer makes fail() report a handshake failure and not a
  // closed connection.
  self->handshake_completed_ = true;
  self->push({ConnectionEvent::Kind::handshake_completed});
  return 0;
}

int Connection::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  cid->datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
  // Derived in the same way as in accept(), so every id we issue follows one rule.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->secret_.data(), self->secret_.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  const ConnectionId id = ConnectionId::from(*cid);
  self->scids_.push_back(id);
  // Tells the owner to route the new id here before the peer starts using it; -1 because no stream
  // is involved.
  self->push({ConnectionEvent::Kind::cid_added, -1, id});
  return 0;
}

// The peer has retired the id. The event lets the owner drop its routing entry, which would
// otherwise remain.
int Connection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Connection*>(user);
  const ConnectionId id = ConnectionId::from(*cid);
  std::erase(self->scids_, id);
  self->push({ConnectionEvent::Kind::cid_removed, -1, id});
  return 0;
}

}  // namespace netstack::quic
