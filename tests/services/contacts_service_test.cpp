// The contact list service: adding checks the peer's keys and refuses the
// local identity before anything is written; adding a known peer refreshes
// only its profile; the block flag only matters to the active list and
// is_blocked.
#include "src/services/contacts_service.h"

#include <gtest/gtest.h>

#include "src/services/identity_service.h"
#include "tests/db/db_test_util.h"
#include "tests/services/test_peer.h"

namespace ostrel::services {
namespace {

using test::TestPeer;

// Each test starts with an empty in-memory database. The tests reach past the service with direct
// queries and inserts where they need to see or create rows on their own terms.
class ContactsServiceTest : public ::testing::Test {
 protected:
  ContactsServiceTest()
      : db_(db::test::open_memory_db()),
        identity_(std::make_shared<IdentityService>(db_)),
        contacts_(db_, identity_) {}

  // Only the test that adds the local identity calls this, so adding, blocking and key lookups
  // elsewhere run without any identity.
  std::string create_identity() {
    records::CreateIdentityRequest r;
    r.display_name = "Me";
    r.passphrase = "pw";
    return identity_->create_identity(std::move(r)).value().peer_id;
  }
  // Passes the peer's matching keys, so a test that uses this helper cannot fail the key checks.
  // The defaults fill the avatar and bio, which lets a later add show that they are cleared.
  Result<std::int64_t> add(const TestPeer& p, std::string name = "Bob", std::optional<std::string> avatar = "a1",
                           std::optional<std::string> bio = "hi") {
    return contacts_.add_contact(p.peer_id, p.public_key, p.x25519_public, name, avatar, bio);
  }
  // Counts straight from the table, so blocked contacts are included and no service filter can
  // hide a row.
  std::int64_t contact_rows() { return db::test::query_int(*db_, "SELECT COUNT(*) FROM contacts"); }

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  ContactsService contacts_;
};

TEST_F(ContactsServiceTest, adds_a_peer_with_its_keys_and_profile) {
  TestPeer bob;
  auto id = add(bob);
  ASSERT_TRUE(id) << id.error().display();
  auto row = contacts_.get_contact(bob.peer_id).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, *id);
  EXPECT_EQ(row->public_key, bob.public_key);
  EXPECT_EQ(row->x25519_public, bob.x25519_public);
  EXPECT_EQ(row->display_name, "Bob");
  EXPECT_EQ(row->avatar_hash, "a1");
  EXPECT_FALSE(row->is_blocked);
  EXPECT_EQ(contacts_.get_contact_public_key(bob.peer_id).value(), bob.public_key);
  EXPECT_EQ(contacts_.get_contact_x25519_key(bob.peer_id).value(), bob.x25519_public);
  // An unknown peer is no error here: value() unwraps a successful result, and the optional inside
  // it is empty.
  EXPECT_FALSE(contacts_.get_contact_public_key("nobody").value());
}

TEST_F(ContactsServiceTest, adding_a_known_peer_refreshes_only_its_profile) {
  TestPeer bob, other;
  const auto id = add(bob).value();
  // Blocked before the second add, to show that refreshing the profile does not quietly unblock
  // the peer.
  ASSERT_TRUE(contacts_.block_contact(bob.peer_id).value());
  // New texts, no avatar or bio; the stored keys and block flag stay.
  EXPECT_EQ(add(bob, "Robert", std::nullopt, std::nullopt).value(), id);
  auto row = contacts_.get_contact(bob.peer_id).value().value();
  EXPECT_EQ(row.display_name, "Robert");
  // A missing avatar or bio overwrites the stored one. The refresh replaces the whole profile and
  // does not merge it, so "a1" and "hi" are gone.
  EXPECT_FALSE(row.avatar_hash);
  EXPECT_FALSE(row.bio);
  EXPECT_TRUE(row.is_blocked);
  EXPECT_EQ(row.public_key, bob.public_key);
  EXPECT_EQ(contact_rows(), 1);
}

TEST_F(ContactsServiceTest, refuses_the_local_identity) {
  const std::string me = create_identity();
  // The empty keys would fail the length checks, so getting this error shows that the local
  // identity is recognised before the keys are looked at.
  auto r = contacts_.add_contact(me, {}, {}, "Me", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::validation("Cannot add self as contact"));
  EXPECT_EQ(contact_rows(), 0);
}

// Each case spoils one input and keeps the others valid, so the refusal can be traced to that
// input.
TEST_F(ContactsServiceTest, refuses_keys_that_cannot_stand_for_the_peer) {
  TestPeer bob, mallory;
  // One byte less than the 32 a key needs, while the changed x25519 key gets one byte more. Both
  // directions must be refused, since a longer key must not be cut to fit.
  auto shorter = bob.public_key;
  shorter.pop_back();
  auto longer_x = bob.x25519_public;
  longer_x.push_back(0);
  std::vector<std::uint8_t> zero_x(32, 0);
  // u = 1 has order 4 on the curve: every shared secret with it is zero.
  std::vector<std::uint8_t> order_four_x(32, 0);
  // X25519 reads the coordinate in little-endian order, so setting the first byte gives u = 1.
  order_four_x[0] = 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> public_key, x25519;
    std::string peer_id;
    std::string error_start;
  } cases[] = {
      {"short public key", shorter, bob.x25519_public, bob.peer_id, "Invalid public key length"},
      {"empty public key", {}, bob.x25519_public, bob.peer_id, "Invalid public key length"},
      {"long x25519 key", bob.public_key, longer_x, bob.peer_id, "Invalid x25519 key length"},
      {"empty x25519 key", bob.public_key, {}, bob.peer_id, "Invalid x25519 key length"},
      {"key of another peer", mallory.public_key, bob.x25519_public, bob.peer_id, "Public key does not match"},
      {"all-zero x25519 key", bob.public_key, zero_x, bob.peer_id, "Invalid x25519 key"},
      {"low-order x25519 key", bob.public_key, order_four_x, bob.peer_id, "Invalid x25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = contacts_.add_contact(c.peer_id, c.public_key, c.x25519, "Bob", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
  // Checked once after all cases: no refusal may leave a row behind.
  EXPECT_EQ(contact_rows(), 0);
}

TEST_F(ContactsServiceTest, block_flag_counts_only_for_the_active_list) {
  TestPeer a, b;
  add(a, "alice").value();
  add(b, "Bob").value();
  EXPECT_FALSE(contacts_.is_blocked(a.peer_id).value());
  EXPECT_TRUE(contacts_.block_contact(a.peer_id).value());
  // The result tells whether a contact matched, not whether the flag changed, so blocking twice
  // gives true both times.
  EXPECT_TRUE(contacts_.block_contact(a.peer_id).value());  // again: still a match
  EXPECT_TRUE(contacts_.is_blocked(a.peer_id).value());
  // Blocking does not end the contact: the peer stays in the full list and is missing only from
  // the active one.
  EXPECT_TRUE(contacts_.is_contact(a.peer_id).value());

  auto all = contacts_.get_contacts().value();
  ASSERT_EQ(all.size(), 2u);
  // Names are compared by byte value, where 'B' (0x42) comes before 'a' (0x61), so "Bob" precedes
  // "alice" although it was added later.
  EXPECT_EQ(all[0].display_name, "Bob");  // upper case sorts first
  auto active = contacts_.get_active_contacts().value();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].peer_id, b.peer_id);

  EXPECT_TRUE(contacts_.unblock_contact(a.peer_id).value());
  EXPECT_EQ(contacts_.get_active_contacts().value().size(), 2u);
}

// Each call succeeds and its result holds false or an empty optional. Callers can tell an unknown
// peer from a failing store by that.
TEST_F(ContactsServiceTest, unknown_peers_are_not_errors) {
  EXPECT_FALSE(contacts_.is_contact("nobody").value());
  EXPECT_FALSE(contacts_.is_blocked("nobody").value());
  EXPECT_FALSE(contacts_.block_contact("nobody").value());
  EXPECT_FALSE(contacts_.unblock_contact("nobody").value());
  EXPECT_FALSE(contacts_.remove_contact("nobody").value());
  EXPECT_FALSE(contacts_.get_contact("nobody").value());
}

TEST_F(ContactsServiceTest, removing_and_adding_again_gives_a_fresh_row) {
  TestPeer bob;
  const auto first = add(bob).value();
  ASSERT_TRUE(contacts_.block_contact(bob.peer_id).value());
  EXPECT_TRUE(contacts_.remove_contact(bob.peer_id).value());
  EXPECT_FALSE(contacts_.is_contact(bob.peer_id).value());
  const auto second = add(bob).value();
  // The table is empty between the two adds, where a plain SQLite rowid would start at 1 again.
  // The different id means that an old id cannot come to stand for the new row.
  EXPECT_NE(first, second);
  EXPECT_FALSE(contacts_.is_blocked(bob.peer_id).value());
}

// A stored key that is 32 bytes but no curve point.
db::Bytes not_a_point() {
  // Tries 2, 3 and so on as the lowest byte, with the other 31 bytes zero, and returns the first
  // value that does not decode. About half of all candidates have no point on the curve, so the
  // search ends after a few steps.
  for (std::uint8_t b = 2;; ++b) {
    std::array<std::uint8_t, 32> k{};
    k[0] = b;
    if (!crypto::is_edwards_point(k)) return db::Bytes(k.begin(), k.end());
  }
}

TEST_F(ContactsServiceTest, contact_keys_are_refused_for_strangers_blocked_peers_and_bad_rows) {
  TestPeer blocked, short_key, off_curve;
  add(blocked).value();
  ASSERT_TRUE(contacts_.block_contact(blocked.peer_id).value());
  // Rows the add checks would refuse, written straight to the store.
  ASSERT_TRUE(db::insert_contact(*db_, short_key.peer_id, db::Bytes(31, 1), short_key.x25519_public, "s",
                                 std::nullopt, std::nullopt));
  ASSERT_TRUE(db::insert_contact(*db_, off_curve.peer_id, not_a_point(), off_curve.x25519_public, "o", std::nullopt,
                                 std::nullopt));
  // The blocked peer gets the same text as the unknown one, and that text is the one passed in by
  // the caller. The two broken rows fail with the key's own error instead.
  struct Case {
    std::string peer, expected;
  } cases[] = {
      {"nobody", "Not found: Signer not in contacts"},
      {blocked.peer_id, "Not found: Signer not in contacts"},
      {short_key.peer_id, "Cryptography error: Invalid public key length"},
      {off_curve.peer_id, "Cryptography error: Invalid public key: Cannot decompress Edwards point"},
  };
  for (const auto& c : cases) {
    for (int call = 0; call < 2; ++call) {  // a refusal is never kept
      auto key = contacts_.contact_verifying_key(c.peer, "Signer not in contacts");
      ASSERT_FALSE(key) << c.peer;
      EXPECT_EQ(key.error().display(), c.expected) << c.peer;
    }
  }
}

TEST_F(ContactsServiceTest, each_contact_key_verifies_only_its_own_signatures) {
  TestPeer bob, carol;
  add(bob).value();
  add(carol, "Carol").value();
  // Both peers sign the same bytes, so a signature that passes under the wrong name could only
  // come from mixing up the keys.
  const std::vector<std::uint8_t> message{1, 2, 3};
  const auto by_bob = bob.signing_key.sign(message);
  const auto by_carol = carol.signing_key.sign(message);
  for (int call = 0; call < 2; ++call) {  // decoded, then kept
    auto bob_key = contacts_.contact_verifying_key(bob.peer_id, "x").value();
    auto carol_key = contacts_.contact_verifying_key(carol.peer_id, "x").value();
    EXPECT_TRUE(bob_key.verify(message, by_bob));
    EXPECT_FALSE(bob_key.verify(message, by_carol));
    EXPECT_TRUE(carol_key.verify(message, by_carol));
    EXPECT_FALSE(carol_key.verify(message, by_bob));
  }
  // A peer whose stored key changes is checked with the new key at once.
  ASSERT_TRUE(contacts_.remove_contact(bob.peer_id).value());
  // Written directly because add_contact would refuse Carol's key under Bob's id. A kept key
  // looked up by peer id alone would still be Bob's old one, and the two checks below would then
  // give the opposite results.
  ASSERT_TRUE(db::insert_contact(*db_, bob.peer_id, carol.public_key, carol.x25519_public, "Bob", std::nullopt,
                                 std::nullopt));
  auto changed = contacts_.contact_verifying_key(bob.peer_id, "x").value();
  EXPECT_TRUE(changed.verify(message, by_carol));
  EXPECT_FALSE(changed.verify(message, by_bob));
  // Blocking takes effect although the key stays decoded.
  ASSERT_TRUE(contacts_.block_contact(carol.peer_id).value());
  EXPECT_FALSE(contacts_.contact_verifying_key(carol.peer_id, "x"));
}

TEST_F(ContactsServiceTest, contact_info_carries_no_key_material) {
  TestPeer bob;
  add(bob, "Bob", std::nullopt, std::nullopt).value();
  auto j = contact_info_json(contacts_.get_contact(bob.peer_id).value().value());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The names are compared as a full list in order, so a field that is added, dropped or moved
  // fails the test. Neither of the contact's two keys may appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "peerId", "displayName", "avatarHash", "bio", "isBlocked",
                                            "trustLevel", "lastSeenAt", "addedAt"}));
  // Absent values are written as null and not left out, so a reader finds the same fields for
  // every contact.
  EXPECT_TRUE(j["avatarHash"].is_null());
  EXPECT_TRUE(j["lastSeenAt"].is_null());
  EXPECT_EQ(j["trustLevel"], 0);
}

}  // namespace
}  // namespace ostrel::services
