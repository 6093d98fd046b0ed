// The wire steps of the client, one coroutine each, over a negotiated hop
// or stop stream. They bound every read (kMaxMessageSize) but set no
// deadline: callers wrap them in with_timeout(kRequestTimeout, ...).
#pragma once

#include "netstack/core/stream.h"
#include "netstack/protocols/relay/relay_message.h"

namespace netstack::relay {

struct ReservationGrant {
  Reservation reservation;
  std::optional<Limit> limit;
};

// RESERVE, then the relay's STATUS. A refusal is its error
// (error_for_status); a reply that is not a STATUS is
// Error::unexpected_message.
awaitable<Result<ReservationGrant>> request_reservation(Stream& hop);

// CONNECT to `destination`, then the relay's STATUS. On success the stream
// carries the circuit from the next byte on; the relay's limit is returned.
awaitable<Result<std::optional<Limit>>> request_circuit(Stream& hop, const PeerId& destination);

// What a relay asks on a stop stream.
struct StopRequest {
  PeerId source;
  std::optional<Limit> limit;
};

// Reads the relay's CONNECT. A message that does not decode, or one of
// another type, is answered with MALFORMED_MESSAGE / UNEXPECTED_MESSAGE
// before the error is returned.
awaitable<Result<StopRequest>> read_stop_request(Stream& stop);
// Answers a CONNECT: Status::ok hands the stream over to the circuit.
awaitable<Result<void>> answer_stop_request(Stream& stop, Status status);

}  // namespace netstack::relay
