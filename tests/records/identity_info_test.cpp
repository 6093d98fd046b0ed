/*
 * Checks the JSON that goes out for a stored identity and the JSON that comes in to create one.
 * The outgoing text is compared whole, which fixes key order, nulls and the absence of the
 * encrypted private key. The incoming reader is given objects and positional arrays, and its
 * refusals are compared word for word.
 */
#include "src/records/identity_info.h"

#include <gtest/gtest.h>

namespace ostrel::records {
namespace {

TEST(IdentityInfo, is_the_public_view_without_the_key_blob) {
  db::LocalIdentityRecord row;
  row.peer_id = "12D3KooWx";
  // Three bytes of fb give "+/v7", which shows the standard base64 alphabet. 32 bytes leave two
  // over after ten such groups, hence the padded "+/s=" at the end.
  row.public_key = std::vector<std::uint8_t>(32, 0xfb);
  row.x25519_public = {};
  // Set so that the exact comparison below would fail if these bytes reached the output.
  row.private_key_encrypted = {0xde, 0xad};
  row.display_name = "Ann \"A\"";
  row.created_at = -1;
  row.updated_at = 2;
  const auto text = identity_info_compact_json(identity_to_info(row));
  EXPECT_EQ(text, R"({"peerId":"12D3KooWx","publicKey":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=","x25519Public":"",)"
                  R"("displayName":"Ann \"A\"","avatarHash":null,"bio":null,"passphraseHint":null,"createdAt":-1,)"
                  R"("updatedAt":2})");
}

TEST(CreateIdentityRequest, reads_objects_and_arrays) {
  auto r = read_create_identity_request(nlohmann::json::parse(R"({"displayName":"A","passphrase":"p","bio":null,"avatarHash":"x"})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->display_name, "A");
  EXPECT_EQ(r->passphrase, "p");
  EXPECT_FALSE(r->bio);
  EXPECT_FALSE(r->passphrase_hint);
  // Positions stand for display name, passphrase, bio and passphrase hint, in that order.
  auto arr = read_create_identity_request(nlohmann::json::parse(R"(["A","p","b",null])")).value();
  EXPECT_EQ(arr.bio, "b");
}

TEST(CreateIdentityRequest, refuses_with_messages_and_no_position) {
  struct Case {
    const char* json;
    // In [1,"p"] the wrong type of the first element is reported although the array is also too
    // short, so elements are checked before the length. The empty object likewise names only the
    // first missing field.
    const char* error;
  } cases[] = {
      {R"({"displayName":"A"})", "missing field `passphrase`"},
      {R"({})", "missing field `displayName`"},
      {R"({"displayName":"A","passphrase":"p","bio":5})", "invalid type: integer `5`, expected a string"},
      {R"({"displayName":null,"passphrase":"p"})", "invalid type: null, expected a string"},
      {R"(["A","p"])", "invalid length 2, expected struct CreateIdentityRequest with 4 elements"},
      {R"(["A","p",null,null,"x"])", "invalid length 5, expected fewer elements in array"},
      {R"([1,"p"])", "invalid type: integer `1`, expected a string"},
      {R"("A")", "invalid type: string \"A\", expected struct CreateIdentityRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_create_identity_request(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace ostrel::records
