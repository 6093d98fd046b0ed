/*
 * Pins the CBOR bytes that records are signed over, then the signatures made from them. The
 * encoding tests fill a record, encode it with encode_signable and compare the hex, whole or by a
 * fragment that holds a key and its value. The signing tests derive keys from fixed seeds, sign a
 * record and verify it against the same fields, changed fields, another key or a malformed
 * signature. Verification depends on both sides producing identical bytes, so a changed key name,
 * entry order or null rule breaks signatures that already exist.
 */
#include "src/records/signed_record.h"

#include <gtest/gtest.h>

#include "tests/crypto/test_bytes.h"

namespace ostrel::records {
namespace {

using testing::hex_of;

// The seed is one byte repeated 32 times, so equal fills give the same key pair on every run and
// different fills give unrelated ones.
crypto::Ed25519SigningKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519SigningKey::from_seed(seed).value();
}

template <class T>
std::string encoded(const T& r) {
  return hex_of(encode_signable(r).value());
}

TEST(SignableEncoding, list_boards_matches_the_worked_example) {
  EXPECT_EQ(encoded(ListBoardsSignable{"p1", 1700000000}),
            "a2717265717565737465725f706565725f696462703169746"
            "96d657374616d701a6553f100");
}

TEST(SignableEncoding, every_field_is_written_and_absent_values_are_null) {
  PostSignable post{"id", "me", "text", std::nullopt, {}, "public", 7, -1};
  // content_text null, media_hashes empty array, created_at -1.
  EXPECT_EQ(encoded(post),
            "a8" "67706f73745f6964" "626964" "6e617574686f725f706565725f6964" "626d65"
            "6c636f6e74656e745f74797065" "6474657874" "6c636f6e74656e745f74657874" "f6"
            "6c6d656469615f686173686573" "80" "6a7669736962696c697479" "667075626c6963"
            "6d6c616d706f72745f636c6f636b" "07" "6a637265617465645f6174" "20");
  IceCandidateSignable ice{"c", "s", "cand", std::nullopt, std::nullopt, 0};
  // Index 0 is a real value and must not collapse into an absent one: the same key is followed by
  // f6 here and by 00 below. The map header stays a6, since absent fields still count as entries.
  const auto no_index = encoded(ice);
  ice.sdp_mline_index = 0;
  const auto index_zero = encoded(ice);
  EXPECT_EQ(no_index.substr(0, 2), "a6");
  EXPECT_NE(no_index.find("7364705f6d6c696e655f696e646578f6"), std::string::npos);
  EXPECT_NE(index_zero.find("7364705f6d6c696e655f696e64657800"), std::string::npos);
  PermissionGrantSignable grant{"g", "i", "s", "chat", std::nullopt, 1, 2, std::nullopt};
  const auto g = encoded(grant);
  EXPECT_EQ(g.substr(0, 2), "a8");
  EXPECT_NE(g.find("6573636f7065f6"), std::string::npos);              // scope null
  EXPECT_NE(g.find("6a657870697265735f6174f6"), std::string::npos);    // expires_at null
}

// Both deletions carry the same author, post and time, yet the wall form writes author_peer_id
// first and the board form post_id first. Keys follow each record's own order and are not sorted,
// so neither layout can stand in for the other.
TEST(SignableEncoding, key_orders_and_signedness_follow_each_layout) {
  EXPECT_EQ(encoded(WallPostDeleteSignable{"a", "p", 0}),
            "a3" "6e617574686f725f706565725f6964" "6161" "67706f73745f6964" "6170" "6974696d657374616d70" "00");
  EXPECT_EQ(encoded(BoardPostDeleteSignable{"p", "a", 0}),
            "a3" "67706f73745f6964" "6170" "6e617574686f725f706565725f6964" "6161" "6974696d657374616d70" "00");
  GetWallPostsSignable wall{"r", "a", -1, 5, 0};
  EXPECT_NE(encoded(wall).find("73696e63655f6c616d706f72745f636c6f636b20"), std::string::npos);
  WallPostSubmissionSignable sub{"a", "p", "text", "hi", "public", -1, 0, {0x00, 0xff}, 0};
  const auto s = encoded(sub);
  EXPECT_EQ(s.substr(0, 4), "a96e");  // 9 entries, author_peer_id first
  EXPECT_NE(s.find("6d6c616d706f72745f636c6f636b20"), std::string::npos);
  // The inner signature is an array of integers, not a CBOR byte string: 82 opens two elements, 00
  // is the first, and 255 takes the two bytes 18ff.
  EXPECT_NE(s.find("697369676e617475726582" "0018ff"), std::string::npos);
  MessageAckSignable ack{"m", "c", "p", "read", 0};
  EXPECT_NE(encoded(ack).find("7261636b5f73656e6465725f706565725f6964"), std::string::npos);
}

TEST(SignableEncoding, manifests_nest_summaries_and_sort_cursors) {
  ManifestRequestSignable empty{"r", {}, 10, 0};
  EXPECT_NE(encoded(empty).find("66637572736f72a0"), std::string::npos);
  ManifestRequestSignable one{"r", {{"k", 3}}, 10, 0};
  EXPECT_NE(encoded(one).find("66637572736f72a1616b03"), std::string::npos);
  // Given as b then a, the cursors must come out as a then b, so that the order in which they were
  // collected cannot alter the signed bytes.
  ManifestRequestSignable two{"r", {{"b", 2}, {"a", 1}}, 10, 0};
  EXPECT_NE(encoded(two).find("66637572736f72a2616101616202"), std::string::npos);
  ManifestResponseSignable none{"r", {}, false, {}, 0};
  EXPECT_NE(encoded(none).find("65706f73747380"), std::string::npos);
  // 81 is an array of one post and a7 the summary's own map of seven entries.
  ManifestResponseSignable with{"r", {PostSummaryProto{"p", "a", 1, "text", true, {"h"}, 2}}, true, {}, 0};
  EXPECT_NE(encoded(with).find("65706f73747381a7"), std::string::npos);
  // The summary reads back from its own encoding.
  std::vector<std::uint8_t> bytes;
  codec::CborWriter w(bytes);
  write_signable(w, with.posts[0]);
  codec::CborReader r(bytes);
  PostSummaryProto back;
  ASSERT_TRUE(read_post_summary(r, back));
  EXPECT_EQ(back, with.posts[0]);
}

TEST(SignRecord, is_deterministic_and_verifies_only_the_same_fields) {
  const auto key = test_key(1);
  const auto vk = crypto::Ed25519VerifyingKey::from_bytes(key.public_key()).value();
  // The absent value is reply_to, which a later check replaces with empty text.
  DirectMessageSignable msg{"m", "c", "s", "r", {1, 2, 3}, "text", std::nullopt, 4, 5, 6};
  const auto sig = sign_record(key, msg).value();
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig, sign_record(key, msg).value());
  EXPECT_TRUE(verify_record(vk, msg, sig).value());
  auto changed = msg;
  changed.content_encrypted[0] = 9;
  EXPECT_FALSE(verify_record(vk, changed, sig).value());
  // Starting again from msg keeps each check to a single difference. Here null turns into an empty
  // string, f6 into 60, which is enough to void the signature.
  changed = msg;
  changed.reply_to = "";
  EXPECT_FALSE(verify_record(vk, changed, sig).value());
  const auto other = crypto::Ed25519VerifyingKey::from_bytes(test_key(2).public_key()).value();
  EXPECT_FALSE(verify_record(other, msg, sig).value());
}

TEST(SignRecord, a_map_signed_with_other_keys_does_not_verify) {
  // An acknowledgement signed over a map keyed peer_id instead of ack_sender_peer_id.
  const auto key = test_key(3);
  const auto vk = crypto::Ed25519VerifyingKey::from_bytes(key.public_key()).value();
  std::vector<std::uint8_t> wrong;
  codec::CborWriter w(wrong);
  // The count must equal the number of key and value pairs that follow, because the header is
  // written before them.
  w.map(5);
  w.key("message_id"), w.text("m");
  w.key("conversation_id"), w.text("c");
  w.key("peer_id"), w.text("p");
  w.key("status"), w.text("read");
  w.key("timestamp"), w.int64(1);
  const auto sig = sign_bytes(key, wrong);
  // The values are the same as those signed. Verification encodes the record afresh under its own
  // keys, so the one differing key name makes the bytes differ.
  EXPECT_FALSE(verify_record(vk, MessageAckSignable{"m", "c", "p", "read", 1}, sig).value());
}

TEST(SignRecord, wrong_signature_lengths_are_errors_and_high_s_is_false) {
  const auto key = test_key(4);
  const auto vk = crypto::Ed25519VerifyingKey::from_bytes(key.public_key()).value();
  const ListBoardsSignable rec{"p", 1};
  // A wrong length is an error, while a signature of 64 bytes that does not match yields false;
  // callers have to handle both outcomes.
  for (std::size_t n : {63u, 65u, 0u}) {
    auto r = verify_record(vk, rec, std::vector<std::uint8_t>(n, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::crypto("Invalid signature format: signature error"));
  }
  auto sig = sign_record(key, rec).value();
  // S fills the last 32 bytes in little-endian order, so byte 63 is its most significant one. The
  // group order is only slightly above 2^252, far below a value with the top four bits set.
  sig[63] |= 0xf0;  // S far above the group order
  EXPECT_FALSE(verify_record(vk, rec, sig).value());
}

}  // namespace
}  // namespace ostrel::records
