// The wire steps of one exchange on a negotiated stream. No deadlines here:
// the behaviour puts one deadline on the whole exchange.
#pragma once

#include "netstack/core/stream.h"
#include "netstack/protocols/request_response/request_response.h"

namespace netstack::request_response {

// Requester: writes the request, closes the writing side, reads the answer
// to the end. Error::message_too_large past `max_response`,
// Error::unsupported_protocol when the peer refused the protocol.
awaitable<Result<Bytes>> exchange(Stream& stream, BytesView request, std::size_t max_response);

// Responder: reads the request to the end (Error::message_too_large past
// `max_request`), taking its bytes from `hold` as they arrive
// (Error::budget_exhausted when the budget has none left).
awaitable<Result<Bytes>> read_request(Stream& stream, std::size_t max_request, BudgetHold& hold);

// Responder: writes the answer and closes the stream.
awaitable<Result<void>> write_response(Stream& stream, BytesView response);

// Our error for the codes lower layers report (timeouts, closed
// connections, refused protocols, limits); others pass through unchanged.
ErrorCode normalize(ErrorCode ec);

}  // namespace netstack::request_response
