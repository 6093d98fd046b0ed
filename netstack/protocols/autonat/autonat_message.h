// AutoNAT messages as plain values, and their bounded codec. Nothing here
// touches a stream or a clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "netstack/core/bytes.h"
#include "netstack/core/error.h"
#include "netstack/protocols/autonat/autonat.h"

namespace netstack::autonat {

struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  friend bool operator==(const DialRequest&, const DialRequest&) = default;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::ok;
  std::string text;
  std::optional<Multiaddr> address;
  friend bool operator==(const DialResponse&, const DialResponse&) = default;
};

Bytes encode(const DialRequest& request);
Bytes encode(const DialResponse& response);

// Error::bad_request for a DIAL without a decodable peer id (or bytes that
// are no message, or of the wrong type); addresses that do not decode are
// dropped, at most kMaxRequestAddresses are kept.
Result<DialRequest> decode_request(BytesView body);
// Error::malformed_message for bytes that are no DIAL_RESPONSE, a missing or
// unknown status, or an OK without a decodable address. The status text is
// cut to kMaxStatusText.
Result<DialResponse> decode_response(BytesView body);

// The error a non-OK status stands for.
Error error_for_status(ResponseStatus status);

}  // namespace netstack::autonat
