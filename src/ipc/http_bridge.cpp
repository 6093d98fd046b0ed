/*
 * Serves the page's assets and its commands over HTTP and WebSocket on the loopback address.
 * accept_loop() gives each connection its own strand and a session(), which checks host and
 * origin, then answers through handle() or turns into a websocket_session(). There, replies and
 * events share one outbox per page, drained one frame at a time. Each accepted request takes a
 * hold from owe_reply() and keeps it until its answer is written or dropped; stop() first refuses
 * new holds, then waits for the open ones, then closes the sockets. start() must have set the port
 * before any request can pass the host check.
 */
#include "src/ipc/http_bridge.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "netstack/core/accept_backoff.h"
#include "src/crypto/secret_bytes.h"
#include "src/ipc/frame_area_stream.h"
#include "src/ipc/json_text.h"
#include "src/ipc/request_json.h"
#include "src/ipc/wiping_allocator.h"
#include "src/logging/log.h"

namespace ostrel::ipc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Request bodies and read buffers may hold a passphrase: their memory is
// overwritten before it is released.
using WipedStringBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using Request = http::request<WipedStringBody>;
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;
using WsStream = websocket::stream<FrameAreaStream<beast::tcp_stream>>;
using Response = http::response<http::string_body>;

constexpr const char* kTarget = "ostrel_lib::ipc::http_bridge";
// Bounds the read of one whole request, including the wait for it on a kept-alive connection.
constexpr auto kIdleTimeout = std::chrono::minutes(5);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Events queued for a slow WebSocket page beyond this are dropped; replies
// are never dropped.
constexpr std::size_t kMaxQueuedEvents = 4096;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each call site decides how to go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Overwrites what was read and consumed from `buffer` (unread bytes stay).
void wipe_consumed(ReadBuffer& buffer) {
  // Asking for all the free space makes the flat buffer move unread bytes to its front when
  // needed, so the spare region is everything behind them. With a capacity of 512 and 12 unread
  // bytes, 500 bytes are overwritten and nothing is reallocated.
  auto spare = buffer.prepare(buffer.capacity() - buffer.size());
  crypto::wipe(spare.data(), spare.size());
}

// An empty configured token matches nothing, not even an empty given one. The sizes must agree
// before CRYPTO_memcmp, which reads the same length from both sides and takes a time that does not
// depend on where they differ.
bool token_equals(std::string_view given, std::string_view token) {
  return !token.empty() && given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Returns -1 for a character that is not a hex digit, which percent_decode() takes as a sign to
// leave the text as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%2F" to 2 * 16 + 15 = 47, a slash. A malformed or cut-off escape such as "%zz" or a
// trailing "%4" is copied through unchanged, and "+" stays a plus sign.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment steps past the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The value of `key` in a query string, percent-decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  // The first matching key wins, and keys are compared undecoded. In "a=1&token=x%2By" the part
  // "a=1" is skipped and "token" yields "x+y"; a bare "token" without "=" yields an empty string,
  // which differs from the nullopt of a missing key.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A WebSocket page: one reader (the session) and one write at a time
// draining the outbox. Everything but push() runs on the connection's strand.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(beast::tcp_stream stream) : ws_(std::move(stream)) {}
  // Runs before ws_ is destroyed, while the frame area inside it still exists. Pending handlers
  // hold a shared pointer to the connection, so none is outstanding by then.
  ~WsConnection() { ws_.next_layer().wipe_frame_area(); }

  WsStream& ws() { return ws_; }

  // Queues a text frame; safe from any thread. A connection that is not
  // writing starts on it in the same turn of its strand. `hold` is released
  // once the frame is written or dropped.
  void push(std::string text, bool is_event, std::shared_ptr<void> hold = nullptr) {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), text = std::move(text), is_event, hold = std::move(hold)]() mutable {
                 // An early return destroys this handler together with its hold, so a reply to a
                 // closed page no longer counts as owed.
                 if (self->closed_) return;
                 // Only events are limited: with 4096 of them waiting the next event is dropped,
                 // while a reply is still queued.
                 if (is_event && (self->events_off_ || self->queued_events_ >= kMaxQueuedEvents)) return;
                 self->queued_events_ += is_event ? 1 : 0;
                 self->outbox_.push_back(Frame{std::move(text), is_event, std::move(hold)});
                 if (!self->writing_) self->write_next();
               });
  }

  // Must run on the strand. Clearing the outbox also releases the holds of unwritten replies, so
  // stop() does not wait for a page that has gone.
  void close() {
    closed_ = true;
    outbox_.clear();
  }

  // The bridge is stopping: events queued and to come are dropped, so the
  // replies still owed are not written behind them. Safe from any thread.
  void drop_events() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->events_off_ = true;
      std::erase_if(self->outbox_, [](const Frame& f) { return f.is_event; });
      // The frame being written has already been taken off this count by write_next(), so zero is
      // exact even when that frame is an event.
      self->queued_events_ = 0;
    });
  }

  // Closes the socket; safe from any thread.
  void shut() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      // Marked closed before the socket goes, so no later push() starts a write on it. Closing the
      // socket then ends the pending read with an error, which lets websocket_session() leave its
      // loop and clean up.
      self->close();
      auto& socket = self->ws_.next_layer().next_layer().socket();
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }

 private:
  // Takes the outbox's first frame and writes it; its completion takes the
  // next. The frame being written is held apart, so close() may clear the
  // outbox meanwhile.
  void write_next() {
    // Falls back to false when there is nothing left to write, which is what lets the next push()
    // start the chain again. While it is true, push() only queues, since a WebSocket stream allows
    // one outstanding write.
    writing_ = !closed_ && !outbox_.empty();
    if (!writing_) return;
    Frame frame = std::move(outbox_.front());
    outbox_.pop_front();
    queued_events_ -= frame.is_event ? 1 : 0;
    // Kept in a member because async_write only refers to the bytes; they must stay in place until
    // the completion handler runs.
    writing_text_ = std::move(frame.text);
    writing_hold_ = std::move(frame.hold);
    ws_.text(true);
    ws_.async_write(asio::buffer(writing_text_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) self->close();
      std::string().swap(self->writing_text_);  // freed once written, not held until the next frame
      // The reply counts as delivered from here, whether the write succeeded or failed.
      self->writing_hold_.reset();
      self->write_next();
    });
  }

  struct Frame {
    std::string text;
    bool is_event = false;
    std::shared_ptr<void> hold;
  };

  WsStream ws_;
  std::deque<Frame> outbox_;
  std::string writing_text_;
  std::shared_ptr<void> writing_hold_;
  std::size_t queued_events_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool events_off_ = false;
};

// Doubled braces are literal ones for fmt. For id 7 and a successful null the frame is
// {"id":7,"ok":true,"value":null}; the id is echoed so that the page can match replies that arrive
// out of order.
std::string reply_frame(const Json& id, const Reply& r) {
  return fmt::format(R"({{"id":{},"ok":{},"value":{}}})", to_json_text(id), r.ok ? "true" : "false",
                     to_json_text(r.value));
}

}  // namespace

// The server's state, shared by the accept loop and the sessions. It is held by shared_ptr because
// coroutines and reply holds may outlast the HttpBridge object.
struct HttpBridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& ioc, Bridge& bridge, const AssetTable& assets, HttpBridgeOptions options)
      : ioc(ioc), bridge(bridge), assets(assets), options(std::move(options)), acceptor(asio::make_strand(ioc)) {}

  asio::io_context& ioc;
  Bridge& bridge;
  const AssetTable& assets;
  HttpBridgeOptions options;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // Depends on the bound port, so start() fills it before the accept loop is spawned.
  std::string csp;

  // Guards the two sets below, which sessions change from their own strands while stop() walks
  // them from the caller's thread.
  std::mutex sockets_mutex;
  std::set<std::shared_ptr<beast::tcp_stream>> streams;
  // Weak, so that listing a page does not keep it alive; owner_less still orders an expired
  // pointer, so its entry can be found and erased.
  std::set<std::weak_ptr<WsConnection>, std::owner_less<>> pages;

  // Replies owed: a request read and not yet answered in full. Once
  // stopping, no request is taken any more.
  std::mutex replies_mutex;
  // Signalled when replies_owed falls to zero; stop() waits on it together with replies_mutex.
  std::condition_variable replies_done;
  std::size_t replies_owed = 0;
  bool stopping = false;

  // Counts a reply owed until the returned hold is released; null once
  // stopping (the request is then not served).
  std::shared_ptr<void> owe_reply() {
    std::lock_guard lock(replies_mutex);
    if (stopping) return nullptr;
    ++replies_owed;
    // Points at this server only to be non-null; the deleter frees nothing.
    return std::shared_ptr<void>(static_cast<void*>(this), [self = shared_from_this()](void*) {
      // Takes replies_mutex, which is not recursive, so a hold must not be released by code that
      // already has it locked.
      std::lock_guard lock(self->replies_mutex);
      if (--self->replies_owed == 0) self->replies_done.notify_all();
    });
  }

  bool host_ok(std::string_view host) const {
    // The port is part of the match: on port 8080 "localhost:8080" passes, while "localhost" alone
    // or another name that resolves to this machine does not.
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool origin_ok(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  // Carries command results as well as errors. It copies the request's version and keep-alive
  // wish, so a caller that wants the connection closed must override keep_alive afterwards.
  Response text_response(const Request& req, http::status status, const Json& body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = to_json_text(body);
    res.prepare_payload();
    return res;
  }

  Response asset_response(const Request& req) {
    std::string_view target = req.target();
    // Cuts the query off before decoding, so an escaped "%3F" in a path stays part of the name
    // instead of starting a query.
    target = target.substr(0, target.find_first_of("?#"));
    const Asset* asset = assets.resolve(percent_decode(target));
    if (asset == nullptr) {
      return text_response(req, http::status::not_found, Json("Not found"));
    }
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, mime_type_for(asset->path));
    res.set("Content-Security-Policy", csp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-cache");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) {
      res.body().assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    }
    // Set by hand rather than by prepare_payload(), because a HEAD answer has an empty body but
    // must state the length a GET would have.
    res.content_length(asset->bytes.size());
    return res;
  }

  bool authorized(const Request& req) const {
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme is matched exactly, with its capital letter and single space; a missing header
    // gives an empty view and fails here.
    return auth.starts_with(kBearer) && token_equals(auth.substr(kBearer.size()), options.token);
  }

  // Everything but a WebSocket upgrade.
  asio::awaitable<Response> handle(Request& req) {
    std::string_view target = req.target();
    const bool is_ipc = target.starts_with("/ipc/");
    // Assets are served ahead of the token check, because the page has to load before its script
    // can present a token. Anything under /ipc/ is never looked up as an asset.
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      if (!is_ipc) {
        co_return asset_response(req);
      }
      co_return text_response(req, http::status::not_found, Json("Not found"));
    }
    if (req.method() != http::verb::post) {
      co_return text_response(req, http::status::method_not_allowed, Json("Method not allowed"));
    }
    if (!authorized(req)) {
      co_return text_response(req, http::status::unauthorized, Json("Invalid token"));
    }
    // Reached only after the token check, and only when the option is on; the target must match
    // exactly, so a query string makes it fall through to the 404.
    if (options.echo_route && target == "/echo") {
      Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body().assign(req.body().data(), req.body().size());
      res.prepare_payload();
      co_return res;
    }
    if (!is_ipc) {
      co_return text_response(req, http::status::not_found, Json("Not found"));
    }
    // Takes what lies between "/ipc/" and the query: in "/ipc/open?x=1" the "?" is at 9, so 9 - 5
    // = 4 characters give "open". The prefix has been checked, so the "?" cannot lie before
    // position 5.
    std::string name = percent_decode(target.substr(5, target.find('?') == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : target.find('?') - 5));
    RequestBody body;
    // Bytes sent under this type are passed on unparsed; other content types are read as JSON
    // whatever they claim to be.
    if (req[http::field::content_type].starts_with("application/octet-stream")) {
      body = RawBytes{std::string(req.body().data(), req.body().size())};
    } else if (req.body().empty()) {
      // An empty body would not parse as JSON, so a command without parameters gets an empty
      // object instead of a 400.
      body = Json::object();
    } else {
      auto parsed = parse_bounded_json(req.body());
      if (parsed.value.is_discarded()) {
        co_return text_response(req, http::status::bad_request, Json("The request body is not valid JSON"));
      }
      // Nesting beyond the parser's bound does not end in a 400 here: a marker body goes to the
      // bridge in place of the value, as it does for a WebSocket message.
      body = parsed.too_deep ? RequestBody(too_deep_body())
                             : RequestBody(ParsedBody{std::move(parsed.value), std::move(parsed.repeated)});
    }
    const Caller caller;  // a named local: GCC 12 mishandles temporaries in co_await expressions
    Reply reply = co_await bridge.call(name, std::move(body), caller);
    // A rejection from the command travels as status 400 with the rejection value as its JSON
    // body.
    co_return text_response(req, reply.ok ? http::status::ok : http::status::bad_request, reply.value);
  }

  // Runs for as long as the page is connected. Leaving it by any path must also take the page out
  // of the set.
  asio::awaitable<void> websocket_session(std::shared_ptr<beast::tcp_stream> stream, Request req) {
    // The socket moves out of the shared stream into the connection, so from here on stop()
    // reaches it through pages rather than streams.
    auto conn = std::make_shared<WsConnection>(std::move(*stream));
    auto& ws = conn->ws();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(options.max_body);
    // A page counts from its upgrade on, so that a stop reaches it while
    // the upgrade's answer is still being written; a stop that has already
    // passed the pages is seen here.
    std::weak_ptr<WsConnection> weak = conn;
    {
      std::lock_guard lock(sockets_mutex);
      pages.insert(weak);
    }
    const auto forget = [&] {
      std::lock_guard lock(sockets_mutex);
      pages.erase(weak);
    };
    bool stopped = false;
    {
      std::lock_guard lock(replies_mutex);
      stopped = stopping;
    }
    if (stopped) {
      forget();
      conn->shut();
      co_return;
    }
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec) {
      forget();
      co_return;
    }
    // The sink holds only a weak pointer, so the hub does not keep a closed page alive. push()
    // merely posts to the strand, which meets the hub's rule that a sink neither blocks nor calls
    // back.
    auto sub = bridge.app().events().subscribe([weak](std::string_view event, const std::string& payload) {
      if (auto c = weak.lock()) {
        // The payload is JSON text already and goes in as it stands; only the event name still
        // needs quoting.
        c->push(fmt::format(R"({{"event":{},"payload":{}}})", to_json_text(Json(event)), payload), true);
      }
    });
    ReadBuffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) break;
      auto parsed = parse_bounded_json(
          std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
      Json& msg = parsed.value;
      const bool too_deep = parsed.too_deep;
      // The raw text is consumed and overwritten before the command runs, because from here on
      // only the parsed value is used.
      buffer.consume(buffer.size());
      wipe_consumed(buffer);
      if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
        continue;  // not a request: ignored
      }
      // A message without an id is still run; its reply carries null.
      Json id = msg.value("id", Json(nullptr));
      // A too-deep message takes the marker body whether or not it has "args"; otherwise missing
      // "args" become an empty object.
      RequestBody body = too_deep ? RequestBody(too_deep_body())
                         : msg.contains("args")
                             ? RequestBody(ParsedBody{std::move(msg["args"]), std::move(parsed.repeated)})
                             : RequestBody(Json::object());
      // Counted per message, not per page, so an idle page does not delay stop().
      auto owed = owe_reply();
      if (!owed) continue;  // stopping: nothing new runs
      // The callback keeps the connection alive until the answer comes, and passes the hold on to
      // the frame. The loop does not await the reply, so a page can have several asynchronous
      // commands open at once.
      bridge.handle(msg["cmd"].get<std::string>(), std::move(body), Caller{},
                    [conn, id, owed](Reply r) { conn->push(reply_frame(id, r), false, owed); });
    }
    // Unsubscribed first, so the hub stops calling the sink before the connection is marked
    // closed. Replies that arrive later find closed_ set and are dropped along with their holds.
    bridge.app().events().unsubscribe(sub);
    conn->close();
    forget();
  }

  asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> stream) {
    // Outlives the single request, because bytes read past its end belong to the next one on the
    // same connection.
    ReadBuffer buffer;
    for (;;) {
      // A parser handles one message only, so each turn of the loop needs a new one.
      http::request_parser<WipedStringBody> parser;
      parser.body_limit(options.max_body);
      stream->expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_tuple);
      if (ec == http::error::body_limit) {
        Request head;
        // No complete request was released, so a bare HTTP/1.1 head (11) stands in to build the
        // answer from.
        head.version(11);
        Response res = text_response(head, http::status::payload_too_large, Json("Request body too large"));
        // The oversized body is still partly unread, and its remainder would be taken for the next
        // request if the connection stayed open.
        res.keep_alive(false);
        co_await http::async_write(*stream, res, use_tuple);
        break;
      }
      if (ec) break;
      Request req = parser.release();
      wipe_consumed(buffer);
      // The read deadline must not cut off a command that runs for longer; a WebSocket session
      // sets its own timeouts.
      stream->expires_never();
      auto owed = owe_reply();
      if (!owed) break;  // stopping: nothing new runs

      // Every request must be addressed to this server by name, and a
      // browser request from another site is refused before anything runs.
      std::optional<Response> refused;
      // The checks run in the order host, origin, upgrade, and the first failure decides the
      // answer. Origin is checked only when present, since clients other than browsers commonly
      // send none; the token is still required for commands.
      if (!host_ok(req[http::field::host])) {
        refused = text_response(req, http::status::forbidden, Json("Forbidden host"));
      } else if (req.count(http::field::origin) && !origin_ok(req[http::field::origin])) {
        refused = text_response(req, http::status::forbidden, Json("Forbidden origin"));
      } else if (websocket::is_upgrade(req)) {
        std::string_view target = req.target();
        auto q = target.find('?');
        // The token comes in the query because a browser's WebSocket API cannot set an
        // Authorization header. For "/ipc/ws?token=ab" the "?" is at 7, so "token=ab" is searched.
        auto token = q == std::string_view::npos ? std::nullopt : query_param(target.substr(q + 1), "token");
        if (target.substr(0, q) != "/ipc/ws") {
          refused = text_response(req, http::status::not_found, Json("Not found"));
        } else if (!token || !token_equals(*token, options.token)) {
          refused = text_response(req, http::status::unauthorized, Json("Invalid token"));
        } else {
          // Bytes sent before the upgrade was answered are not read as
          // frames; they are wiped with the rest of the buffer.
          buffer.consume(buffer.size());
          wipe_consumed(buffer);
          // Kept any longer, this hold would last as long as the page and make stop() wait out its
          // full drain time.
          owed.reset();  // the page's replies are counted one by one
          co_await websocket_session(stream, std::move(req));
          // Skips the shutdown at the end, as the socket now belongs to the WebSocket connection.
          co_return;
        }
      }
      Response res;
      if (refused) {
        res = std::move(*refused);
        res.keep_alive(false);
      } else {
        res = co_await handle(req);
      }
      // A client that stops reading cannot hold the session, or the reply it owes, for longer than
      // this.
      stream->expires_after(kWriteTimeout);
      auto [wec, wn] = co_await http::async_write(*stream, res, use_tuple);
      // Released only after the write, so stop() does not close the socket under an answer that is
      // still going out.
      owed.reset();
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    // Closes the sending side only, so the peer sees a clean end of the answer; the socket itself
    // closes when the last reference to the stream goes.
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    // Keeps the server alive while the coroutine is suspended, even if the HttpBridge object is
    // already gone.
    auto self = shared_from_this();
    netstack::AcceptBackoff backoff;
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
      // Each socket gets a strand of its own, so the handlers of one connection do not overlap
      // while different connections run in parallel.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
      // The normal way out after stop(). If the acceptor was closed during a backoff pause, the
      // next accept fails and is_open() ends the loop here.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: trying again at once fails again.
        const auto failure = backoff.failed();
        if (failure.log_count) {
          OSTREL_WARN(kTarget, "Accept failed: {} ({} failures since the last line)", ec.message(), *failure.log_count);
        }
        pause.expires_after(failure.pause);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      backoff.succeeded();
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      {
        std::lock_guard lock(sockets_mutex);
        // Listed before the session starts, so stop() can find a connection that has not read
        // anything yet.
        streams.insert(stream);
      }
      // Holding self keeps the server alive for the session, which uses it through a plain this.
      // The handler also runs after an exception, so the stream leaves the set either way.
      asio::co_spawn(stream->get_executor(), session(stream), [self, stream](std::exception_ptr ep) {
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            OSTREL_ERROR(kTarget, "Bridge session ended with an exception: {}", e.what());
          }
        }
        std::lock_guard lock(self->sockets_mutex);
        self->streams.erase(stream);
      });
    }
  }
};

HttpBridge::HttpBridge(asio::io_context& ioc, Bridge& bridge, const AssetTable& assets, HttpBridgeOptions options)
    : impl_(std::make_shared<Impl>(ioc, bridge, assets, std::move(options))) {}

HttpBridge::~HttpBridge() { stop(); }

// Each step runs only if the ones before it succeeded, and the first error is returned with no
// loop started.
boost::system::result<std::uint16_t> HttpBridge::start() {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return ec;
  }
  // Read back from the socket because an option port of 0 lets the system choose one. The host and
  // origin checks, the content policy and address() use this value.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->csp = content_security_policy(impl_->assets, fmt::format("ws://127.0.0.1:{0} ws://localhost:{0}", impl_->port));
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), [](std::exception_ptr ep) {
    if (ep) OSTREL_ERROR(kTarget, "Bridge accept loop ended with an exception");
  });
  return impl_->port;
}

// Blocks the caller for up to `drain`, so other threads must be running the io_context for the
// owed replies to finish. Replies still open after that lose their connection.
void HttpBridge::stop(std::chrono::milliseconds drain) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->replies_mutex);
    // Set before the pages are walked. websocket_session() lists its page first and reads this
    // flag second, so a page added after the walk sees the flag, and one added earlier is found by
    // the walk.
    impl->stopping = true;
  }
  // Posted because the accept loop uses the acceptor on that strand, and the object must not be
  // used from two threads at once.
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  {
    std::lock_guard lock(impl->sockets_mutex);
    for (const auto& page : impl->pages) {
      if (auto conn = page.lock()) conn->drop_events();
    }
  }
  {
    std::unique_lock lock(impl->replies_mutex);
    // The wait gives up the mutex, which the deleters of the holds need in order to count down.
    impl->replies_done.wait_for(lock, drain, [&] { return impl->replies_owed == 0; });
  }
  std::lock_guard lock(impl->sockets_mutex);
  for (const auto& s : impl->streams) {
    // The socket is touched on its own strand; the captured pointer keeps it alive until then,
    // even if the session ends first.
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ec;
      s->socket().shutdown(tcp::socket::shutdown_both, ec);
      s->socket().close(ec);
    });
  }
  for (const auto& page : impl->pages) {
    if (auto conn = page.lock()) conn->shut();
  }
}

std::uint16_t HttpBridge::port() const { return impl_->port; }

const std::string& HttpBridge::token() const { return impl_->options.token; }

std::string HttpBridge::address() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::string HttpBridge::page_address() const {
  // The token sits in the fragment, which a browser keeps to itself and does not send with the
  // request for the page.
  return fmt::format("{}/#token={}", address(), impl_->options.token);
}

// Yields 64 lowercase hex digits from 32 random bytes, the form read_bridge_token() insists on.
// Throws rather than return a predictable token.
std::string make_bridge_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("no random source for the bridge token");
  }
  std::string out;
  // The fixed width keeps leading zeros: byte 10 becomes "0a", not "a".
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Returns nullopt for every failure, without telling a missing file from a refused or malformed
// one.
std::optional<std::string> read_bridge_token(const std::filesystem::path& file) {
  constexpr std::size_t kMaxFile = 4096;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO that has no writer.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // Checked on the open descriptor, so the answers concern the very file that is read, even if the
  // path is replaced meanwhile. It must be a regular file owned by the effective user, with no
  // permission bits for group or others.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kMaxFile) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  // Parses without exceptions. If a check above failed, the text is still empty, the result is
  // discarded and is_object() is false.
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("token") || !doc["token"].is_string()) return std::nullopt;
  std::string token = doc["token"].get<std::string>();
  const bool formed = token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!formed) return std::nullopt;
  return token;
}

// Writes a temporary file beside the target and renames it into place, so a reader finds either
// the old content or the complete new one. Call it after start(), since the addresses contain the
// bound port.
boost::system::result<void, IoError> write_bridge_file(const std::filesystem::path& file, const HttpBridge& server,
                                                       std::string_view token) {
  Json doc{{"address", server.address()}, {"token", token}, {"url", server.page_address()}};
  std::string text = doc.dump() + "\n";
  auto tmp = file;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on creating the file, which is why a leftover from an earlier run is unlinked
  // first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return IoError::from_errno(errno);
  // The mode given to open() is reduced by the umask; fchmod sets exactly 0600, which
  // read_bridge_token() accepts.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close() can overwrite errno; if the rename is what fails, its own errno replaces
  // this value.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return IoError::from_errno(err);
  }
  return {};
}

}  // namespace ostrel::ipc
