// Noise XX (25519, ChaChaPoly, SHA-256) as libp2p secures TCP and relayed
// connections: protocol id "/noise", no prologue, each message sent as a
// 2-byte big-endian length and the body; messages 2 and 3 carry the
// identity payload (identity key + its signature over the static key).
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace netstack::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

inline constexpr std::size_t kKeySize = 32;     // X25519 keys, cipher keys, hashes
inline constexpr std::size_t kTagSize = 16;     // Poly1305 tag
inline constexpr std::size_t kMaxFrameSize = 65535;
inline constexpr std::size_t kMaxPlaintextSize = kMaxFrameSize - kTagSize;

enum class Error {
  malformed_message = 1,  // a handshake message of the wrong size or shape
  decrypt_failed,         // authentication tag mismatch
  bad_payload,            // the identity payload does not decode
  bad_signature,          // the identity signature over the static key fails
  invalid_key,            // a remote key that gives no usable shared secret
  nonce_exhausted,
  handshake_state,        // an operation out of handshake order
};
const boost::system::error_category& error_category() noexcept;
inline boost::system::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), error_category()}; }

}  // namespace netstack::noise

template <>
struct boost::system::is_error_code_enum<netstack::noise::Error> : std::true_type {};
