// A libp2p peer id: the multihash of the peer's public-key envelope. Keys of
// at most 42 bytes (Ed25519) use the identity multihash, so the key can be
// read back from the id; larger keys use SHA-256. Text form is base58btc of
// the multihash ("12D3KooW..." for Ed25519). The id is held inline: copying
// one allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "netstack/core/bytes.h"
#include "netstack/core/error.h"
#include "netstack/core/identity_key.h"

namespace netstack {

inline constexpr std::size_t kMaxInlineKeySize = 42;
inline constexpr std::uint8_t kMultihashIdentity = 0x00;
inline constexpr std::uint8_t kMultihashSha256 = 0x12;

class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // Multihash bytes: identity (with a decodable key inside) or SHA-256.
  static Result<PeerId> from_bytes(BytesView multihash);
  static Result<PeerId> from_base58(std::string_view text);
  // A random id (SHA-256 form); for tests and placeholders.
  static PeerId random();

  BytesView bytes() const { return {data_.data(), size_}; }
  std::string to_base58() const;
  // The key embedded in an identity-multihash id.
  std::optional<PublicKey> public_key() const;
  bool matches(const PublicKey& key) const { return from_public_key(key) == *this; }

  friend bool operator==(const PeerId& a, const PeerId& b) { return std::ranges::equal(a.bytes(), b.bytes()); }
  // Orders by the multihash bytes (not by the text).
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
    const BytesView x = a.bytes(), y = b.bytes();
    return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  // The longest multihash an id can be: the identity form of the largest
  // inline key (one byte each for the code and the length, both minimal
  // varints). SHA-256 ids take 34.
  static constexpr std::size_t kCapacity = 2 + kMaxInlineKeySize;

  // `b` is a checked multihash of at most kCapacity bytes.
  explicit PeerId(BytesView b) : size_(static_cast<std::uint8_t>(b.size())) {
    std::copy(b.begin(), b.end(), data_.begin());
  }
  std::array<std::uint8_t, kCapacity> data_{};
  std::uint8_t size_ = 0;
};

}  // namespace netstack

template <>
struct std::hash<netstack::PeerId> {
  std::size_t operator()(const netstack::PeerId& p) const noexcept {
    // The tail of a multihash is uniformly distributed (hash or key bytes).
    std::size_t h = 0;
    const auto& b = p.bytes();
    for (std::size_t i = b.size() > 8 ? b.size() - 8 : 0; i < b.size(); ++i) h = (h << 8) | b[i];
    return h;
  }
};
