/*
 * Checks the key and id types against fixed vectors and against each other. A secret becomes an
 * IdentityKey, its public half is serialised to an envelope, and the envelope yields a PeerId,
 * directly or through a hash depending on its size. Ids then go through bytes and base58 text and
 * back, and must come out equal. The seed constants tie the tests together: a key made from raw
 * bytes and one taken from OpenSSL must both arrive at the same id and signature.
 */
#include "netstack/core/peer_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "netstack/core/base58.h"
#include "tests/netstack/test_util.h"

namespace netstack {
namespace {

using test::from_hex;
using test::to_hex;

// Seed 01 02 .. 20; the id, envelope and signature were produced by js-libp2p.
constexpr std::string_view kSeedPeerId = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
// Four header bytes, 08 01 for the key type and 12 20 for a 32-byte data field, then the public
// key: 36 bytes in all.
constexpr std::string_view kSeedEnvelope = "0801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
constexpr std::string_view kSeedSigHello =
    "6970dad564d940df9017a22431bc2d52fae0b56ce07b860fbe3819fe7128653ccb4ce6c05aef0141e84b1428cc6289fd6e1d5a0941e2005f4dfe534cdbb1990e";

// The length of 32 is the one from_secret accepts; OpenSSL takes the same bytes as a raw Ed25519
// or X25519 private key.
Bytes seed() {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}

// Ed25519 signing uses no random input, so a key and a message give one signature and it can be
// compared with a constant.
TEST(IdentityKey, matches_other_implementation_for_a_known_seed) {
  auto key = IdentityKey::from_secret(seed());
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->public_key().to_protobuf()), kSeedEnvelope);
  EXPECT_EQ(PeerId::from_public_key(key->public_key()).to_base58(), kSeedPeerId);
  EXPECT_EQ(to_hex(key->sign(as_bytes("hello"))), kSeedSigHello);
}

TEST(IdentityKey, verifies_own_signatures_and_refuses_altered_ones) {
  auto key = IdentityKey::generate();
  Bytes sig = key.sign(as_bytes("message"));
  EXPECT_TRUE(key.public_key().verify(as_bytes("message"), sig));
  EXPECT_FALSE(key.public_key().verify(as_bytes("messagf"), sig));
  // Flipping one bit keeps the length at 64 bytes, so the refusal has to come from the signature
  // check itself.
  sig[10] ^= 1;
  EXPECT_FALSE(key.public_key().verify(as_bytes("message"), sig));
  EXPECT_FALSE(key.public_key().verify(as_bytes("message"), BytesView(sig).first(63)));
}

// A key OpenSSL already holds is shared, not derived again: the same id and
// signatures, and the key stays usable after the caller's reference is gone.
TEST(IdentityKey, shares_an_ed25519_key_openssl_holds_and_refuses_other_kinds) {
  const Bytes s = seed();
  // OpenSSL's raw Ed25519 private key is the 32-byte seed, which is why the constants for
  // from_secret apply here too.
  EVP_PKEY* held = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, s.data(), s.size());
  ASSERT_NE(held, nullptr);
  auto key = IdentityKey::from_openssl_key(held);
  EVP_PKEY_free(held);
  ASSERT_TRUE(key);
  EXPECT_EQ(PeerId::from_public_key(key->public_key()).to_base58(), kSeedPeerId);
  EXPECT_EQ(to_hex(key->sign(as_bytes("hello"))), kSeedSigHello);

  // X25519 private keys are also 32 bytes, so length cannot tell the two apart; the key's type has
  // to be looked at. The caller still owns its reference after the refusal and frees it.
  EVP_PKEY* x25519 = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, s.data(), s.size());
  ASSERT_NE(x25519, nullptr);
  EXPECT_EQ(IdentityKey::from_openssl_key(x25519).error(), Error::invalid_key);
  EVP_PKEY_free(x25519);
  EXPECT_EQ(IdentityKey::from_openssl_key(nullptr).error(), Error::invalid_key);
}

// One byte either side of the required 32; a secret is neither padded nor cut.
TEST(IdentityKey, refuses_secret_of_wrong_length) {
  EXPECT_EQ(IdentityKey::from_secret(Bytes(31)).error(), Error::invalid_key);
  EXPECT_EQ(IdentityKey::from_secret(Bytes(33)).error(), Error::invalid_key);
}

TEST(PublicKey, envelope_round_trip_and_bad_envelopes) {
  auto key = PublicKey::from_protobuf(from_hex(kSeedEnvelope));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type(), KeyType::ed25519);
  EXPECT_EQ(to_hex(key->to_protobuf()), kSeedEnvelope);

  // Each input spoils one property. In the 31-byte case the length byte 1f agrees with the 62 hex
  // digits after it, so the envelope parses and only the key size is wrong. "08011220" announces
  // 32 bytes and supplies none, and "0801" ends before the data field.
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"ed25519 key of 31 bytes", "080112" "1f" + std::string(62, 'a')},
      {"unknown key type", "0809122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"},
      {"truncated", "08011220"},
      {"missing data", "0801"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PublicKey::from_protobuf(from_hex(c.hex)));
  }
}

TEST(PeerId, text_round_trip_and_embedded_key) {
  auto id = PeerId::from_base58(kSeedPeerId);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_base58(), kSeedPeerId);
  // An Ed25519 envelope is small enough to sit whole inside the id, so the public key can be
  // recovered from the text alone.
  ASSERT_TRUE(id->public_key());
  EXPECT_EQ(to_hex(id->public_key()->to_protobuf()), kSeedEnvelope);
  EXPECT_TRUE(id->matches(*id->public_key()));
  EXPECT_FALSE(id->matches(IdentityKey::generate().public_key()));
}

TEST(PeerId, sha256_form_for_large_keys) {
  // A 200-byte RSA-like key: the id is the SHA-256 multihash, no key inside.
  Bytes env = from_hex("080012c801");
  // The length c8 01 is a varint: 0x48 + (1 << 7) = 200. The resize keeps the five header bytes
  // and appends that many bytes of value 7, giving a 205-byte envelope.
  env.resize(env.size() + 200, 7);
  auto key = PublicKey::from_protobuf(env);
  ASSERT_TRUE(key);
  auto id = PeerId::from_public_key(*key);
  // Hash code, digest length and 32 digest bytes: 1 + 1 + 32 = 34.
  EXPECT_EQ(id.bytes().size(), 34u);
  EXPECT_EQ(id.bytes()[0], kMultihashSha256);
  EXPECT_FALSE(id.public_key());
  // The two leading multihash bytes are fixed, and so is the total length, which makes every
  // SHA-256 id start with these letters.
  EXPECT_EQ(id.to_base58().substr(0, 2), "Qm");
  EXPECT_EQ(*PeerId::from_base58(id.to_base58()), id);
}

TEST(PeerId, ids_up_to_the_largest_inline_key_copy_compare_and_order_by_their_bytes) {
  // Key envelopes around the largest that the id carries inline.
  struct Case {
    std::size_t envelope_size;
    std::size_t id_size;
  };
  std::vector<PeerId> ids;
  // An inline id adds two bytes to the envelope, so 42 gives 44. At 43 the hash takes over and the
  // id shrinks to 34, so a longer key can have a shorter id.
  for (const Case& c : {Case{36, 38}, Case{41, 43}, Case{42, 44}, Case{43, 34}}) {
    SCOPED_TRACE(c.envelope_size);
    Bytes env = from_hex("080012");
    // The header is four bytes, 08 00 12 and this length. The largest value here is 43 - 4 = 39,
    // below 128, so the varint fits in one byte.
    env.push_back(static_cast<std::uint8_t>(c.envelope_size - 4));
    env.resize(c.envelope_size, static_cast<std::uint8_t>(c.envelope_size));
    auto key = PublicKey::from_protobuf(env);
    ASSERT_TRUE(key);
    const PeerId id = PeerId::from_public_key(*key);
    EXPECT_EQ(id.bytes().size(), c.id_size);
    const PeerId copy = id;
    EXPECT_EQ(copy, id);
    EXPECT_EQ(std::hash<PeerId>{}(copy), std::hash<PeerId>{}(id));
    EXPECT_EQ(PeerId::from_bytes(id.bytes()).value(), id);
    EXPECT_EQ(PeerId::from_base58(id.to_base58()).value(), id);
    EXPECT_EQ(id.public_key().has_value(), c.id_size != 34);
    if (id.public_key()) {
      EXPECT_EQ(id.public_key()->to_protobuf(), env);
    }
    ids.push_back(id);
  }
  ids.push_back(PeerId::random());
  ids.push_back(PeerId::from_base58(kSeedPeerId).value());
  // Each id is also paired with itself, where less-than must be false and equality true. The list
  // mixes lengths and both forms, so an ordering that looked at size first would disagree with the
  // byte order.
  for (const PeerId& a : ids) {
    for (const PeerId& b : ids) {
      const bool bytes_less = std::ranges::lexicographical_compare(a.bytes(), b.bytes());
      EXPECT_EQ(a < b, bytes_less) << a.to_base58() << " against " << b.to_base58();
      EXPECT_EQ(a == b, std::ranges::equal(a.bytes(), b.bytes()));
    }
  }
}

TEST(PeerId, refuses_malformed_ids) {
  const char* cases[] = {
      "",
      "0OIl",                                                  // outside the alphabet
      "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9Cq",    // truncated
      "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYfX",  // one character too many
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",          // sha-256 digest too short
  };
  // Plain base58 carries no checksum. The truncated text still uses valid letters, so it can be
  // refused only by examining the decoded bytes.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(PeerId::from_base58(c));
  }
}

TEST(Base58, round_trips_leading_zeros) {
  // Base58 treats the input as one big number, which would lose leading zeros, so each is written
  // as a "1". Here 0x0102ff = 66303 has the digits 19, 41, 9, and the text is "11LiA".
  Bytes b = {0, 0, 1, 2, 255};
  EXPECT_EQ(*base58_decode(base58_encode(b)), b);
  EXPECT_EQ(base58_encode(Bytes{}), "");
  EXPECT_EQ(base58_encode(Bytes{0}), "1");
}

}  // namespace
}  // namespace netstack
