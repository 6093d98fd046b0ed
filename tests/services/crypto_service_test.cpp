/*
 * Exercises the crypto service through its public functions, checking it against the lower-level
 * AES-GCM, Argon2id, HKDF and X25519 pieces where an independent result is wanted. The first half
 * covers the passphrase-protected key blob: one length byte, the salt text, a 12-byte nonce, then
 * ciphertext with its tag. The second half follows a message from shared secret to conversation
 * key, to a nonce built from counter and direction, to sealed content. Peer ID derivation comes
 * last. Expected sizes, offsets and error texts are literals, so a change of format or wording
 * shows up here.
 */
#include "src/services/crypto_service.h"

#include <gtest/gtest.h>

#include "src/crypto/aes_gcm.h"
#include "src/crypto/argon2id.h"
#include "src/crypto/hkdf.h"
#include "src/crypto/x25519.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::services {
namespace {

using testing::bytes;
using testing::hex;
using testing::hex_of;

// Gives 32 repeatable bytes stepping by 7 modulo 256. With start 200, index 7 holds 249 and index
// 8 wraps to 0. Because 7 is odd, no value repeats within the array, so misplaced bytes show up in
// comparisons.
std::vector<std::uint8_t> filled(std::uint8_t start) {
  std::vector<std::uint8_t> v(32);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(start + i * 7);
  return v;
}

// Builds a view without checking the size, so the vector must hold at least 32 bytes and outlive
// the span.
std::span<const std::uint8_t, 32> k32(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t, 32>(v.data(), 32);
}
std::span<const std::uint8_t, 32> k32(const crypto::SecretBytes& v) {
  return std::span<const std::uint8_t, 32>(v.data(), 32);
}

// A blob whose plaintext is `json`, sealed as a real blob would be.
std::vector<std::uint8_t> blob_with_plaintext(std::string_view json, std::string_view passphrase) {
  // Build a real blob to learn the key derivation path, then reseal: simplest
  // is to go through the public pieces, so derive with the same salt text.
  const std::array<std::uint8_t, kSaltBytes> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The bytes after the three nines are zero. This nonce must be used for both the header and the
  // resealing, because decryption takes it from the blob.
  const crypto::AesGcmNonce nonce{9, 9, 9};
  // The empty keys are placeholders: this call is made for its header, and its ciphertext is cut
  // off below.
  auto blob = encrypt_private_keys_with({}, {}, passphrase, salt, nonce).value();
  // Replace the ciphertext: derive the key through a round trip of the same salt.
  auto key = crypto::argon2id(std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()),
                              salt)
                 .value();
  auto sealed = crypto::aes256gcm_encrypt(k32(key), nonce, bytes(json)).value();
  // Keeps the length byte, salt text and nonce, 1 + 22 + 12 = 35 bytes, and drops the old
  // ciphertext and tag before the new ones are appended.
  blob.resize(1 + kSaltTextLength + 12);
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

class KeyBlob : public ::testing::Test {
 protected:
  const std::vector<std::uint8_t> ed_ = filled(0);
  // Starts at a different value from the other key, so swapping the two keys in the record would
  // fail the comparisons.
  const std::vector<std::uint8_t> x_ = filled(200);
};

TEST_F(KeyBlob, round_trips_with_the_documented_layout) {
  // The empty passphrase is accepted like any other and must round-trip too.
  for (std::string_view pass : {"correct horse", ""}) {
    SCOPED_TRACE(pass);
    const auto blob = encrypt_private_keys(ed_, x_, pass).value();
    const std::string json = encrypted_keys_json(ed_, x_);
    // The first byte is the salt text length: 16 salt bytes are 128 bits, which take 22 unpadded
    // base64 characters at 6 bits each.
    EXPECT_EQ(blob[0], 22);
    // The fixed overhead is 1 length byte + 22 salt characters + 12 nonce bytes + 16 tag bytes =
    // 51; the ciphertext is as long as the JSON.
    EXPECT_EQ(blob.size(), 51 + json.size());
    const auto keys = decrypt_private_keys(blob, pass).value();
    EXPECT_EQ(hex_of(keys.ed25519_private.span()), hex_of(ed_));
    EXPECT_EQ(hex_of(keys.x25519_private.span()), hex_of(x_));
  }
}

TEST_F(KeyBlob, json_text_is_compact_decimal_arrays) {
  EXPECT_EQ(encrypted_keys_json(std::vector<std::uint8_t>{0, 7, 255}, std::vector<std::uint8_t>{}),
            "{\"ed25519_private\":[0,7,255],\"x25519_private\":[]}");
  const auto zeros = encrypted_keys_json(std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 0));
  const auto maxes = encrypted_keys_json(std::vector<std::uint8_t>(32, 255), std::vector<std::uint8_t>(32, 255));
  // Names and punctuation take 42 characters. Each array of zeros adds 32 digits and 31 commas, so
  // 42 + 2 * 63 = 168; with three-digit values it is 42 + 2 * 127 = 296. The plaintext length, and
  // so the blob length, varies with the key bytes.
  EXPECT_EQ(zeros.size(), 168u);
  EXPECT_EQ(maxes.size(), 296u);
}

TEST_F(KeyBlob, two_encryptions_differ_in_salt_nonce_and_ciphertext) {
  const auto a = encrypt_private_keys(ed_, x_, "pw").value();
  const auto b = encrypt_private_keys(ed_, x_, "pw").value();
  // The ranges follow the layout: salt text at 1 to 22, nonce at 23 to 34, ciphertext and tag from
  // 35. Salt and nonce must be fresh for each call even when keys and passphrase are the same.
  EXPECT_NE(std::vector(a.begin() + 1, a.begin() + 23), std::vector(b.begin() + 1, b.begin() + 23));
  EXPECT_NE(std::vector(a.begin() + 23, a.begin() + 35), std::vector(b.begin() + 23, b.begin() + 35));
  EXPECT_NE(std::vector(a.begin() + 35, a.end()), std::vector(b.begin() + 35, b.end()));
}

TEST_F(KeyBlob, wrong_passphrase_or_any_altered_byte_is_an_invalid_passphrase) {
  const auto blob = encrypt_private_keys(ed_, x_, "pw").value();
  // One error covers both a wrong passphrase and damaged data, since a failed GCM tag check cannot
  // tell them apart.
  const AppError want = AppError::identity_invalid_passphrase("Decryption failed - invalid passphrase");
  EXPECT_EQ(decrypt_private_keys(blob, "pW").error(), want);
  // Picks the edges of each region: first and last nonce byte, first ciphertext byte, last tag
  // byte.
  for (std::size_t i : {std::size_t{23}, std::size_t{34}, std::size_t{35}, blob.size() - 1}) {
    SCOPED_TRACE(i);
    auto bad = blob;
    bad[i] ^= 1;
    EXPECT_EQ(decrypt_private_keys(bad, "pw").error(), want);
  }
  auto salt_changed = blob;
  // Swaps in another valid base64 character, so the salt still decodes and the failure comes from
  // the different derived key, not from the salt format check.
  salt_changed[1] = salt_changed[1] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decrypt_private_keys(salt_changed, "pw").error(), want);
}

TEST_F(KeyBlob, malformed_blobs_fail_with_their_texts_in_order) {
  const std::string salt22 = "AAAAAAAAAAAAAAAAAAAAAA";
  // Makes a blob with a truthful length byte, the given salt text and `rest` zero bytes. With the
  // 22-character salt, 11 leaves the nonce one byte short, while 12 completes the header but
  // leaves no tag, so that case gets as far as decryption.
  auto with_salt = [](std::string_view salt, std::size_t rest) {
    std::vector<std::uint8_t> b(1 + salt.size() + rest, 0);
    b[0] = static_cast<std::uint8_t>(salt.size());
    std::copy(salt.begin(), salt.end(), b.begin() + 1);
    return b;
  };
  // The eight-character salt is valid base64 but decodes to 6 bytes, below Argon2's minimum of 8,
  // so it fails in hashing instead of decoding. The split literal in the UTF-8 case stops the
  // final A from being read as part of the hex escape.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    AppError want;
  } cases[] = {
      {"empty", {}, AppError::crypto_decryption("Empty encrypted data")},
      {"short", with_salt(salt22, 11), AppError::crypto_decryption("Invalid encrypted data format")},
      {"no ciphertext", with_salt(salt22, 12),
       AppError::identity_invalid_passphrase("Decryption failed - invalid passphrase")},
      {"empty salt", with_salt("", 12),
       AppError::crypto_decryption("Invalid salt format: salt string too short (minimum 4 characters)")},
      {"star", with_salt("AAAA*AAA", 12),
       AppError::crypto_decryption("Invalid salt format: salt string contains an invalid character")},
      {"not utf8", with_salt("AA\xff" "A", 12),
       AppError::crypto_decryption("Invalid salt: invalid utf-8 sequence of 1 bytes from index 2")},
      {"six byte salt", with_salt("abcdefgh", 12),
       AppError::crypto_decryption("Failed to hash passphrase: Salt is too short")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_private_keys(c.blob, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().debug();
  }
}

// Key order, surrounding whitespace and unknown fields are tolerated. A missing or repeated key, a
// number above 255, or text after the object is refused.
TEST_F(KeyBlob, reads_the_key_record_leniently_but_refuses_missing_or_repeated_keys) {
  struct Case {
    const char* json;
    bool ok;
    const char* error;  // the reader's message, when refused
  } cases[] = {
      {R"({"x25519_private":[2],"ed25519_private":[1]})", true, nullptr},
      {R"( {"extra":{"a":[1,2.5e3,null,true]},"ed25519_private":[1],"x25519_private":[2]} )", true, nullptr},
      {R"({"ed25519_private":[1]})", false, "missing field `x25519_private` at line 1 column 23"},
      {R"({"ed25519_private":[1],"ed25519_private":[1],"x25519_private":[2]})", false,
       "duplicate field `ed25519_private` at line 1 column 41"},
      {R"({"ed25519_private":[256],"x25519_private":[2]})", false, nullptr},
      {R"({"ed25519_private":[1],"x25519_private":[2]} x)", false, "trailing characters at line 1 column 46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The blob is sealed with the right key, so decryption succeeds and any error comes from
    // reading the JSON.
    auto r = decrypt_private_keys(blob_with_plaintext(c.json, "pw"), "pw");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().debug();
      // The reader does not insist on 32 bytes: a one-element array comes back as a one-byte key.
      EXPECT_EQ(r->ed25519_private.size(), 1u);
      EXPECT_EQ(r->ed25519_private[0], 1);
      EXPECT_EQ(r->x25519_private[0], 2);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_TRUE(r.error().text().starts_with("Failed to deserialize keys: ")) << r.error().text();
    // The out-of-range case leaves the message unset, so just the kind and prefix are checked for
    // it.
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().text(), std::string("Failed to deserialize keys: ") + c.error);
    }
  }
}

// ---- conversation keys and content ----

const std::string kPeerA = "12D3KooWAlpha";
// The IDs first differ at index 8, where 'A' (0x41) is below 'b' (0x62). The direction checks
// below rely on kPeerA being the lower one.
const std::string kPeerB = "12D3KooWbeta";

TEST(ConversationKey, is_symmetric_and_depends_on_every_input) {
  const auto secret = filled(1);
  const auto key = derive_conversation_key(k32(secret), "conv", kPeerA, kPeerB);
  EXPECT_EQ(key, derive_conversation_key(k32(secret), "conv", kPeerB, kPeerA));
  auto other_secret = secret;
  other_secret[31] ^= 1;
  EXPECT_NE(key, derive_conversation_key(k32(other_secret), "conv", kPeerA, kPeerB));
  EXPECT_NE(key, derive_conversation_key(k32(secret), "conw", kPeerA, kPeerB));
  // The longer ID still sorts before kPeerB, so the key changes because of the ID's text and not
  // because the order flipped.
  EXPECT_NE(key, derive_conversation_key(k32(secret), "conv", kPeerA + "x", kPeerB));
  EXPECT_NE(key, derive_conversation_key(k32(secret), "conv", kPeerA, kPeerB + "x"));
}

TEST(ConversationKey, matches_hkdf_with_the_prefixed_salt) {
  const auto secret = filled(3);
  // Pins the exact salt: prefix, conversation ID, then lower and higher peer ID. The call below
  // passes the IDs reversed to show they are sorted first. Any change to this text would give both
  // sides different keys for existing conversations.
  const std::string salt = "ostrel:v1:conv:cid:" + kPeerA + ":" + kPeerB;
  const auto expected = crypto::hkdf_sha256(bytes(salt), secret, bytes("conversation-key"), 32);
  EXPECT_EQ(derive_conversation_key(k32(secret), "cid", kPeerB, kPeerA), expected);
}

TEST(ConversationKey, both_ends_agree_over_x25519) {
  const auto a = crypto::x25519_generate_secret();
  const auto b = crypto::x25519_generate_secret();
  const auto a_pub = crypto::x25519_public_key(k32(a));
  const auto b_pub = crypto::x25519_public_key(k32(b));
  const auto s1 = x25519_shared_secret(k32(a), b_pub);
  const auto s2 = x25519_shared_secret(k32(b), a_pub);
  // Each side names itself first, as two real peers would, and sorting the IDs makes the keys
  // meet.
  EXPECT_EQ(derive_conversation_key(k32(s1), "c", kPeerA, kPeerB), derive_conversation_key(k32(s2), "c", kPeerB, kPeerA));
}

TEST(PeerIdOrder, is_bytewise_with_prefix_first) {
  EXPECT_LT(compare_peer_ids("xA", "xa"), 0);
  EXPECT_LT(compare_peer_ids("abc", "abcd"), 0);
  EXPECT_GT(compare_peer_ids("b", "abcd"), 0);
  EXPECT_EQ(compare_peer_ids("same", "same"), 0);
  // As signed chars, 0xc3 would be -61 and sort before 0x7f, reversing the result. Both peers must
  // order IDs identically or their keys and directions disagree.
  EXPECT_LT(compare_peer_ids("a\x7f", "a\xc3\xa9"), 0);  // bytes compared as unsigned
}

// The 12 bytes are a 4-byte direction tag, 0 for the lower peer and 1 for the higher, then the
// 8-byte counter. The largest counter fills its own bytes without spilling into the tag.
TEST(MessageNonce, carries_the_direction_tag_and_big_endian_counter) {
  EXPECT_EQ(hex_of(message_nonce(1, NonceDirection::FromLower)), "000000000000000000000001");
  EXPECT_EQ(hex_of(message_nonce(~0ULL, NonceDirection::FromHigher)), "00000001ffffffffffffffff");
  EXPECT_EQ(hex_of(message_nonce(0, NonceDirection::FromLower)), "000000000000000000000000");
  EXPECT_EQ(nonce_direction(kPeerA, kPeerB), NonceDirection::FromLower);
  EXPECT_EQ(nonce_direction(kPeerB, kPeerA), NonceDirection::FromHigher);
}

TEST(MessageContent, round_trips_and_fails_on_wrong_counter_key_or_direction) {
  const auto secret = filled(5);
  const auto key = derive_conversation_key(k32(secret), "c1", kPeerA, kPeerB);
  const auto other = derive_conversation_key(k32(secret), "c2", kPeerA, kPeerB);
  const auto sealed = encrypt_message_content(k32(key), bytes("hi there"), 1, kPeerA, kPeerB).value();
  // Output is the 8 text bytes plus the 16-byte tag. The nonce is not included, so the receiver
  // must already know the counter and direction.
  EXPECT_EQ(sealed.size(), 8u + 16u);
  // Decryption takes the IDs in the order used for encryption, sender first, and not with the
  // local peer first.
  EXPECT_EQ(decrypt_message_content(k32(key), sealed, 1, kPeerA, kPeerB).value(), bytes("hi there"));
  const AppError failed = AppError::crypto_decryption("Decryption failed");
  EXPECT_EQ(decrypt_message_content(k32(key), sealed, 2, kPeerA, kPeerB).error(), failed);
  EXPECT_EQ(decrypt_message_content(k32(other), sealed, 1, kPeerA, kPeerB).error(), failed);
  // The other party's counter 1 uses another nonce, so the two never collide.
  EXPECT_EQ(decrypt_message_content(k32(key), sealed, 1, kPeerB, kPeerA).error(), failed);
  // Both sides share one key, so the direction is what separates equal counters. In GCM, repeating
  // a nonce under the same key would repeat the keystream.
  EXPECT_NE(encrypt_message_content(k32(key), bytes("hi there"), 1, kPeerB, kPeerA).value(), sealed);
  // Input shorter than the 16-byte tag gives the same error as a failed tag check.
  EXPECT_EQ(decrypt_message_content(k32(key), std::vector<std::uint8_t>(15, 0), 1, kPeerA, kPeerB).error(), failed);
}

TEST(MessageContent, empty_content_is_the_tag_alone_at_extreme_counters) {
  const auto key = filled(9);
  // Zero and the largest 64-bit value are both accepted as counters. Empty content still yields a
  // tag, so it is authenticated too.
  for (std::uint64_t counter : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    const auto sealed = encrypt_message_content(k32(key), {}, counter, NonceDirection::FromLower).value();
    EXPECT_EQ(sealed.size(), 16u);
    EXPECT_TRUE(decrypt_message_content(k32(key), sealed, counter, NonceDirection::FromLower).value().empty());
  }
}

// ---- peer ids ----

TEST(PeerId, from_seed_and_from_public_key_agree) {
  const auto seed = filled(11);
  const auto key = crypto::Ed25519SigningKey::from_seed(k32(seed)).value();
  const auto from_seed = peer_id_from_signing_key(k32(seed)).value();
  const auto pub = key.public_key();
  const auto from_pub = peer_id_from_public_key(std::span<const std::uint8_t, 32>(pub)).value();
  EXPECT_EQ(from_seed, from_pub);
  EXPECT_EQ(from_seed.size(), 52u);
  EXPECT_TRUE(from_seed.starts_with("12D3KooW"));
}

TEST(PeerId, refuses_bytes_that_are_not_a_curve_point) {
  std::vector<std::uint8_t> not_point(32, 0);
  // Read as little-endian, these bytes encode y = 2, for which the curve has no matching x. The
  // length is right, so the refusal comes from decompressing the point.
  not_point[0] = 2;
  auto r = peer_id_from_public_key(k32(not_point));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::crypto("Failed to convert Ed25519 public key: Cannot decompress Edwards point"));
}

}  // namespace
}  // namespace ostrel::services
