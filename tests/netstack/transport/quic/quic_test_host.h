// An Ed25519 host key for the QUIC tests, made with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

#include "netstack/transport/quic/quic_tls_certificate.h"

namespace netstack::quic::testing {

// Owns the OpenSSL key from construction to destruction. Copying is deleted because two copies
// would free the same key twice.
struct TestHost {
  EVP_PKEY* pkey = nullptr;
  std::vector<std::uint8_t> raw_public;

  TestHost() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // pkey has to be null at this point, which tells OpenSSL to allocate a new key.
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    raw_public.resize(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(pkey, raw_public.data(), &n);
  }
  ~TestHost() { EVP_PKEY_free(pkey); }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  std::vector<std::uint8_t> protobuf(std::uint8_t type = 1) const {
    // Protobuf by hand: 0x08 is field 1 as a varint, the key type, and 0x12 is field 2 as bytes,
    // here 32 long. The result is 4 + 32 = 36 bytes. Another type changes only the label, not the
    // key.
    std::vector<std::uint8_t> out{0x08, type, 0x12, 32};
    out.insert(out.end(), raw_public.begin(), raw_public.end());
    return out;
  }
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> msg) const {
    std::vector<std::uint8_t> sig(64);
    std::size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and it must sign the whole message
    // in one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  HostKey host_key() const {
    // The signer captures this, so the TestHost must outlive the HostKey it returns.
    return HostKey{protobuf(), [this](std::span<const std::uint8_t> m) { return sign(m); }};
  }
};

}  // namespace netstack::quic::testing
