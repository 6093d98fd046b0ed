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
  // A message the stream already holds is taken without a coroutine below.
  LengthPrefixReader prefix(kMaxMessageSize);
  auto len = prefix.take_held(s);
  if (would_wait(len)) len = co_await prefix.read(s);
  if (!len) {
    if (len.error() == netstack::Error::limit_exceeded) co_return Error::message_too_long;
    if (len.error() == netstack::Error::malformed) co_return Error::malformed_message;
    co_return len.error();
  }
  // Read straight into the text it becomes.
  std::string text(*len, '\0');
  const MutableBytesView into(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  std::size_t done = 0;
  auto r = take_held_exact(s, into, done);
  if (would_wait(r)) r = co_await read_exact(s, into.subspan(done));
  if (!r) co_return r.error();
  if (text.empty() || text.back() != '\n') co_return Error::malformed_message;
  text.pop_back();
  if (!valid_text(text)) co_return Error::malformed_message;
  co_return text;
}

namespace {

// The listener's side of the exchange; `answer` sends or holds each answer.
template <class Answer>
awaitable<Result<std::string>> select_as_listener(Stream& s, const ProtocolFilter& supported, Answer answer) {
  const auto header = co_await read_message(s);
  if (auto r = check_header(header); !r) co_return r.error();
  // Our header goes before we wait for a proposal: some dialers wait for it
  // before proposing.
  Bytes out;
  encode_message(kProtocolId, out);
  if (auto w = co_await answer(out); !w) co_return w.error();
  for (int i = 0; i < kMaxProposals; ++i) {
    auto proposal = co_await read_message(s);
    if (!proposal) co_return proposal.error();
    const bool taken = supported(*proposal);
    out.clear();
    encode_message(taken ? std::string_view(*proposal) : kNotAvailable, out);
    if (auto w = co_await answer(out); !w) co_return w.error();
    if (taken) {
      s.set_protocol(*proposal);
      co_return std::move(*proposal);
    }
  }
  co_return Error::too_many_proposals;
}

awaitable<Result<void>> ready() { co_return Result<void>{}; }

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
  // more waits for them, so they go now.
  awaitable<Result<void>> answer_unless_data_follows() {
    std::uint8_t next = 0;
    if (auto n = inner_->try_read_some(MutableBytesView(&next, 1)); n && *n == 1) {
      ahead_ = next;
      co_return Result<void>{};
    }
    co_return co_await flush();
  }

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    if (held_.empty() && !flushing_ && !ahead_) return inner_->read_some(buf);
    return read_after_answers(buf);
  }
  awaitable<Result<void>> wait_readable() override {
    if (ahead_) return ready();
    if (held_.empty() && !flushing_) return inner_->wait_readable();
    return flush_then([this] { return inner_->wait_readable(); });
  }
  awaitable<Result<void>> write(BytesView data) override {
    if (held_.empty() && !flushing_) return inner_->write(data);
    return flush_then([this, data] { return inner_->write(data); });
  }
  awaitable<Result<void>> close_write() override {
    return flush_then([this] { return inner_->close_write(); });
  }
  awaitable<Result<void>> close() override {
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
    if (!held_.empty() || flushing_) return ErrorCode(asio::error::would_block);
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
  co_return co_await select_as_listener(s, filter, [&s](const Bytes& out) { return s.write(out); });
}

awaitable<Result<std::string>> listen_select_deferred(StreamPtr& s, const std::vector<std::string>& supported) {
  const ProtocolFilter filter = one_of(supported);
  co_return co_await listen_select_deferred(s, filter);
}

awaitable<Result<std::string>> listen_select_deferred(StreamPtr& s, const ProtocolFilter& supported) {
  auto answering = std::make_unique<AnsweringStream>(std::move(s));
  AnsweringStream& a = *answering;
  s = std::move(answering);
  auto chosen = co_await select_as_listener(a, supported, [&a](const Bytes& out) {
    a.hold(out);
    return ready();
  });
  if (!chosen) {
    // A dialer that went on past our refusals learns of them before the reset.
    a.send_held_now();
    co_return chosen;
  }
  if (auto r = co_await a.answer_unless_data_follows(); !r) co_return r.error();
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
// close checks the listener's answers.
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
    if (auto r = co_await settle(); !r) co_return r.error();
    co_return co_await inner_->read_some(buf);
  }
  awaitable<Result<void>> wait_readable() override {
    // Before the answers are checked, read_some has them to read.
    if (!confirmed_) co_return Result<void>{};
    co_return co_await inner_->wait_readable();
  }
  awaitable<Result<void>> write(BytesView data) override {
    if (failure_) co_return failure_;
    co_return co_await inner_->write(data);
  }
  // Before the answers are checked, a read has them to read first.
  Result<std::size_t> try_read_some(MutableBytesView buf) override {
    if (!confirmed_) return ErrorCode(asio::error::would_block);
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
    if (failure_) co_return failure_;
    if (!answered_ || !*answered_) {
      if (auto r = co_await settle(); !r) co_return r.error();
    }
    co_return co_await inner_->close_write();
  }
  awaitable<Result<void>> close() override { co_return co_await inner_->close(); }
  void reset() override { inner_->reset(); }
  Executor get_executor() const override { return inner_->get_executor(); }

 private:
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
    const auto header = co_await read_message(*inner_);
    if (auto r = check_header(header); !r) co_return fail(r.error());
    auto answer = co_await read_message(*inner_);
    if (!answer) co_return fail(answer.error());
    if (*answer == kNotAvailable) {
      NETSTACK_DEBUG("netstack::multistream", "remote refused {}", protocol_);
      co_return fail(netstack::Error::unsupported_protocol);
    }
    if (*answer != protocol_) co_return fail(Error::unexpected_answer);
    confirmed_ = true;
    if (answered_) *answered_ = true;
    co_return Result<void>{};
  }
  ErrorCode fail(ErrorCode ec) {
    failure_ = ec;
    inner_->reset();
    return ec;
  }

  StreamPtr inner_;
  std::string protocol_;
  ListenerAnswered answered_;
  asio::steady_timer settled_;  // cancelled when the answers have been checked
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
