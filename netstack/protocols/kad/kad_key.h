// Kademlia keys: the SHA-256 digest of a peer id's bytes or of a record key,
// and the XOR distance between two keys.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

#include "netstack/core/bytes.h"
#include "netstack/core/peer_id.h"

namespace netstack::kad {

// 256-bit XOR distance, ordered as a big-endian number.
struct Distance {
  std::array<std::uint8_t, 32> bytes{};
  friend auto operator<=>(const Distance&, const Distance&) = default;
  // Index of the routing-table bucket at this distance: 255 - leading zero
  // bits, none for distance zero.
  std::optional<std::size_t> bucket_index() const;
};

class Key {
 public:
  static Key from_peer(const PeerId& peer);
  // Hashes arbitrary bytes (record keys, provider keys, random targets).
  static Key from_bytes(BytesView preimage);
  // A key with exactly these digest bytes (for tests and random targets).
  static Key from_digest(const std::array<std::uint8_t, 32>& digest);

  const std::array<std::uint8_t, 32>& digest() const { return digest_; }
  Distance distance(const Key& other) const;

  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  std::array<std::uint8_t, 32> digest_{};
};

// A random peer id whose key falls in the given bucket of `local`; used to
// refresh a bucket during a bootstrap.
PeerId random_peer_in_bucket(const Key& local, std::size_t bucket);

}  // namespace netstack::kad
