// Request-response over a codec: the caller's request and response values
// in, bytes on the wire. A request that does not decode is refused (the
// stream is reset; InboundFailure with Error::malformed); a response that
// does not decode ends its request with OutboundFailure, Error::malformed.
//
// A codec is a type with:
//   using Request = ...;  using Response = ...;
//   static Bytes encode_request(const Request&);
//   static Result<Request> decode_request(BytesView);
//   static Bytes encode_response(const Response&);
//   static Result<Response> decode_response(BytesView);
#pragma once

#include <concepts>

#include "netstack/protocols/request_response/request_response_behaviour.h"

namespace netstack::request_response {

template <class C>
concept Codec = requires(const typename C::Request& req, const typename C::Response& resp, BytesView bytes) {
  { C::encode_request(req) } -> std::convertible_to<Bytes>;
  { C::decode_request(bytes) } -> std::same_as<Result<typename C::Request>>;
  { C::encode_response(resp) } -> std::convertible_to<Bytes>;
  { C::decode_response(bytes) } -> std::same_as<Result<typename C::Response>>;
};

template <Codec C>
class TypedBehaviour {
 public:
  using Request = typename C::Request;
  using Response = typename C::Response;

  struct RequestReceived {
    PeerId peer;
    ConnectionId connection;
    RequestId id;
    Request request;
    ResponseChannel channel;
  };
  struct ResponseReceived {
    PeerId peer;
    ConnectionId connection;
    RequestId id;
    Response response;
  };
  using Event = std::variant<RequestReceived, ResponseReceived, OutboundFailure, InboundFailure, ResponseSent>;

  explicit TypedBehaviour(Config config) : inner_(std::move(config)) {}

  // The behaviour to add to the swarm.
  Behaviour& behaviour() { return inner_; }

  RequestId send_request(const PeerId& peer, const Request& request) {
    return inner_.send_request(peer, C::encode_request(request));
  }
  Result<void> send_response(ResponseChannel channel, const Response& response) {
    return inner_.send_response(std::move(channel), C::encode_response(response));
  }

  std::optional<Event> poll() {
    while (auto e = inner_.poll()) {
      if (auto* r = std::get_if<request_response::RequestReceived>(&*e)) {
        auto decoded = C::decode_request(r->request);
        if (!decoded) {
          inner_.refuse(std::move(r->channel), Error::malformed);
          continue;  // its InboundFailure follows
        }
        return Event{RequestReceived{r->peer, r->connection, r->id, std::move(*decoded), std::move(r->channel)}};
      }
      if (auto* r = std::get_if<request_response::ResponseReceived>(&*e)) {
        auto decoded = C::decode_response(r->response);
        if (!decoded) return Event{OutboundFailure{r->peer, r->connection, r->id, Error::malformed}};
        return Event{ResponseReceived{r->peer, r->connection, r->id, std::move(*decoded)}};
      }
      return std::visit([](auto&& v) -> Event {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, request_response::RequestReceived> ||
                      std::is_same_v<T, request_response::ResponseReceived>) {
          std::abort();  // handled above
        } else {
          return Event{std::move(v)};
        }
      }, std::move(*e));
    }
    return std::nullopt;
  }

 private:
  Behaviour inner_;
};

// Bytes as they are.
struct BytesCodec {
  using Request = Bytes;
  using Response = Bytes;
  static Bytes encode_request(const Bytes& b) { return b; }
  static Result<Bytes> decode_request(BytesView b) { return Bytes(b.begin(), b.end()); }
  static Bytes encode_response(const Bytes& b) { return b; }
  static Result<Bytes> decode_response(BytesView b) { return Bytes(b.begin(), b.end()); }
};

}  // namespace netstack::request_response
