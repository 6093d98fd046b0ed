// The one scheme every signed record goes through: the signable layout is
// written as canonical CBOR (signable_records.h) and those exact bytes are
// signed with Ed25519. A verifier rebuilds the signable from the fields it
// received, encodes it itself and checks the signature.
//
//   auto sig = sign_record(keys.signing_key, PostSignable{...});      // 64 bytes
//   auto ok  = verify_record(author_key, rebuilt_signable, sig);       // true/false
//
// A signature that does not hold is false, never an error; only a signature
// that is not 64 bytes long is an error (Crypto "Invalid signature format:
// signature error"). Nothing here keeps state or logs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/app/app_error.h"
#include "src/codec/cbor_writer.h"
#include "src/crypto/ed25519.h"
#include "src/records/signable_records.h"

namespace ostrel::records {

template <class T>
concept Signable = requires(codec::CborWriter& w, const T& t) { write_signable(w, t); };

// The canonical bytes of a signable record (also stored as an event's payload).
template <Signable T>
Result<std::vector<std::uint8_t>> encode_signable(const T& record) {
  std::vector<std::uint8_t> out;
  codec::CborWriter w(out);
  write_signable(w, record);
  return out;
}

// Signs raw bytes; also used for the colon-joined texts some records sign.
std::vector<std::uint8_t> sign_bytes(const crypto::Ed25519SigningKey& key, std::span<const std::uint8_t> bytes);
// True when `signature` holds over `bytes`; Crypto "Invalid signature format:
// signature error" when it is not 64 bytes long.
Result<bool> verify_bytes(const crypto::Ed25519VerifyingKey& key, std::span<const std::uint8_t> bytes,
                          std::span<const std::uint8_t> signature);

// The 64-byte signature over the record's canonical bytes.
template <Signable T>
Result<std::vector<std::uint8_t>> sign_record(const crypto::Ed25519SigningKey& key, const T& record) {
  auto bytes = encode_signable(record);
  if (!bytes) return bytes.error();
  return sign_bytes(key, *bytes);
}

template <Signable T>
Result<bool> verify_record(const crypto::Ed25519VerifyingKey& key, const T& record,
                           std::span<const std::uint8_t> signature) {
  auto bytes = encode_signable(record);
  if (!bytes) return bytes.error();
  return verify_bytes(key, *bytes, signature);
}

}  // namespace ostrel::records
