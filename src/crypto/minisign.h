// Signatures in the minisign format (Ed25519), checked with OpenSSL.
//
// Public key: an untrusted comment line, then Base64 of "Ed" || key id (8
// bytes) || public key (32). Signature: an untrusted comment line, Base64 of
// the algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512
// hash is) || key id (8) || signature (64), a "trusted comment: " line, and
// Base64 of the global signature (64) over signature || trusted comment.
// Either text may also be given Base64-encoded as a whole, and a key as its
// Base64 line alone.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace ostrel::crypto {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Errors are short texts naming what is wrong.
template <class T>
using MinisignResult = boost::system::result<T, std::string>;

MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature of the file against the key: key ids, the file's
// signature and the global signature over the trusted comment. Files signed
// without prehashing are read whole and are refused above `max_unhashed`.
MinisignResult<void> verify_minisign_file(const std::filesystem::path& file, const MinisignPublicKey& key,
                                          const MinisignSignature& signature,
                                          std::uintmax_t max_unhashed = 64 * 1024 * 1024);

}  // namespace ostrel::crypto
