/*
 * Builds peer ids from a public key, from multihash bytes, from base58 text or at random, and
 * reads an embedded key back out. Bytes and text both pass through from_bytes, which checks the
 * multihash before the private constructor copies it into its fixed array; the constructor itself
 * checks nothing. from_public_key and random skip those checks because they write the code and
 * length themselves.
 */
#include "netstack/core/peer_id.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "netstack/core/base58.h"
#include "netstack/core/varint.h"

namespace netstack {
namespace {

Bytes sha256(BytesView in) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Multihash ids are short; anything longer is not a peer id.
constexpr std::size_t kMaxPeerIdSize = 128;

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  const Bytes env = key.to_protobuf();
  Bytes out;
  if (env.size() <= kMaxInlineKeySize) {
    out.push_back(kMultihashIdentity);
    append_varint(out, env.size());
    out.insert(out.end(), env.begin(), env.end());
  } else {
    out.push_back(kMultihashSha256);
    out.push_back(32);
    const Bytes digest = sha256(env);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  return PeerId(std::move(out));
}

Result<PeerId> PeerId::from_bytes(BytesView mh) {
  if (mh.size() > kMaxPeerIdSize) return Error::malformed;
  VarintRead code, len;
  if (read_varint(mh, code) != VarintStatus::ok) return Error::malformed;
  if (read_varint(mh.subspan(code.size), len) != VarintStatus::ok) return Error::malformed;
  const std::size_t header = code.size + len.size;
  // Both varints were read out of mh, so header is at most mh.size() and the subtraction cannot
  // wrap. A digest cut short or followed by extra bytes fails here.
  if (mh.size() - header != len.value) return Error::malformed;
  const BytesView digest = mh.subspan(header);
  if (code.value == kMultihashIdentity) {
    // Keeps the id within the inline array: two header bytes plus 42 make 44. The earlier 128-byte
    // limit alone would let a copy overrun it.
    if (digest.size() > kMaxInlineKeySize) return Error::malformed;
    auto key = PublicKey::from_protobuf(digest);
    if (!key) return Error::malformed;
  } else if (code.value == kMultihashSha256) {
    if (digest.size() != 32) return Error::malformed;
  } else {
    return Error::malformed;
  }
  return PeerId(mh);
}

Result<PeerId> PeerId::from_base58(std::string_view text) {
  auto bytes = base58_decode(text, 2 * kMaxPeerIdSize);
  if (!bytes) return Error::malformed;
  return from_bytes(*bytes);
}

PeerId PeerId::random() {
  Bytes out{kMultihashSha256, 32};
  out.resize(34);
  RAND_bytes(out.data() + 2, 32);
  return PeerId(std::move(out));
}

std::string PeerId::to_base58() const { return base58_encode(bytes()); }

std::optional<PublicKey> PeerId::public_key() const {
  if (size_ == 0 || data_[0] != kMultihashIdentity) return std::nullopt;
  VarintRead len;
  // The identity code is a single byte, so the length varint starts at offset 1.
  const BytesView rest = bytes().subspan(1);
  if (read_varint(rest, len) != VarintStatus::ok) return std::nullopt;
  auto key = PublicKey::from_protobuf(rest.subspan(len.size));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace netstack
