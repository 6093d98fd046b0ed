// Request-response: one stream per request. The requester writes its
// request and closes its writing side; the responder reads to the end of
// the stream (at most max_request_size bytes) and answers on the same
// stream; the requester reads the answer to the end (at most
// max_response_size). No length prefix. A message over its limit fails on
// the side that reads it.
//
// The payloads are bytes: what they encode is the caller's business (see
// typed_behaviour.h for a codec on top).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/system/error_code.hpp>

#include "netstack/core/bytes.h"
#include "netstack/core/peer_id.h"
#include "netstack/protocols/request_response/inbound_budget.h"
#include "netstack/swarm/swarm_types.h"

namespace netstack::request_response {

inline constexpr std::size_t kMaxRequestSize = 1024 * 1024;        // 1 MiB
inline constexpr std::size_t kMaxResponseSize = 10 * 1024 * 1024;  // 10 MiB
// Budget of a behaviour that was given none.
inline constexpr std::size_t kDefaultInboundBudget = 64 * 1024 * 1024;  // 64 MiB

struct Config {
  std::string protocol;
  // Whole exchange on one stream: from opening (or accepting) it to the
  // last byte of the answer.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  // Reading an inbound request, within the whole exchange's time: a peer that
  // stalls its request loses the stream then, however long answers may take.
  std::chrono::steady_clock::duration request_read_timeout = std::chrono::seconds(10);
  // Streams of this protocol open at once on one connection, in each
  // direction: our requests and the peer's are counted apart. Further
  // outbound requests wait for a free stream; further inbound streams are
  // reset.
  std::size_t max_concurrent_streams = 100;
  std::size_t max_request_size = kMaxRequestSize;
  std::size_t max_response_size = kMaxResponseSize;
  // Bytes that inbound requests of every peer may hold at once; share one
  // budget between behaviours to bound them together. None: a budget of
  // kDefaultInboundBudget for this behaviour alone.
  std::shared_ptr<InboundBudget> inbound_budget;
};

enum class Error {
  timeout = 1,           // no complete answer in time
  connection_closed,     // the connection went away before the answer
  dial_failure,          // the peer could not be reached
  unsupported_protocol,  // the peer does not answer the protocol
  message_too_large,     // a request or response over its limit (reading side)
  response_omitted,      // the answer channel was dropped without an answer
  stream_limit,          // an inbound stream past max_concurrent_streams
  budget_exhausted,      // an inbound request past the shared byte budget
  malformed,             // a payload the codec could not decode
};

const boost::system::error_category& error_category() noexcept;
inline boost::system::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), error_category()}; }

// Identifies one request, outbound or inbound, within one behaviour.
struct RequestId {
  std::uint64_t value = 0;
  friend auto operator<=>(const RequestId&, const RequestId&) = default;
};

namespace detail {
struct InboundSlot;
}

// Where the answer to one inbound request goes. Move-only; answered at most
// once through Behaviour::send_response. Dropping it unanswered resets the
// stream and reports InboundFailure with Error::response_omitted.
class ResponseChannel {
 public:
  ResponseChannel() = default;
  explicit ResponseChannel(std::shared_ptr<detail::InboundSlot> slot) : slot_(std::move(slot)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&& other) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();

  // False once answered, dropped, timed out, or the connection is gone.
  bool is_open() const;

 private:
  friend class Behaviour;
  void release();
  std::shared_ptr<detail::InboundSlot> slot_;
};

struct RequestReceived {
  PeerId peer;
  ConnectionId connection;
  RequestId id;
  Bytes request;
  ResponseChannel channel;
};
struct ResponseReceived {
  PeerId peer;
  ConnectionId connection;
  RequestId id;
  Bytes response;
};
struct OutboundFailure {
  PeerId peer;
  std::optional<ConnectionId> connection;  // none when no connection was made
  RequestId id;
  ErrorCode error;
};
struct InboundFailure {
  PeerId peer;
  ConnectionId connection;
  RequestId id;
  ErrorCode error;
};
struct ResponseSent {
  PeerId peer;
  ConnectionId connection;
  RequestId id;
};

using Event = std::variant<RequestReceived, ResponseReceived, OutboundFailure, InboundFailure, ResponseSent>;

}  // namespace netstack::request_response

template <>
struct boost::system::is_error_code_enum<netstack::request_response::Error> : std::true_type {};
