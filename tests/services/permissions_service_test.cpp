// Capability grants: each is signed by the local identity over its CBOR
// signable; a capability already held is not issued twice; expiries must lie
// in the future; a locked identity or a bad expiry writes nothing; checks
// and lists work while locked.
#include "src/services/permissions_service.h"

#include <gtest/gtest.h>

#include <limits>

#include "src/codec/cbor_reader.h"
#include "src/crypto/ed25519.h"
#include "src/crypto/base64.h"
#include "src/records/signed_record.h"
#include "tests/db/db_test_util.h"

namespace ostrel::services {
namespace {

constexpr const char* kBob = "12D3KooWBobBobBobBobBobBobBobBobBobBobBobBobBobBobBob";
constexpr const char* kCarol = "12D3KooWCarolCarolCarolCarolCarolCarolCarolCarolCaro";

// Every test gets its own in-memory database, shared by both services, and starts without an
// identity. Tests that need to sign call create_identity() first, so the state before any identity
// exists can be tested too.
class PermissionsServiceTest : public ::testing::Test {
 protected:
  PermissionsServiceTest()
      : db_(db::test::open_memory_db()), identity_(std::make_shared<IdentityService>(db_)), perms_(db_, identity_) {}

  // Fills me_ and public_key_, which the later checks depend on. The identity is usable for
  // signing straight afterwards, since tests issue grants with no separate unlock step.
  void create_identity() {
    records::CreateIdentityRequest r;
    r.display_name = "Me";
    r.passphrase = "pw";
    auto info = identity_->create_identity(std::move(r)).value();
    me_ = info.peer_id;
    public_key_ = crypto::base64_decode(info.public_key).value();
  }
  // The argument is pasted in after FROM, so callers may append a WHERE clause to the table name
  // to count a subset of rows.
  std::int64_t count(const std::string& table) {
    return db::test::query_int(*db_, "SELECT COUNT(*) FROM " + table);
  }
  // Looks the clock up by me_, so it is only meaningful after create_identity(). Comparing its
  // value before and after a failed call shows whether that call used up a clock value.
  std::int64_t lamport() {
    return db::test::query_int(*db_, "SELECT current_value FROM lamport_clocks WHERE author_peer_id = '" + me_ + "'");
  }

  // Members are initialised in declaration order: identity_ is built from db_, and perms_ from
  // both. Keep this order if fields are added or moved.
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  PermissionsService perms_;
  std::string me_;
  std::vector<std::uint8_t> public_key_;
};

TEST(CapabilityTest, parses_only_the_exact_texts) {
  EXPECT_EQ(parse_capability("chat").value(), Capability::Chat);
  EXPECT_EQ(parse_capability("wall_read").value(), Capability::WallRead);
  EXPECT_EQ(parse_capability("call").value(), Capability::Call);
  // One case each for wrong letter case, a hyphen in place of the underscore, empty input and a
  // trailing space. Parsing must neither trim nor fold case, and the error repeats the input
  // unchanged.
  for (const char* bad : {"Chat", "wall-read", "", "call "}) {
    SCOPED_TRACE(bad);
    auto r = parse_capability(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::validation(std::string("Invalid capability: ") + bad));
  }
}

TEST_F(PermissionsServiceTest, a_grant_is_signed_stored_and_logged) {
  create_identity();
  auto g = perms_.grant_permission(kBob, Capability::Chat, std::nullopt);
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(g->grant_id.size(), 36u);
  // In the 36-character UUID text form, index 14 follows the second hyphen and holds the version
  // digit, so '4' means a random UUID.
  EXPECT_EQ(g->grant_id[14], '4');
  EXPECT_EQ(g->issuer_peer_id, me_);
  EXPECT_FALSE(g->expires_at);

  // The signature holds over the stored payload, which is the 8-key signable.
  auto stored = db::get_permission_grant(*db_, g->grant_id).value().value();
  EXPECT_EQ(stored.payload_cbor, g->payload_cbor);
  auto key = crypto::Ed25519VerifyingKey::from_bytes(public_key_).value();
  EXPECT_TRUE(records::verify_bytes(key, stored.payload_cbor, stored.signature).value());
  // Rebuilding the signable from the returned fields must give the very bytes that were stored and
  // signed. This ties the id, clock and issue time the caller sees to what the signature covers.
  records::PermissionGrantSignable expected{g->grant_id, me_, kBob, "chat", std::nullopt, g->lamport_clock,
                                            g->issued_at, std::nullopt};
  EXPECT_EQ(records::encode_signable(expected).value(), stored.payload_cbor);

  EXPECT_EQ(count("permission_events WHERE event_type = 'grant' AND entity_id = '" + g->grant_id + "'"), 1);
  EXPECT_TRUE(perms_.peer_has_capability(kBob, Capability::Chat).value());
  EXPECT_FALSE(perms_.peer_has_capability(kBob, Capability::Call).value());
  EXPECT_FALSE(perms_.peer_has_capability(kCarol, Capability::Chat).value());
}

TEST_F(PermissionsServiceTest, a_held_capability_is_not_issued_twice) {
  create_identity();
  auto first = perms_.grant_permission(kBob, Capability::Chat, std::nullopt).value();
  auto again = perms_.grant_permission(kBob, Capability::Chat, std::nullopt).value();
  // The same id, clock and signature show that the existing grant was returned, not a new one
  // signed in its place. The row and event counts below confirm that nothing was added.
  EXPECT_EQ(again.grant_id, first.grant_id);
  EXPECT_EQ(again.lamport_clock, first.lamport_clock);
  EXPECT_EQ(again.signature, first.signature);
  EXPECT_EQ(count("permissions_current"), 1);
  EXPECT_EQ(count("permission_events"), 1);
  EXPECT_EQ(perms_.get_chat_peers().value(), std::vector<std::string>{kBob});

  // One revocation ends the capability; a later grant is a new one.
  perms_.revoke_permission(first.grant_id).value();
  EXPECT_FALSE(perms_.peer_has_capability(kBob, Capability::Chat).value());
  auto renewed = perms_.grant_permission(kBob, Capability::Chat, std::nullopt).value();
  EXPECT_NE(renewed.grant_id, first.grant_id);
  EXPECT_GT(renewed.lamport_clock, first.lamport_clock);
}

TEST_F(PermissionsServiceTest, expiry_must_lie_in_the_future) {
  create_identity();
  // Zero gives an expiry equal to now, which is not in the future, and -1 lies in the past. The
  // maximum would overflow once added to the current time, so it must be rejected before the sum
  // is used; the minimum lands far in the past.
  for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(seconds);
    auto r = perms_.grant_permission(kBob, Capability::Chat, seconds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  }
  EXPECT_EQ(count("permissions_current"), 0);
  EXPECT_EQ(count("permission_events"), 0);
  EXPECT_EQ(lamport(), -1);  // no value drawn

  auto g = perms_.grant_permission(kBob, Capability::Call, 60).value();
  EXPECT_EQ(g.expires_at, g.issued_at + 60);
  EXPECT_TRUE(perms_.peer_has_capability(kBob, Capability::Call).value());
}

TEST_F(PermissionsServiceTest, an_expired_or_revoked_grant_is_not_active) {
  create_identity();
  auto g = perms_.grant_permission(kBob, Capability::WallRead, 60).value();
  // Moves the expiry to the current second instead of waiting out the 60. A grant whose expires_at
  // equals now already counts as expired, so the boundary is exclusive.
  db::test::exec_sql(*db_, "UPDATE permissions_current SET expires_at = " + std::to_string(db::unix_now()));
  EXPECT_FALSE(perms_.peer_has_capability(kBob, Capability::WallRead).value());
  EXPECT_TRUE(perms_.get_granted_permissions().value().empty());

  // An expired grant does not count as held, so this call issues a new one with its own id.
  auto h = perms_.grant_permission(kBob, Capability::WallRead, std::nullopt).value();
  EXPECT_NE(h.grant_id, g.grant_id);
  auto rev = perms_.revoke_permission(h.grant_id).value();
  EXPECT_EQ(rev.issuer_peer_id, me_);
  EXPECT_GT(rev.lamport_clock, 0u);
  auto key = crypto::Ed25519VerifyingKey::from_bytes(public_key_).value();
  // A revocation is signed over the grant id, the issuer, its own clock value and its time, so all
  // four are needed to verify it.
  records::PermissionRevokeSignable signable{h.grant_id, me_, rev.lamport_clock, rev.revoked_at};
  EXPECT_TRUE(records::verify_record(key, signable, rev.signature).value());
  // Revoking again passes and logs a second revocation.
  perms_.revoke_permission(h.grant_id).value();
  EXPECT_EQ(count("permission_events WHERE event_type = 'revoke'"), 2);
  EXPECT_TRUE(perms_.get_granted_permissions().value().empty());
}

TEST_F(PermissionsServiceTest, a_locked_identity_writes_nothing_but_still_answers_checks) {
  create_identity();
  auto g = perms_.grant_permission(kBob, Capability::Chat, std::nullopt).value();
  const auto clock = lamport();
  identity_->lock();

  // Carol holds nothing yet, so this grant needs a signature and fails. The later call for Bob
  // succeeds because his existing grant is found before any key is needed.
  auto granted = perms_.grant_permission(kCarol, Capability::Chat, std::nullopt);
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error(), AppError::identity_locked("Identity is locked"));
  auto revoked = perms_.revoke_permission(g.grant_id);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind(), ErrorKind::IdentityLocked);
  EXPECT_EQ(lamport(), clock);
  EXPECT_EQ(count("permissions_current"), 1);
  EXPECT_EQ(count("permission_events"), 1);

  EXPECT_TRUE(perms_.peer_has_capability(kBob, Capability::Chat).value());
  EXPECT_EQ(perms_.get_granted_permissions().value().size(), 1u);
  EXPECT_EQ(perms_.get_chat_peers().value().size(), 1u);
  // A capability already held is answered without the keys.
  EXPECT_EQ(perms_.grant_permission(kBob, Capability::Chat, std::nullopt).value().grant_id, g.grant_id);
}

TEST_F(PermissionsServiceTest, revocation_errors) {
  // With no identity there is no issuer, so even the read-only check returns an error rather than
  // false.
  auto none = perms_.grant_permission(kBob, Capability::Chat, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::identity_not_found("No identity"));
  EXPECT_EQ(perms_.peer_has_capability(kBob, Capability::Chat).error(), AppError::identity_not_found("No identity"));

  create_identity();
  EXPECT_EQ(perms_.revoke_permission("no-such-grant").error(), AppError::not_found("Grant not found"));
  // Written straight to the database because the service only issues grants as the local identity.
  // The empty payload and signature do not matter here, as revocation is refused on the issuer.
  db::upsert_permission_grant(*db_, db::NewPermissionGrant{"g-other", kCarol, me_, "chat", 1, std::nullopt, {}, {}})
      .value();
  EXPECT_EQ(perms_.revoke_permission("g-other").error(), AppError::unauthorized("Not the issuer of this grant"));
}

TEST_F(PermissionsServiceTest, received_grants_are_only_those_issued_to_self) {
  create_identity();
  EXPECT_FALSE(perms_.we_have_capability(kBob, Capability::WallRead).value());
  // A grant to oneself has the local peer as both issuer and subject, so it appears as received
  // without a second identity. The first argument of we_have_capability is the issuer, which is
  // why asking about Bob still gives false.
  perms_.grant_permission(me_, Capability::WallRead, std::nullopt).value();
  EXPECT_TRUE(perms_.we_have_capability(me_, Capability::WallRead).value());
  EXPECT_FALSE(perms_.we_have_capability(kBob, Capability::WallRead).value());
  auto received = perms_.get_received_permissions().value();
  ASSERT_EQ(received.size(), 1u);
  auto info = grant_info_json(received[0], db::unix_now());
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // The vectors are compared in order, so this fixes the sequence of the JSON keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_id", "issuer_peer_id", "subject_peer_id", "capability",
                                            "issued_at", "expires_at", "is_valid"}));
  EXPECT_EQ(info["is_valid"], true);
}

}  // namespace
}  // namespace ostrel::services
