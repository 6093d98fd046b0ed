#include "netstack/muxer/yamux/yamux_connection.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "netstack/core/deadline.h"
#include "netstack/core/log.h"
#include "netstack/core/wake_signal.h"
#include "netstack/muxer/yamux/yamux_session.h"

namespace netstack::yamux {
namespace {

constexpr std::string_view kLogTarget = "netstack::yamux";
// Bytes read from the transport at once: little at first, doubling while
// reads keep filling the buffer, up to kReadChunk. Once a read is small
// again and the transport holds nothing more, the buffer goes, and the reader
// waits for the transport to become readable before it takes a new one: a
// quiet connection holds no buffer.
constexpr std::size_t kFirstReadChunk = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Output buffers up to this size go as soon as nothing waits to be sent;
// larger ones once the connection has sent nothing for kBulkBufferQuiet.
constexpr std::size_t kKeptOutputBuffer = 16 * 1024;
constexpr auto kBulkBufferQuiet = std::chrono::seconds(1);

// The session's errors as the Stream and MuxedConnection contracts name them.
ErrorCode to_stream_error(ErrorCode ec) {
  if (ec.category() != error_category()) return ec;
  switch (static_cast<yamux::Error>(ec.value())) {
    case yamux::Error::end_of_stream: return asio::error::eof;
    case yamux::Error::stream_reset:
    case yamux::Error::unknown_stream: return netstack::Error::stream_reset;
    case yamux::Error::write_closed: return netstack::Error::write_closed;
    case yamux::Error::too_many_streams: return netstack::Error::limit_exceeded;
    case yamux::Error::timeout: return netstack::Error::timeout;
    default: return netstack::Error::connection_closed;
  }
}

std::span<const std::byte> as_std(BytesView b) { return std::as_bytes(b); }
std::span<std::byte> as_std(MutableBytesView b) { return std::as_writable_bytes(b); }

// Completion handler for the long-lived tasks: logs what escaped them.
auto log_escape(const char* task) {
  return [task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      NETSTACK_ERROR(kLogTarget, "{} task ended by exception: {}", task, ex.what());
    } catch (...) {
      NETSTACK_ERROR(kLogTarget, "{} task ended by unknown exception", task);
    }
  };
}

class YamuxStream;

// State shared by the connection, its streams and its two coroutines.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(SecuredConnection secured, const Config& config)
      : info_(std::move(secured)),
        io_(std::move(info_.stream)),
        executor_(io_->get_executor()),
        session_(info_.role == netstack::Role::dialer ? Role::client : Role::server, config),
        writer_signal_(executor_),
        accept_signal_(executor_),
        open_signal_(executor_),
        done_signal_(executor_) {}

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(executor_, run_reader(self), log_escape("reader"));
    asio::co_spawn(executor_, run_writer(self), log_escape("writer"));
  }

  Session& session() { return session_; }
  // Everything but the stream, which io_ holds.
  const SecuredConnection& info() const { return info_; }
  const Executor& executor() const { return executor_; }
  bool closing() const { return closing_ || session_.ended(); }

  void attach(StreamId id, YamuxStream* s) { streams_[id] = s; }
  void detach(StreamId id) { streams_.erase(id); }

  // Hands the session's events to whoever waits for them and wakes the writer
  // when there is something to send. Called after every session call.
  void dispatch();

  awaitable<Result<StreamId>> open_stream() {
    for (;;) {
      if (closing_) co_return netstack::Error::connection_closed;
      if (!session_.ended() && !session_.go_away_received() && session_.ack_backlog_full()) {
        const bool woken = co_await open_signal_.wait();
        if (!woken) co_return netstack::Error::cancelled;
        continue;
      }
      auto id = session_.open_stream(Clock::now());
      dispatch();
      if (!id) co_return to_stream_error(id.error());
      co_return *id;
    }
  }

  awaitable<Result<StreamId>> accept_stream() {
    for (;;) {
      if (closing_) co_return netstack::Error::connection_closed;
      auto id = session_.accept_stream(Clock::now());
      dispatch();
      if (id) co_return *id;
      // Once either side went away no stream will come.
      if (session_.ended() || session_.go_away_received()) co_return netstack::Error::connection_closed;
      const bool woken = co_await accept_signal_.wait();
      if (!woken) co_return netstack::Error::cancelled;
    }
  }

  // Go away, let the writer flush it and close the transport; reset the
  // transport when that takes longer than kCloseFlushTimeout.
  awaitable<void> close() {
    auto self = shared_from_this();
    if (!closing_) {
      closing_ = true;
      session_.close();
      dispatch();
      accept_signal_.notify();
      open_signal_.notify();
      writer_signal_.notify();
    }
    if (!writer_done_) {
      auto flushed = co_await with_timeout(kCloseFlushTimeout, wait_writer_done());
      if (!flushed) {
        NETSTACK_DEBUG(kLogTarget, "close: transport did not drain in time, resetting it");
        io_->reset();
        session_.on_transport_closed();
        dispatch();
      }
    }
  }

 private:
  awaitable<Result<void>> wait_writer_done() {
    while (!writer_done_) {
      const bool woken = co_await done_signal_.wait();
      if (!woken) co_return netstack::Error::cancelled;
    }
    co_return Result<void>{};
  }

  void transport_failed(ErrorCode ec) {
    if (ec != asio::error::eof && !closing_) NETSTACK_DEBUG(kLogTarget, "transport read failed: {}", ec.message());
    session_.on_transport_closed();
    dispatch();
  }

  // Transport -> session. Never waits on anything but the transport.
  static awaitable<void> run_reader(std::shared_ptr<Core> self) {
    std::vector<std::uint8_t> buf;
    std::optional<Result<std::size_t>> held;  // what a non-waiting read took
    while (!self->session_.ended()) {
      if (buf.empty()) {
        if (auto r = co_await self->io_->wait_readable(); !r) {
          self->transport_failed(r.error());
          break;
        }
        if (self->session_.ended()) break;
        buf.resize(kFirstReadChunk);
      }
      auto n = held ? std::move(*held) : co_await self->io_->read_some(buf);
      held.reset();
      if (!n) {
        self->transport_failed(n.error());
        break;
      }
      self->session_.receive(as_std(BytesView(buf.data(), *n)), Clock::now());
      self->dispatch();
      if (*n == buf.size() || *n >= kReadChunk / 2) {
        // A read that filled the buffer (or most of the largest) leaves more
        // behind it: the streams it woke get their turn before the reader
        // goes on, so that a burst of requests is answered as it is read
        // rather than once all of it is, a bulk reader takes its bytes and
        // grants window as they come, and the peer can work on the first
        // answers meanwhile.
        co_await asio::post(self->executor_, use_nothrow);
      }
      if (*n == buf.size()) {
        if (buf.size() < kReadChunk) {
          // Grown without keeping what it held: that was read.
          const std::size_t size = std::min(2 * buf.size(), kReadChunk);
          buf.clear();
          buf.resize(size);
        }
      } else if (*n < kFirstReadChunk) {
        // In a bulk transfer (the buffer grew to its largest) a small read is
        // the tail of a batch the sender wrote, and the transport may hold
        // the next already: the buffer takes it. Otherwise the traffic is
        // light: no buffer until the next bytes are there.
        if (buf.size() == kReadChunk) {
          if (auto more = self->io_->try_read_some(buf); !would_wait(more)) {
            held = std::move(more);
            continue;
          }
        }
        std::vector<std::uint8_t>().swap(buf);
      }
    }
  }

  // Session output -> transport, then the transport's close once the session
  // has ended (or close() asked for it) and everything queued went out.
  static awaitable<void> run_writer(std::shared_ptr<Core> self) {
    std::vector<std::byte> out;
    bool transport_ok = true;
    for (;;) {
      if (self->session_.has_output()) {
        self->session_.take_output(out);
        self->dispatch();  // writers that waited for output room
        auto r = co_await self->io_->write(BytesView(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
        if (!r) {
          NETSTACK_DEBUG(kLogTarget, "transport write failed: {}", r.error().message());
          transport_ok = false;
          break;
        }
        continue;
      }
      if (self->closing()) break;
      // Nothing to send. Small output buffers go at once, so a quiet
      // connection holds none; those a bulk transfer grew are kept for its
      // next write and go once the connection has been quiet a while.
      const auto release = [&] {
        std::vector<std::byte>().swap(out);
        self->session_.release_output_buffer();
      };
      if (std::max(out.capacity(), self->session_.output_capacity()) <= kKeptOutputBuffer) {
        release();
        co_await self->writer_signal_.wait();
      } else {
        if (!co_await self->writer_signal_.wait_for(kBulkBufferQuiet)) release();
      }
    }
    if (transport_ok) co_await self->io_->close();
    self->session_.on_transport_closed();
    self->writer_done_ = true;
    self->dispatch();
    self->done_signal_.notify();
  }

  SecuredConnection info_;
  StreamPtr io_;
  Executor executor_;
  Session session_;
  std::unordered_map<StreamId, YamuxStream*> streams_;
  std::vector<Event> events_;
  WakeSignal writer_signal_;
  WakeSignal accept_signal_;
  WakeSignal open_signal_;
  WakeSignal done_signal_;
  bool closing_ = false;
  bool writer_done_ = false;
};

class YamuxStream final : public netstack::Stream {
 public:
  YamuxStream(std::shared_ptr<Core> core, StreamId id)
      : core_(std::move(core)), id_(id), read_signal_(core_->executor()), write_signal_(core_->executor()) {
    core_->attach(id_, this);
  }

  ~YamuxStream() override {
    core_->detach(id_);
    core_->session().release(id_, LazyNow{});
    core_->dispatch();
  }

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    if (closed_) co_return ErrorCode(asio::error::eof);
    for (;;) {
      auto n = core_->session().read(id_, as_std(buf), LazyNow{});
      core_->dispatch();  // reading may grant window
      if (!n) co_return to_stream_error(n.error());
      if (*n > 0 || buf.empty()) co_return *n;
      const bool woken = co_await read_signal_.wait();
      if (!woken) co_return netstack::Error::cancelled;
    }
  }

  awaitable<Result<void>> wait_readable() override {
    while (!closed_) {
      const bool ready = core_->session().readable(id_, LazyNow{});
      core_->dispatch();  // finding nothing may acknowledge the stream
      if (ready) break;
      if (!co_await read_signal_.wait()) co_return netstack::Error::cancelled;
    }
    co_return Result<void>{};
  }

  Result<std::size_t> try_read_some(MutableBytesView buf) override {
    if (closed_) return ErrorCode(asio::error::eof);
    auto n = core_->session().read(id_, as_std(buf), LazyNow{});
    core_->dispatch();
    if (!n) return to_stream_error(n.error());
    if (*n == 0 && !buf.empty()) return ErrorCode(asio::error::would_block);
    return *n;
  }

  Result<std::size_t> try_write_some(BytesView data) override {
    if (closed_) return ErrorCode(netstack::Error::write_closed);
    auto n = core_->session().write(id_, as_std(data), LazyNow{});
    core_->dispatch();
    if (!n) return to_stream_error(n.error());
    return *n;
  }

  awaitable<Result<void>> write(BytesView data) override {
    if (closed_) co_return netstack::Error::write_closed;
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = core_->session().write(id_, as_std(data.subspan(done)), LazyNow{});
      core_->dispatch();
      if (!n) co_return to_stream_error(n.error());
      done += *n;
      if (*n > 0) continue;
      const bool woken = co_await write_signal_.wait();
      if (!woken) co_return netstack::Error::cancelled;
    }
    co_return Result<void>{};
  }

  awaitable<Result<void>> close_write() override {
    auto r = core_->session().close_write(id_, LazyNow{});
    core_->dispatch();
    if (!r) co_return to_stream_error(r.error());
    co_return Result<void>{};
  }

  awaitable<Result<void>> close() override {
    if (closed_) co_return Result<void>{};
    auto r = core_->session().close_write(id_, LazyNow{});
    closed_ = true;
    // Unread data is dropped; the session keeps the stream until the peer
    // finishes its side.
    core_->session().release(id_, LazyNow{});
    core_->dispatch();
    read_signal_.notify();
    write_signal_.notify();
    if (!r) co_return to_stream_error(r.error());
    co_return Result<void>{};
  }

  void reset() override {
    core_->session().reset(id_, LazyNow{});
    core_->dispatch();
  }

  Executor get_executor() const override { return core_->executor(); }

  void wake_reader() { read_signal_.notify(); }
  void wake_writer() { write_signal_.notify(); }

 private:
  std::shared_ptr<Core> core_;
  StreamId id_;
  WakeSignal read_signal_;
  WakeSignal write_signal_;
  bool closed_ = false;
};

void Core::dispatch() {
  session_.take_events(events_);
  for (const Event& e : events_) {
    switch (e.kind) {
      case EventKind::inbound_stream: accept_signal_.notify(); break;
      case EventKind::open_room: open_signal_.notify(); break;
      case EventKind::stream_readable:
        if (auto it = streams_.find(e.stream); it != streams_.end()) it->second->wake_reader();
        break;
      case EventKind::stream_writable:
        if (auto it = streams_.find(e.stream); it != streams_.end()) it->second->wake_writer();
        break;
      case EventKind::session_ended:
        if (session_.end_reason() != yamux::Error::connection_closed) {
          NETSTACK_DEBUG(kLogTarget, "session with {} ended: {}", info_.remote_peer.to_base58(),
                         session_.end_reason().message());
        }
        accept_signal_.notify();
        open_signal_.notify();
        writer_signal_.notify();
        for (auto& [id, s] : streams_) {
          s->wake_reader();
          s->wake_writer();
        }
        break;
    }
  }
  events_.clear();
  if (session_.has_output()) writer_signal_.notify();
}

class YamuxConnection final : public MuxedConnection {
 public:
  explicit YamuxConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  ~YamuxConnection() override {
    if (core_->closing()) return;
    asio::co_spawn(core_->executor(), close_in_background(core_), log_escape("background close"));
  }

  const PeerId& local_peer() const override { return core_->info().local_peer; }
  const PeerId& remote_peer() const override { return core_->info().remote_peer; }
  const PublicKey& remote_public_key() const override { return core_->info().remote_key; }
  const Multiaddr& local_address() const override { return core_->info().local_address; }
  const Multiaddr& remote_address() const override { return core_->info().remote_address; }
  netstack::Role role() const override { return core_->info().role; }

  awaitable<Result<StreamPtr>> open_stream() override {
    auto id = co_await core_->open_stream();
    if (!id) co_return id.error();
    co_return StreamPtr(std::make_unique<YamuxStream>(core_, *id));
  }

  awaitable<Result<StreamPtr>> accept_stream() override {
    auto id = co_await core_->accept_stream();
    if (!id) co_return id.error();
    co_return StreamPtr(std::make_unique<YamuxStream>(core_, *id));
  }

  awaitable<void> close() override { co_await core_->close(); }
  bool is_closed() const override { return core_->closing(); }
  std::size_t stream_count() const override { return core_->session().active_streams(); }
  Executor get_executor() const override { return core_->executor(); }

 private:
  // Takes the core by value: the coroutine frame keeps it alive.
  static awaitable<void> close_in_background(std::shared_ptr<Core> core) { co_await core->close(); }

  std::shared_ptr<Core> core_;
};

}  // namespace

MuxedConnectionPtr make_connection(SecuredConnection secured, const Config& config) {
  auto core = std::make_shared<Core>(std::move(secured), config);
  core->start();
  return std::make_unique<YamuxConnection>(std::move(core));
}

MuxerFactory muxer_factory(const Config& config) {
  return [config](SecuredConnection secured) { return make_connection(std::move(secured), config); };
}

}  // namespace netstack::yamux
