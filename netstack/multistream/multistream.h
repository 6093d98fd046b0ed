// multistream-select 1.0.0: agreeing on a protocol for a connection or a
// stream. Each message is an unsigned-varint length, then the text, then
// '\n'. The dialer proposes protocols one by one; the listener echoes the one
// it takes or answers "na".
//
// Errors: Error::unsupported_protocol when no proposal is taken; the
// multistream category for malformed messages. All reads are exact (no
// read-ahead), so data the remote sent right after its message (js peers send
// the protocol choice together with data) stays in the stream for the
// protocol that follows.
#pragma once

#include <functional>
#include <memory>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netstack/core/bytes.h"
#include "netstack/core/error.h"
#include "netstack/core/stream.h"

namespace netstack::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// Longest message (with its '\n') we read or write.
inline constexpr std::size_t kMaxMessageSize = 1024;
// Proposals a listener answers before giving up on a dialer.
inline constexpr int kMaxProposals = 64;

enum class Error {
  message_too_long = 1,
  malformed_message,  // no trailing '\n', or an embedded one
  wrong_header,       // the remote does not speak /multistream/1.0.0
  unexpected_answer,  // the listener answered something we did not propose
  too_many_proposals,
};
const boost::system::error_category& error_category() noexcept;
inline boost::system::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), error_category()}; }

// Codec. Appends one message ("text\n" with its length prefix).
void encode_message(std::string_view text, Bytes& out);
enum class DecodeStatus { ok, incomplete, invalid };
// Reads one message from the front of `in`; `text` is without '\n'.
// `invalid` sets `error` (too long, malformed).
DecodeStatus decode_message(BytesView in, std::string& text, std::size_t& consumed, ErrorCode& error);

// Reads exactly one message from the stream.
awaitable<Result<std::string>> read_message(Stream& s);

// Listener: answers proposals until one in `supported` comes, which it
// echoes and returns.
awaitable<Result<std::string>> listen_select(Stream& s, const std::vector<std::string>& supported);

// Listener for a stream of a muxed connection: as listen_select, but our
// answers are held back while the dialer's bytes keep coming without a wait,
// and go out with the first thing written on the stream. A dialer that sent
// its data behind its proposal so gets the answers with the response, in one
// packet. They go at once before any read that would wait (a dialer may wait
// for them before it sends more), before our end, and, as far as the stream
// takes them, when the stream is dropped. On success `s` is replaced by the
// stream to use from then on; on failure it is left for the caller to reset.
awaitable<Result<std::string>> listen_select_deferred(StreamPtr& s, const std::vector<std::string>& supported);
// The same, taking the proposals for which `supported` answers true.
using ProtocolFilter = std::function<bool(std::string_view)>;
awaitable<Result<std::string>> listen_select_deferred(StreamPtr& s, const ProtocolFilter& supported);

// Dialer: proposes `protocols` in order and waits for the answers; returns
// the one taken. The header and the first proposal go out in one write.
awaitable<Result<std::string>> dial_select(Stream& s, const std::vector<std::string>& protocols);

// Whether the listener at the other end of a connection has answered one of
// our proposals there: from then on it takes each new stream as it comes.
// Shared by the streams of one connection, on its executor.
using ListenerAnswered = std::shared_ptr<bool>;

// Dialer for a single protocol that does not wait: the header and the
// proposal are written at once and the stream is handed back at once, so the
// caller's first data travels with them. The answers are checked on the
// first read or on close_write; a refusal then surfaces as
// Error::unsupported_protocol from read_some or close_write. Until
// `answered` is set (or without it) close_write sends our end only after the
// answers: a js listener resets a stream whose proposal, data and end all
// arrive while its connection is still being set up. A confirmed answer sets
// `answered`. The returned stream owns `inner`.
awaitable<Result<StreamPtr>> dial_select_lazy(StreamPtr inner, std::string protocol,
                                              ListenerAnswered answered = nullptr);

}  // namespace netstack::multistream

template <>
struct boost::system::is_error_code_enum<netstack::multistream::Error> : std::true_type {};
