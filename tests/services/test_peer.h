// A made-up remote peer for tests: fresh Ed25519 and X25519 keys and the
// peer id of the Ed25519 key, as a contact row would hold them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/crypto/ed25519.h"
#include "src/crypto/x25519.h"
#include "src/services/crypto_service.h"

namespace ostrel::services::test {

struct TestPeer {
  crypto::Ed25519SigningKey signing_key = crypto::Ed25519SigningKey::generate();
  std::vector<std::uint8_t> public_key{signing_key.public_key().begin(), signing_key.public_key().end()};
  std::vector<std::uint8_t> x25519_public = [] {
    auto secret = crypto::x25519_generate_secret();
    auto pub = crypto::x25519_public_key(std::span<const std::uint8_t, 32>(secret.data(), 32));
    return std::vector<std::uint8_t>(pub.begin(), pub.end());
  }();
  std::string peer_id = peer_id_text(signing_key.public_key());
};

}  // namespace ostrel::services::test
