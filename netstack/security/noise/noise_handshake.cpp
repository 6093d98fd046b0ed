/*
 * Runs the three-message key exchange and ties each side's static key to a signed identity. The
 * count of handled messages, together with the role, decides whether a write or a read is allowed.
 * For each step the two methods mirror each other, feeding SymmetricState the same values in the
 * same order so that both ends derive the same keys. Identity checks stay outside the state
 * machine: the caller passes the returned payload and remote_static() to verify_identity_payload.
 */
#include "netstack/security/noise/noise_handshake.h"

#include <cstring>

#include "netstack/security/noise/noise_payload.pb.h"

namespace netstack::noise {
namespace {

// The 24-byte prefix and the 32-byte key make 56 bytes. The prefix keeps a signature made for
// another purpose from passing here.
Bytes signed_message(const Key& static_key) {
  Bytes msg(kSignaturePrefix.size() + static_key.size());
  std::memcpy(msg.data(), kSignaturePrefix.data(), kSignaturePrefix.size());
  std::memcpy(msg.data() + kSignaturePrefix.size(), static_key.data(), static_key.size());
  return msg;
}

// Callers must ensure that at least 32 bytes are present.
Key take_key(BytesView in) {
  Key k{};
  std::memcpy(k.data(), in.data(), k.size());
  return k;
}

}  // namespace

Handshake::Handshake(bool initiator, X25519Key static_key) : initiator_(initiator), s_(std::move(static_key)) {}

Result<void> Handshake::mix_dh(const X25519Key& local, const Key& remote) {
  auto shared = local.dh(remote);
  if (!shared) return shared.error();
  sym_.mix_key(*shared);
  return {};
}

Result<Bytes> Handshake::write_message(BytesView payload) {
  if (finished() || !my_turn()) return Error::handshake_state;
  Bytes out;
  switch (step_) {
    // No key is set yet, so a payload in this message travels unencrypted.
    case 0:  // -> e
      e_ = X25519Key::generate();
      out.assign(e_->public_key().begin(), e_->public_key().end());
      sym_.mix_hash(e_->public_key());
      break;
    case 1: {  // <- e, ee, s, es
      e_ = X25519Key::generate();
      out.assign(e_->public_key().begin(), e_->public_key().end());
      sym_.mix_hash(e_->public_key());
      // This first secret sets a cipher key, which is why the static key that follows is already
      // encrypted.
      if (auto r = mix_dh(*e_, *re_); !r) return r.error();
      if (auto r = sym_.encrypt_and_hash(s_.public_key(), out); !r) return r.error();
      if (auto r = mix_dh(s_, *re_); !r) return r.error();
      break;
    }
    case 2: {  // -> s, se
      // Still under the key from message 2, whose payload used counter 0, so this field uses
      // counter 1.
      if (auto r = sym_.encrypt_and_hash(s_.public_key(), out); !r) return r.error();
      if (auto r = mix_dh(s_, *re_); !r) return r.error();
      break;
    }
  }
  if (auto r = sym_.encrypt_and_hash(payload, out); !r) return r.error();
  // Advances only on success. A failed call may already have changed the hash and keys, so the
  // handshake cannot be resumed after it.
  ++step_;
  return out;
}

Result<Bytes> Handshake::read_message(BytesView in) {
  if (finished() || my_turn()) return Error::handshake_state;
  switch (step_) {
    case 0:  // -> e
      if (in.size() < kKeySize) return Error::malformed_message;
      re_ = take_key(in);
      sym_.mix_hash(in.first(kKeySize));
      in = in.subspan(kKeySize);
      break;
    case 1: {  // <- e, ee, s, es
      // At least 32 + 32 + 16 + 16 = 96 bytes: ephemeral key, static key with its tag, and the tag
      // of an empty payload.
      if (in.size() < kKeySize + kKeySize + kTagSize + kTagSize) return Error::malformed_message;
      re_ = take_key(in);
      sym_.mix_hash(in.first(kKeySize));
      in = in.subspan(kKeySize);
      if (auto r = mix_dh(*e_, *re_); !r) return r.error();
      auto s = sym_.decrypt_and_hash(in.first(kKeySize + kTagSize));
      if (!s) return s.error();
      rs_ = take_key(*s);
      in = in.subspan(kKeySize + kTagSize);
      // The writer combined its static key with our ephemeral one; the opposite halves give the
      // same secret.
      if (auto r = mix_dh(*e_, *rs_); !r) return r.error();
      break;
    }
    case 2: {  // -> s, se
      if (in.size() < kKeySize + kTagSize + kTagSize) return Error::malformed_message;
      auto s = sym_.decrypt_and_hash(in.first(kKeySize + kTagSize));
      if (!s) return s.error();
      rs_ = take_key(*s);
      in = in.subspan(kKeySize + kTagSize);
      if (auto r = mix_dh(*e_, *rs_); !r) return r.error();
      break;
    }
  }
  auto payload = sym_.decrypt_and_hash(in);
  if (!payload) return payload.error();
  ++step_;
  return payload;
}

std::pair<CipherState, CipherState> Handshake::split() {
  auto [c1, c2] = sym_.split();
  // The first cipher is for initiator to responder, so the responder swaps them to keep "send"
  // first.
  if (initiator_) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

Bytes make_identity_payload(const IdentityKey& identity, const Key& static_key) {
  pb::NoiseHandshakePayload msg;
  const Bytes key = identity.public_key().to_protobuf();
  const Bytes sig = identity.sign(signed_message(static_key));
  msg.set_identity_key(key.data(), key.size());
  msg.set_identity_sig(sig.data(), sig.size());
  Bytes out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Result<PublicKey> verify_identity_payload(BytesView payload, const Key& remote_static) {
  pb::NoiseHandshakePayload msg;
  // Partial parsing tolerates absent required fields, so presence is tested explicitly.
  if (!msg.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size())) || !msg.has_identity_key() ||
      !msg.has_identity_sig()) {
    return Error::bad_payload;
  }
  auto key = PublicKey::from_protobuf(as_bytes(msg.identity_key()));
  if (!key) return Error::bad_payload;
  // The key comes from the payload itself, so this proves only that its owner signed the static
  // key; comparing it with an expected peer is the caller's job.
  if (!key->verify(signed_message(remote_static), as_bytes(msg.identity_sig()))) return Error::bad_signature;
  return std::move(*key);
}

}  // namespace netstack::noise
