/*
 * Checks the crypto wrappers against known answers and, for many of them, against altered,
 * truncated or badly encoded input. Test data is written as hex or text, turned into byte vectors,
 * passed to a wrapper, and often turned back into hex so that a mismatch is readable. Fallible
 * calls return a result that converts to bool: refusals are checked through that, and value() is
 * taken where success is expected. The tests share nothing but constant Ed25519 data and a small
 * span helper, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "src/crypto/aes_gcm.h"
#include "src/crypto/argon2id.h"
#include "src/crypto/base58.h"
#include "src/crypto/base64.h"
#include "src/crypto/ed25519.h"
#include "src/crypto/hkdf.h"
#include "src/crypto/sha256.h"
#include "src/crypto/x25519.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::crypto {
namespace {

using testing::bytes;
using testing::hex;
using testing::hex_of;

// The span is a view into v with no length check: v must hold at least N bytes and outlive every
// use of the span.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t, N>(v.data(), N);
}

// RFC 8032, section 7.1, test 2 (one-byte message 0x72).
const auto kSeed = hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const auto kPublic = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
// The first 32 bytes are R, the last 32 are S as a little-endian number; the tests below alter
// each half separately.
const auto kSignature = hex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

TEST(Ed25519, signs_the_rfc_vector_deterministically) {
  auto key = Ed25519SigningKey::from_seed(fixed<32>(kSeed)).value();
  EXPECT_EQ(hex_of(key.public_key()), hex_of(kPublic));
  const std::vector<std::uint8_t> msg{0x72};
  EXPECT_EQ(hex_of(key.sign(msg)), hex_of(kSignature));
  // Ed25519 uses no randomness, so a copy of the key must give the same bytes for the same
  // message.
  EXPECT_EQ(key.sign(msg), Ed25519SigningKey(key).sign(msg));
  EXPECT_EQ(hex_of(key.seed().span()), hex_of(kSeed));
}

TEST(Ed25519, verifies_only_the_exact_message_key_and_canonical_signature) {
  auto vk = Ed25519VerifyingKey::from_bytes(kPublic).value();
  const std::vector<std::uint8_t> msg{0x72};
  auto sig = kSignature;
  EXPECT_TRUE(vk.verify(msg, fixed<64>(sig)));
  EXPECT_FALSE(vk.verify(std::vector<std::uint8_t>{0x73}, fixed<64>(sig)));
  // Changes R only, 0x92 to 0x93; sig is a copy, so the shared constant stays intact for the next
  // step.
  sig[0] ^= 1;
  EXPECT_FALSE(vk.verify(msg, fixed<64>(sig)));
  // S replaced by S + L: the same point equation holds, but S is not canonical.
  auto high = kSignature;
  // The group order L, lowest byte first like S, so the two can be added index by index.
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Schoolbook addition with carry: byte 0 gives 0x08 + 0xed = 0xf5 with no carry, byte 1 gives
  // 0x5a + 0xd3 = 0x12d, so 0x2d is stored and 1 carried. S + L stays below 2^254, so nothing is
  // lost after the last byte.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = high[32 + i] + order[i] + carry;
    high[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(vk.verify(msg, fixed<64>(high)));
}

TEST(Ed25519, verifying_key_refuses_bad_lengths_and_non_points) {
  EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(std::vector<std::uint8_t>(31, 1)));
  EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(std::vector<std::uint8_t>(33, 1)));
  // y = 2 gives x^2 = 3 / (4d + 1), not a square.
  std::vector<std::uint8_t> not_point(32, 0);
  // Byte 0 is the lowest byte of y; the top bit of byte 31, which holds the sign of x, stays
  // clear.
  not_point[0] = 2;
  auto r = Ed25519VerifyingKey::from_bytes(not_point);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot decompress Edwards point");
  // y = 1 is the neutral element: a point (of small order), accepted.
  std::vector<std::uint8_t> identity(32, 0);
  identity[0] = 1;
  EXPECT_TRUE(Ed25519VerifyingKey::from_bytes(identity));
}

TEST(X25519, agrees_with_the_rfc_vector_and_returns_zero_for_low_order_keys) {
  const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob_pub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // The scalar is given unclamped: 0x77 at the start clamps to 0x70 and 0x2a at the end to 0x6a.
  // The expected key is reached only if the function clamps it itself.
  EXPECT_EQ(hex_of(x25519_public_key(fixed<32>(alice))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(x25519(fixed<32>(alice), fixed<32>(bob_pub)).span()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const std::vector<std::uint8_t> zero(32, 0);
  // A low-order peer key is reported by no error, just by 32 zero bytes; a caller that wants to
  // refuse such keys has to look at the result.
  EXPECT_EQ(hex_of(x25519(fixed<32>(alice), fixed<32>(zero)).span()), std::string(64, '0'));
}

TEST(Hkdf, matches_rfc5869_case_1) {
  // The salt comes before the input key material. 42 bytes need two SHA-256 blocks, 32 + 10, so
  // the chaining and the final cut are both exercised.
  const auto okm = hkdf_sha256(hex("000102030405060708090a0b0c"), std::vector<std::uint8_t>(22, 0x0b),
                               hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hex_of(okm.span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hkdf, matches_rfc5869_case_3_with_empty_salt_and_info) {
  const auto okm = hkdf_sha256({}, std::vector<std::uint8_t>(22, 0x0b), {}, 42);
  EXPECT_EQ(hex_of(okm.span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(AesGcm, seals_opens_and_refuses_altered_or_short_input) {
  const std::vector<std::uint8_t> key(32, 7);
  const AesGcmNonce nonce{1, 2, 3};
  const auto sealed = aes256gcm_encrypt(fixed<32>(key), nonce, bytes("hello")).value();
  ASSERT_EQ(sealed.size(), 5u + kAesGcmTagSize);
  EXPECT_EQ(aes256gcm_decrypt(fixed<32>(key), nonce, sealed).value().size(), 5u);
  // One index hits the ciphertext and the other the tag, so damage to either has to be refused.
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_FALSE(aes256gcm_decrypt(fixed<32>(key), nonce, bad));
  }
  // 15 bytes cannot hold even the 16-byte tag that an empty message produces.
  EXPECT_FALSE(aes256gcm_decrypt(fixed<32>(key), nonce, std::vector<std::uint8_t>(15, 0)));
  const auto empty = aes256gcm_encrypt(fixed<32>(key), nonce, {}).value();
  EXPECT_EQ(empty.size(), kAesGcmTagSize);
  EXPECT_TRUE(aes256gcm_decrypt(fixed<32>(key), nonce, empty).value().empty());
}

TEST(Sha256, digests_abc) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each leading zero byte becomes one '1', the zero digit; {0, 0, 1} is two of those plus '2', the
// digit for one.
TEST(Base58, encodes_and_decodes_with_leading_zeros) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {{0, 0, 1}, "112"},
      {{0}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base58btc_encode(c.in), c.out);
    EXPECT_EQ(base58btc_decode(c.out).value(), c.in);
  }
  // These four characters are left out of the alphabet because they look alike.
  EXPECT_FALSE(base58btc_decode("0OIl"));
}

// The bytes fb ff split into 62, 63 and 60, giving '+', '/' and '8', so the last case reaches the
// two symbols that the URL alphabet replaces.
TEST(Base64, standard_alphabet_with_and_without_padding) {
  struct Case {
    const char* in;
    const char* padded;
    const char* unpadded;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "+/8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(base64_encode(bytes(c.in)), c.padded);
    EXPECT_EQ(base64_encode_unpadded(bytes(c.in)), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded).value(), bytes(c.in));
    EXPECT_EQ(base64_decode_unpadded(c.unpadded).value(), bytes(c.in));
  }
  EXPECT_FALSE(base64_decode_unpadded("Zg=="));  // padding
  // 'Z' is 011001 and 'h' is 100001: eight bits make the byte 'f' and the last four are 0001, not
  // zero. Accepting it would give 'f' a second spelling.
  EXPECT_FALSE(base64_decode_unpadded("Zh"));    // unused bits set
  EXPECT_FALSE(base64_decode_unpadded("Zm9vY"));  // 4n+1 characters
  EXPECT_FALSE(base64_decode_unpadded("Zm.v"));
  EXPECT_FALSE(base64_decode("Zg"));
}

TEST(PhcSalt, accepts_4_to_64_characters_of_its_alphabet) {
  EXPECT_TRUE(check_phc_salt("abcd"));
  EXPECT_TRUE(check_phc_salt("a.b-+/Z9"));
  EXPECT_TRUE(check_phc_salt(std::string(64, 'a')));
  EXPECT_FALSE(check_phc_salt("abc"));
  EXPECT_FALSE(check_phc_salt(std::string(65, 'a')));
  // Four characters are long enough, so the refusal comes from '*' alone.
  EXPECT_FALSE(check_phc_salt("abc*"));
}

TEST(Argon2id, refuses_short_salts_with_the_library_text) {
  // Five bytes fall below the Argon2 minimum of 8, though that length passes the PHC check;
  // "saltsalt" below sits exactly on the limit.
  auto r = argon2id(bytes("pw"), bytes("short"), Argon2Params{8, 1, 1, 32});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Salt is too short");
  EXPECT_EQ(argon2id(bytes("pw"), bytes("saltsalt"), Argon2Params{8, 1, 1, 32}).value().size(), 32u);
}

}  // namespace
}  // namespace ostrel::crypto
