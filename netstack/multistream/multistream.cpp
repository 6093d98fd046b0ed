#include "netstack/multistream/multistream.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>

#include "netstack/core/log.h"
#include "netstack/core/varint.h"

namespace netstack::multistream {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "multistream"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::message_too_long: return "message too long";
      case Error::malformed_message: return "malformed message";
      case Error::wrong_header: return "remote does not speak /multistream/1.0.0";
      case Error::unexpected_answer: return "unexpected answer";
      case Error::too_many_proposals: return "too many proposals";
    }
    return "unknown error";
  }
};

bool valid_text(std::string_view t) { return t.find('\n') == std::string_view::npos; }

// What read_message gave in place of the header.
Result<void> check_header(const Result<std::string>& header) {
  if (!header) return header.error();
  if (*header != kProtocolId) return Error::wrong_header;
  return Result<void>{};
}

awaitable<Result<void>> ready() { co_return Result<void>{}; }

// One message after another: take_held takes one from what the stream holds
// without waiting (asio::error::would_block where it would wait, keeping what
// it took) and read goes on from there, awaiting only the rest. A message
// the stream already holds so costs no coroutine.
class MessageReader {
 public:
  Result<std::string> take_held(Stream& s) {
    if (!text_) {
      auto len = prefix_.take_held(s);
      if (!len) return prefix_error(len.error());
      start(*len);
    }
    if (auto r = take_held_exact(s, text_bytes(), done_); !r) return r.error();
    return finish();
  }

  awaitable<Result<std::string>> read(Stream& s) {
    if (!text_) {
      auto len = co_await prefix_.read(s);
      if (!len) co_return prefix_error(len.error());
      start(*len);
    }
    if (auto r = co_await read_exact(s, text_bytes().subspan(done_)); !r) co_return r.error();
    co_return finish();
  }

 private:
  static ErrorCode prefix_error(ErrorCode ec) {
    if (ec == netstack::Error::limit_exceeded) return Error::message_too_long;
    if (ec == netstack::Error::malformed) return Error::malformed_message;
    return ec;
  }
  // Read straight into the text the message becomes.
  void start(std::size_t len) {
    text_.emplace(len, '\0');
    done_ = 0;
  }
  MutableBytesView text_bytes() { return {reinterpret_cast<std::uint8_t*>(text_->data()), text_->size()}; }
  Result<std::string> finish() {
    std::string text = std::move(*text_);
    text_.reset();
    prefix_ = LengthPrefixReader(kMaxMessageSize);
    if (text.empty() || text.back() != '\n') return Error::malformed_message;
    text.pop_back();
    if (!valid_text(text)) return Error::malformed_message;
    return text;
  }

  LengthPrefixReader prefix_{kMaxMessageSize};
  std::optional<std::string> text_;  // once the length is known
  std::size_t done_ = 0;
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  static const Category c;
  return c;
}

void encode_message(std::string_view text, Bytes& out) {
  out.reserve(out.size() + varint_size(text.size() + 1) + text.size() + 1);
  append_varint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

DecodeStatus decode_message(BytesView in, std::string& text, std::size_t& consumed, ErrorCode& error) {
  VarintRead len;
  switch (read_varint(in, len)) {
    case VarintStatus::incomplete: return DecodeStatus::incomplete;
    case VarintStatus::invalid: error = Error::malformed_message; return DecodeStatus::invalid;
    case VarintStatus::ok: break;
  }
  if (len.value > kMaxMessageSize) {
    error = Error::message_too_long;
    return DecodeStatus::invalid;
  }
  if (len.value == 0) {
    error = Error::malformed_message;
    return DecodeStatus::invalid;
  }
  if (in.size() - len.size < len.value) return DecodeStatus::incomplete;
  auto body = as_chars(in.subspan(len.size, static_cast<std::size_t>(len.value)));
  if (body.back() != '\n' || !valid_text(body.substr(0, body.size() - 1))) {
    error = Error::malformed_message;
    return DecodeStatus::invalid;
  }
  text.assign(body.substr(0, body.size() - 1));
  consumed = len.size + static_cast<std::size_t>(len.value);
  return DecodeStatus::ok;
}

awaitable<Result<std::string>> read_message(Stream& s) {
  MessageReader reader;
  auto message = reader.take_held(s);
  if (would_wait(message)) message = co_await reader.read(s);
  co_return message;
}

namespace {

// The listener's side of the exchange. `answer` takes what it can of each
// answer at once (Result<std::size_t>: how much); the rest is written.
template <class Answer>
awaitable<Result<std::string>> select_as_listener(Stream& s, const ProtocolFilter& supported, Answer answer) {
  MessageReader reader;
  auto header = reader.take_held(s);
  if (would_wait(header)) header = co_await reader.read(s);
  if (auto r = check_header(header); !r) co_return r.error();
  // Our header goes before we wait for a proposal: some dialers wait for it
  // before proposing.
  Bytes out;
  encode_message(kProtocolId, out);
  auto taken = answer(out);
  if (!taken) co_return taken.error();
  if (*taken < out.size()) {
    if (auto w = co_await s.write(BytesView(out).subspan(*taken)); !w) co_return w.error();
  }
  for (int i = 0; i < kMaxProposals; ++i) {
    auto proposal = reader.take_held(s);
    if (would_wait(proposal)) proposal = co_await reader.read(s);
    if (!proposal) co_return proposal.error();
    const bool chosen = supported(*proposal);
    out.clear();
    encode_message(chosen ? std::string_view(*proposal) : kNotAvailable, out);
    taken = answer(out);
    if (!taken) co_return taken.error();
    if (*taken < out.size()) {
      if (auto w = co_await s.write(BytesView(out).subspan(*taken)); !w) co_return w.error();
    }
    if (chosen) {
      s.set_protocol(*proposal);
      co_return std::move(*proposal);
    }
  }
  co_return Error::too_many_proposals;
}

// Holds the listener's answers while the dialer's bytes keep coming: until
// the stream is written, closed or dropped, or until a read would wait.
class AnsweringStream final : public Stream {
 public:
  explicit AnsweringStream(StreamPtr inner)
      : inner_(std::move(inner)), flushed_(inner_->get_executor(), asio::steady_timer::time_point::max()) {}
  // Dropped unanswered (a protocol that only reads): what goes now still
  // tells the dialer that its data was taken.
  ~AnsweringStream() override { send_held_now(); }

  // What is held, as far as the stream takes it without waiting.
  void send_held_now() {
    if (!held_.empty() && !flushing_) (void)inner_->try_write_some(held_);
    held_.clear();
  }

  void hold(BytesView answer) { held_.insert(held_.end(), answer.begin(), answer.end()); }

  // Once a protocol is taken: the answers stay held only when the dialer's
  // data is already there behind its proposal. A dialer that sent nothing
  // more waits for them, so they go now. False when some are left for
  // flush().
  bool answer_unless_data_follows() {
    std::uint8_t next = 0;
    if (auto n = inner_->try_read_some(MutableBytesView(&next, 1)); n && *n == 1) {
      ahead_ = next;
      return true;
    }
    return send_held_at_once();
  }

  // Sends what is held; a reader and a writer that both come wait for one
  // flush.
  awaitable<Result<void>> flush() {
    while (flushing_) co_await flushed_.async_wait(use_nothrow);
    if (held_.empty()) co_return flush_error_ ? Result<void>(flush_error_) : Result<void>{};
    Bytes bytes = std::move(held_);
    held_.clear();
    std::size_t sent = 0;
    if (auto n = inner_->try_write_some(bytes)) sent = *n;
    if (sent == bytes.size()) co_return Result<void>{};
    flushing_ = true;
    auto w = co_await inner_->write(BytesView(bytes).subspan(sent));
    flushing_ = false;
    flushed_.cancel();
    if (!w) flush_error_ = w.error();
    co_return w;
  }

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    if (held_.empty() && !flushing_ && !ahead_) return inner_->read_some(buf);
    return read_after_answers(buf);
  }
  // What goes first, before the stream is waited for, written or closed:
  // the held answers, without a coroutine when the stream takes them at once.
  awaitable<Result<void>> wait_readable() override {
    if (ahead_) return ready();
    if (send_held_at_once()) return inner_->wait_readable();
    return flush_then([this] { return inner_->wait_readable(); });
  }
  awaitable<Result<void>> write(BytesView data) override {
    if (send_held_at_once()) return inner_->write(data);
    return flush_then([this, data] { return inner_->write(data); });
  }
  awaitable<Result<void>> close_write() override {
    if (send_held_at_once()) return inner_->close_write();
    return flush_then([this] { return inner_->close_write(); });
  }
  awaitable<Result<void>> close() override {
    if (send_held_at_once()) return inner_->close();
    return flush_then([this] { return inner_->close(); });
  }
  void reset() override {
    held_.clear();
    inner_->reset();
  }
  Result<std::size_t> try_read_some(MutableBytesView buf) override {
    if (ahead_ && !buf.empty()) return take_ahead(buf);
    return inner_->try_read_some(buf);
  }
  Result<std::size_t> try_write_some(BytesView data) override {
    if (!send_held_at_once()) return ErrorCode(asio::error::would_block);
    return inner_->try_write_some(data);
  }
  Executor get_executor() const override { return inner_->get_executor(); }

 private:
  // The byte read ahead, then what else is there at once.
  std::size_t take_ahead(MutableBytesView buf) {
    buf[0] = *ahead_;
    ahead_.reset();
    auto more = inner_->try_read_some(buf.subspan(1));
    return 1 + (more ? *more : 0);
  }

  awaitable<Result<std::size_t>> read_after_answers(MutableBytesView buf) {
    if (ahead_ && !buf.empty()) co_return take_ahead(buf);
    if (!flushing_) {
      auto now = inner_->try_read_some(buf);
      if (now || now.error() != asio::error::would_block) co_return now;
    }
    if (auto f = co_await flush(); !f) co_return f.error();
    co_return co_await inner_->read_some(buf);
  }

  template <class Then>
  awaitable<Result<void>> flush_then(Then then) {
    if (auto f = co_await flush(); !f) co_return f.error();
    co_return co_await then();
  }

  // Hands over what is held as far as the stream takes it without waiting;
  // true once nothing is held or being flushed. An error is left for flush()
  // to meet.
  bool send_held_at_once() {
    if (flushing_ || flush_error_) return false;
    if (held_.empty()) return true;
    auto n = write_at_once(*inner_, held_);
    if (!n) return false;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(*n));
    return held_.empty();
  }

  StreamPtr inner_;
  Bytes held_;
  std::optional<std::uint8_t> ahead_;  // read to see whether data follows the proposal
  asio::steady_timer flushed_;         // cancelled when a flush that waited ends
  bool flushing_ = false;
  ErrorCode flush_error_;
};

}  // namespace

ProtocolFilter one_of(const std::vector<std::string>& supported) {
  return [&supported](std::string_view p) { return std::find(supported.begin(), supported.end(), p) != supported.end(); };
}

awaitable<Result<std::string>> listen_select(Stream& s, const std::vector<std::string>& supported) {
  const ProtocolFilter filter = one_of(supported);
  co_return co_await select_as_listener(s, filter, [&s](const Bytes& out) { return write_at_once(s, out); });
}

awaitable<Result<std::string>> listen_select_deferred(StreamPtr& s, const std::vector<std::string>& supported) {
  const ProtocolFilter filter = one_of(supported);
  co_return co_await listen_select_deferred(s, filter);
}

awaitable<Result<std::string>> listen_select_deferred(StreamPtr& s, const ProtocolFilter& supported) {
  auto answering = std::make_unique<AnsweringStream>(std::move(s));
  AnsweringStream& a = *answering;
  s = std::move(answering);
  auto chosen = co_await select_as_listener(a, supported, [&a](const Bytes& out) -> Result<std::size_t> {
    a.hold(out);
    return out.size();
  });
  if (!chosen) {
    // A dialer that went on past our refusals learns of them before the reset.
    a.send_held_now();
    co_return chosen;
  }
  if (!a.answer_unless_data_follows()) {
    if (auto r = co_await a.flush(); !r) co_return r.error();
  }
  co_return chosen;
}

awaitable<Result<std::string>> dial_select(Stream& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) co_return netstack::Error::unsupported_protocol;
  Bytes out;
  encode_message(kProtocolId, out);
  bool header_checked = false;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() >= kMaxMessageSize || !valid_text(p)) co_return Error::malformed_message;
    encode_message(p, out);
    if (auto w = co_await s.write(out); !w) co_return w.error();
    out.clear();
    if (!header_checked) {
      const auto header = co_await read_message(s);
      if (auto r = check_header(header); !r) co_return r.error();
      header_checked = true;
    }
    auto answer = co_await read_message(s);
    if (!answer) co_return answer.error();
    if (*answer == p) {
      s.set_protocol(p);
      co_return p;
    }
    if (*answer != kNotAvailable) co_return Error::unexpected_answer;
  }
  co_return netstack::Error::unsupported_protocol;
}

namespace {

// Wraps a stream whose proposal is in flight; the first read or the half
// close checks the listener's answers. Answers the stream already holds are
// checked without a coroutine.
class LazyStream final : public Stream {
 public:
  LazyStream(StreamPtr inner, std::string protocol, ListenerAnswered answered)
      : inner_(std::move(inner)),
        protocol_(std::move(protocol)),
        answered_(std::move(answered)),
        settled_(inner_->get_executor()) {
    set_protocol(protocol_);
  }

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    if (!confirmed_ && !checking_ && !failure_) (void)confirm_held();
    if (confirmed_) return inner_->read_some(buf);
    return read_after_settling(buf);
  }
  // Readable once the answers are there: try_read_some then checks them.
  awaitable<Result<void>> wait_readable() override {
    if (!checking_ && !failure_) return inner_->wait_readable();
    return wait_readable_after_settling();
  }
  awaitable<Result<void>> write(BytesView data) override {
    if (failure_) return failed(failure_);
    return inner_->write(data);
  }
  Result<std::size_t> try_read_some(MutableBytesView buf) override {
    if (!confirmed_) {
      if (failure_) return failure_;
      if (checking_) return ErrorCode(asio::error::would_block);
      if (auto r = confirm_held(); !r) return r.error();
    }
    return inner_->try_read_some(buf);
  }
  Result<std::size_t> try_write_some(BytesView data) override {
    if (failure_) return failure_;
    return inner_->try_write_some(data);
  }
  // Our end goes out only once the listener has taken the protocol, unless
  // it already answered on this connection: a js listener resets a stream
  // whose proposal, data and end all arrive before its connection is set up.
  awaitable<Result<void>> close_write() override {
    if (!failure_ && answered_ && *answered_) return inner_->close_write();
    return close_write_after_settling();
  }
  awaitable<Result<void>> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }
  Executor get_executor() const override { return inner_->get_executor(); }

 private:
  static awaitable<Result<void>> failed(ErrorCode ec) { co_return ec; }

  awaitable<Result<std::size_t>> read_after_settling(MutableBytesView buf) {
    if (auto r = co_await settle(); !r) co_return r.error();
    co_return co_await inner_->read_some(buf);
  }
  awaitable<Result<void>> wait_readable_after_settling() {
    // A failure is for the read that follows to report.
    if (auto r = co_await settle(); !r) co_return Result<void>{};
    co_return co_await inner_->wait_readable();
  }
  awaitable<Result<void>> close_write_after_settling() {
    if (failure_) co_return failure_;
    if (!answered_ || !*answered_) {
      if (auto r = co_await settle(); !r) co_return r.error();
    }
    co_return co_await inner_->close_write();
  }

  // Reads and checks the answers once. A caller that comes while another
  // reads them (the reader and the writer each may) waits for that outcome.
  awaitable<Result<void>> settle() {
    if (confirmed_) co_return Result<void>{};
    if (failure_) co_return failure_;
    if (checking_) {
      co_await settled_.async_wait(use_nothrow);
      if (confirmed_) co_return Result<void>{};
      co_return failure_ ? failure_ : ErrorCode(netstack::Error::cancelled);
    }
    checking_ = true;
    settled_.expires_at(asio::steady_timer::time_point::max());
    auto r = co_await confirm();
    checking_ = false;
    settled_.cancel();
    co_return r;
  }
  awaitable<Result<void>> confirm() {
    if (!header_checked_) {
      auto header = reader_.take_held(*inner_);
      if (would_wait(header)) header = co_await reader_.read(*inner_);
      if (auto r = take_header(header); !r) co_return r;
    }
    auto answer = reader_.take_held(*inner_);
    if (would_wait(answer)) answer = co_await reader_.read(*inner_);
    co_return take_answer(answer);
  }
  // The same from what the stream holds: asio::error::would_block where it
  // would wait, the reader keeping what it took for the next try.
  Result<void> confirm_held() {
    if (!header_checked_) {
      auto header = reader_.take_held(*inner_);
      if (would_wait(header)) return header.error();
      if (auto r = take_header(header); !r) return r;
    }
    auto answer = reader_.take_held(*inner_);
    if (would_wait(answer)) return answer.error();
    return take_answer(answer);
  }
  Result<void> take_header(const Result<std::string>& header) {
    if (auto r = check_header(header); !r) return fail(r.error());
    header_checked_ = true;
    return Result<void>{};
  }
  Result<void> take_answer(const Result<std::string>& answer) {
    if (!answer) return fail(answer.error());
    if (*answer == kNotAvailable) {
      NETSTACK_DEBUG("netstack::multistream", "remote refused {}", protocol_);
      return fail(netstack::Error::unsupported_protocol);
    }
    if (*answer != protocol_) return fail(Error::unexpected_answer);
    confirmed_ = true;
    if (answered_) *answered_ = true;
    return Result<void>{};
  }
  ErrorCode fail(ErrorCode ec) {
    // A stream that ends before the answers did not take the protocol; its
    // end must not read as the end of an empty answer.
    if (ec == asio::error::eof) ec = netstack::Error::unsupported_protocol;
    failure_ = ec;
    inner_->reset();
    return ec;
  }

  StreamPtr inner_;
  std::string protocol_;
  ListenerAnswered answered_;
  asio::steady_timer settled_;  // cancelled when the answers have been checked
  MessageReader reader_;
  bool header_checked_ = false;
  bool checking_ = false;
  bool confirmed_ = false;
  ErrorCode failure_;
};

}  // namespace

awaitable<Result<StreamPtr>> dial_select_lazy(StreamPtr inner, std::string protocol, ListenerAnswered answered) {
  if (protocol.empty() || protocol.size() >= kMaxMessageSize || !valid_text(protocol)) {
    co_return Error::malformed_message;
  }
  Bytes out;
  encode_message(kProtocolId, out);
  encode_message(protocol, out);
  auto sent = write_at_once(*inner, out);
  if (!sent) co_return sent.error();
  if (*sent < out.size()) {
    if (auto w = co_await inner->write(BytesView(out).subspan(*sent)); !w) co_return w.error();
  }
  co_return StreamPtr(std::make_unique<LazyStream>(std::move(inner), std::move(protocol), std::move(answered)));
}

}  // namespace netstack::multistream
