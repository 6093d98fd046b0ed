// The Noise primitives over OpenSSL EVP: X25519 keys, the ChaChaPoly cipher
// state with its 64-bit nonce, and the symmetric state (chaining key and
// handshake hash, HKDF over HMAC-SHA256).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "netstack/core/bytes.h"
#include "netstack/core/error.h"
#include "netstack/security/noise/noise.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace netstack::noise {

using Key = std::array<std::uint8_t, kKeySize>;

class X25519Key {
 public:
  static X25519Key generate();
  const Key& public_key() const { return public_; }
  // The shared secret with `remote` (32 bytes); Error::invalid_key for a
  // low-order point (all-zero result).
  Result<Key> dh(const Key& remote) const;

 private:
  X25519Key(std::shared_ptr<EVP_PKEY> key, const Key& pub) : key_(std::move(key)), public_(pub) {}
  std::shared_ptr<EVP_PKEY> key_;
  Key public_{};
};

class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;

  void initialize_key(const Key& key);
  bool has_key() const { return has_key_; }
  // Writes plain.size() + kTagSize bytes to `out` (which may equal plain).
  Result<void> encrypt(BytesView ad, BytesView plain, std::uint8_t* out);
  // Writes cipher.size() - kTagSize bytes to `out`.
  Result<void> decrypt(BytesView ad, BytesView cipher, std::uint8_t* out);

 private:
  void make_nonce(std::uint8_t out[12]) const;
  Key key_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  SymmetricState();  // with kProtocolName and an empty prologue
  void mix_hash(BytesView data);
  void mix_key(const Key& ikm);
  // Appends the (encrypted once a key is set) bytes to `out` and hashes them.
  Result<void> encrypt_and_hash(BytesView plain, Bytes& out);
  Result<Bytes> decrypt_and_hash(BytesView cipher);
  // The two transport ciphers: (initiator -> responder, responder -> initiator).
  std::pair<CipherState, CipherState> split();
  const Key& handshake_hash() const { return h_; }

 private:
  Key ck_{};
  Key h_{};
  CipherState cipher_;
};

}  // namespace netstack::noise
