// What the identity exchange checks before it acts on a peer's record. Both
// functions are pure: they take the authenticated peer of the connection
// the record came on and the decoded record, and answer why the record is
// refused (a log line), or nothing when it passes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "src/p2p/network_command.h"
#include "src/records/identity_exchange.h"

namespace ostrel::p2p {

// Bounds on the profile texts a peer's response may make us store.
inline constexpr std::size_t kMaxPeerDisplayNameBytes = 1024;
inline constexpr std::size_t kMaxPeerBioBytes = 16 * 1024;

// A request is answered only when its requester is the connection's peer
// and its signature, by that peer's key, holds over the request text.
std::optional<std::string> identity_request_refusal(const PeerId& peer, const records::IdentityRequest& request);

// A response passes when it claims the connection's peer, carries that
// peer's 32-byte Ed25519 key and a valid signature over the response text,
// and its profile texts are within bounds (an avatar hash, when present, is
// 64 lowercase hex digits).
std::optional<std::string> identity_response_refusal(const PeerId& peer,
                                                     const records::IdentityExchangeResponse& response);

}  // namespace ostrel::p2p
