/*
 * Runs the request and reply exchanges of the relay client over a stream the caller owns. The two
 * hop requests write one length-prefixed message, read one back and pass it through the same
 * status check, so they report refusals alike. The stop side works the other way round:
 * read_stop_request takes the relay's CONNECT and answers only when it rejects it, leaving the
 * caller to accept with answer_stop_request.
 */
#include "netstack/protocols/relay/relay_protocol.h"

namespace netstack::relay {
namespace {

// A hop STATUS reply: its error when it refuses, the message when it accepts.
Result<HopMessage> expect_status(Result<Bytes> body) {
  if (!body) {
    // A bad length prefix or an oversized body is the relay's mistake and becomes a relay error;
    // other read failures pass through unchanged.
    if (body.error() == netstack::Error::limit_exceeded || body.error() == netstack::Error::malformed)
      return Error::malformed_message;
    return body.error();
  }
  auto msg = decode_hop(*body);
  if (!msg) return msg.error();
  // The type is checked before the status, so a CONNECT sent as a reply is reported as unexpected,
  // not as malformed for lacking a status.
  if (msg->type != HopType::status) return Error::unexpected_message;
  if (!msg->status) return Error::malformed_message;
  if (auto e = error_for_status(*msg->status)) return *e;
  return msg;
}

}  // namespace

awaitable<Result<ReservationGrant>> request_reservation(Stream& hop) {
  const Bytes request = encode(reserve_request());
  if (auto w = co_await write_length_prefixed(hop, request); !w) co_return w.error();
  auto reply = expect_status(co_await read_length_prefixed(hop, kMaxMessageSize));
  if (!reply) co_return reply.error();
  // An accepted reservation without its details is of no use to us.
  if (!reply->reservation) co_return Error::malformed_message;
  co_return ReservationGrant{std::move(*reply->reservation), reply->limit};
}

awaitable<Result<std::optional<Limit>>> request_circuit(Stream& hop, const PeerId& destination) {
  const Bytes request = encode(connect_request(destination));
  if (auto w = co_await write_length_prefixed(hop, request); !w) co_return w.error();
  auto reply = expect_status(co_await read_length_prefixed(hop, kMaxMessageSize));
  if (!reply) co_return reply.error();
  // An empty limit is still success: the relay accepted and named no limit.
  co_return reply->limit;
}

awaitable<Result<StopRequest>> read_stop_request(Stream& stop) {
  auto body = co_await read_length_prefixed(stop, kMaxMessageSize);
  if (!body) {
    // Only framing errors are worth an answer. After other read failures the error goes straight
    // back and nothing is written.
    if (body.error() != netstack::Error::limit_exceeded && body.error() != netstack::Error::malformed)
      co_return body.error();
    // The result of the write is ignored, since the request is rejected whether or not the relay
    // hears of it.
    co_await answer_stop_request(stop, Status::malformed_message);
    co_return Error::malformed_message;
  }
  auto msg = decode_stop(*body);
  if (!msg || (msg->type == StopType::connect && !msg->peer)) {
    co_await answer_stop_request(stop, Status::malformed_message);
    co_return Error::malformed_message;
  }
  if (msg->type != StopType::connect) {
    co_await answer_stop_request(stop, Status::unexpected_message);
    co_return Error::unexpected_message;
  }
  co_return StopRequest{std::move(msg->peer->id), msg->limit};
}

awaitable<Result<void>> answer_stop_request(Stream& stop, Status status) {
  const Bytes answer = encode(stop_status(status));
  co_return co_await write_length_prefixed(stop, answer);
}

}  // namespace netstack::relay
