#include "netstack/protocols/kad/kad_key.h"

#include <openssl/sha.h>

#include <bit>

namespace netstack::kad {

std::optional<std::size_t> Distance::bucket_index() const {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0) {
      const std::size_t leading = i * 8 + static_cast<std::size_t>(std::countl_zero(bytes[i]));
      return 255 - leading;
    }
  }
  return std::nullopt;
}

Key Key::from_peer(const PeerId& peer) { return from_bytes(peer.bytes()); }

Key Key::from_bytes(BytesView preimage) {
  Key k;
  SHA256(preimage.data(), preimage.size(), k.digest_.data());
  return k;
}

Key Key::from_digest(const std::array<std::uint8_t, 32>& digest) {
  Key k;
  k.digest_ = digest;
  return k;
}

Distance Key::distance(const Key& other) const {
  Distance d;
  for (std::size_t i = 0; i < 32; ++i) d.bytes[i] = digest_[i] ^ other.digest_[i];
  return d;
}

PeerId random_peer_in_bucket(const Key& local, std::size_t bucket) {
  // Keys are hashes, so a peer id for a given bucket can only be found by
  // trying: bucket 255 takes one try on average, each closer bucket twice as
  // many. Far buckets are hit; for close ones the last try is used.
  PeerId candidate = PeerId::random();
  for (int tries = 0; tries < 16; ++tries) {
    if (local.distance(Key::from_peer(candidate)).bucket_index() == bucket) break;
    candidate = PeerId::random();
  }
  return candidate;
}

}  // namespace netstack::kad
