// Securing a stream with Noise: the handshake over 2-byte length-prefixed
// messages, then a Stream of encrypted frames.
//
//   auto s = co_await secure_outbound(std::move(raw), identity, expected_peer);
//   // s->stream speaks plaintext; s->remote_peer is authenticated.
#pragma once

#include <optional>

#include "netstack/core/identity_key.h"
#include "netstack/core/peer_id.h"
#include "netstack/core/stream.h"

namespace netstack::noise {

struct SecureStream {
  StreamPtr stream;  // the encrypted session, owning the raw stream
  PublicKey remote_key;
  PeerId remote_peer;
};

// Initiator side. With `expected` set, a remote of another peer id fails
// with netstack::Error::peer_id_mismatch. No deadline of its own: the caller
// wraps the whole upgrade in one.
awaitable<Result<SecureStream>> secure_outbound(StreamPtr raw, const IdentityKey& identity,
                                                std::optional<PeerId> expected);
// Responder side.
awaitable<Result<SecureStream>> secure_inbound(StreamPtr raw, const IdentityKey& identity);

}  // namespace netstack::noise
