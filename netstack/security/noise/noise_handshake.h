// The XX handshake as a pure state machine (no I/O): feed it the remote's
// message bodies, take the bodies to send. The identity payload helpers
// build and check the libp2p payload.
//
//   initiator: write_message(empty) -> read_message(msg2) -> write_message(payload)
//   responder: read_message(msg1) -> write_message(payload) -> read_message(msg3)
#pragma once

#include <optional>
#include <utility>

#include "netstack/core/bytes.h"
#include "netstack/core/error.h"
#include "netstack/core/identity_key.h"
#include "netstack/security/noise/noise_crypto.h"

namespace netstack::noise {

class Handshake {
 public:
  Handshake(bool initiator, X25519Key static_key);

  // The next message body to send, with `payload` inside.
  Result<Bytes> write_message(BytesView payload);
  // Processes a received body and returns the payload it carried.
  Result<Bytes> read_message(BytesView message);

  bool finished() const { return step_ == 3; }
  // The remote static key, known after message 2 (initiator) or 3 (responder).
  const std::optional<Key>& remote_static() const { return rs_; }
  const X25519Key& local_static() const { return s_; }
  // After finished(): (cipher to send with, cipher to receive with).
  std::pair<CipherState, CipherState> split();

 private:
  bool my_turn() const { return initiator_ == (step_ % 2 == 0); }
  Result<void> mix_dh(const X25519Key& local, const Key& remote);

  bool initiator_;
  int step_ = 0;  // messages processed so far
  SymmetricState sym_;
  X25519Key s_;
  std::optional<X25519Key> e_;
  std::optional<Key> rs_;
  std::optional<Key> re_;
};

// The payload proving that `identity` owns `static_key`.
Bytes make_identity_payload(const IdentityKey& identity, const Key& static_key);
// Decodes a remote payload and checks its signature over the remote static
// key; returns the remote identity key.
Result<PublicKey> verify_identity_payload(BytesView payload, const Key& remote_static);

}  // namespace netstack::noise
