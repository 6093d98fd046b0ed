// Adding a contact from a contact string: every check comes before any
// write; a valid string stores the issuer with both keys and grants
// "wall_read" and "chat" once each, also with the network stopped; the
// shareable addresses leave out loopback addresses by parsing them.
#include <gtest/gtest.h>

#include "src/crypto/base64.h"
#include "src/records/contact_bundle.h"
#include "tests/commands/contacts_fixture.h"

namespace ostrel::commands {
namespace {

using ipc::Json;
using services::test::TestPeer;
using test::ContactsPermissionsCommandsTest;
using test::kCreate;

// Turns generated peers into contact strings, sends them through the dispatcher and checks both
// the answer and the rows left in the database. One helper makes a valid bundle and another
// encodes it as the command's JSON arguments, so a test spoils the bundle or changes the
// identity's state before the call. Where a call must be refused, the contact and permission
// tables are counted afterwards, which would reveal a partial write. The loopback test stands
// apart: it calls the address check directly and uses no fixture.
records::ContactBundle bundle_of(const TestPeer& p) {
  return {"/ip4/203.0.113.5/tcp/4001/p2p/" + p.peer_id, "Bob", crypto::base64_encode(p.public_key),
          crypto::base64_encode(p.x25519_public), "bio", std::nullopt};
}
std::string args_of(const records::ContactBundle& b) {
  return Json{{"contactString", records::encode_contact_string(b).value()}}.dump();
}

class ContactStringTest : public ContactsPermissionsCommandsTest {
 protected:
  std::int64_t rows(const std::string& table) { return db::test::query_int(*db_, "SELECT COUNT(*) FROM " + table); }
};

TEST_F(ContactStringTest, adds_the_issuer_with_two_grants_once_each_while_the_network_is_stopped) {
  ok("create_identity", kCreate);
  TestPeer bob;
  // Built once, so both calls below send exactly the same string.
  const std::string args = args_of(bundle_of(bob));
  EXPECT_EQ(ok("add_contact_from_string", args), bob.peer_id);
  // Adding a known contact again is no error: it answers the same peer id.
  EXPECT_EQ(ok("add_contact_from_string", args), bob.peer_id);

  auto contact = ok("get_contact", peer_arg(bob));
  EXPECT_EQ(contact["displayName"], "Bob");
  EXPECT_EQ(contact["bio"], "bio");
  // Compared with the peer's raw bytes, which shows that the Base64 text of the bundle was decoded
  // before it was stored.
  auto stored = db::get_contact_by_peer_id(*db_, bob.peer_id).value().value();
  EXPECT_EQ(stored.public_key, bob.public_key);
  EXPECT_EQ(stored.x25519_public, bob.x25519_public);
  Json granted = ok("get_granted_permissions");
  ASSERT_EQ(granted.size(), 2u);
  // A set, because the order in which the two grants are listed is not part of this test.
  std::set<std::string> caps{granted[0]["capability"], granted[1]["capability"]};
  EXPECT_EQ(caps, (std::set<std::string>{"chat", "wall_read"}));
  // Two adds, but one event for each capability: a second round of grants would raise the count
  // above 2.
  EXPECT_EQ(rows("permission_events"), 2);
}

TEST_F(ContactStringTest, refuses_bad_bundles_before_writing_anything) {
  ok("create_identity", kCreate);
  TestPeer bob, mallory;
  // Each case starts from a fresh valid bundle and spoils one field, so the expected message can
  // come only from that field.
  auto with = [&](auto change) {
    auto b = bundle_of(bob);
    change(b);
    return args_of(b);
  };
  // One byte short but still encoded as proper Base64, so decoding succeeds and the length check
  // has to refuse it.
  std::vector<std::uint8_t> short_key(bob.public_key.begin(), bob.public_key.end() - 1);
  // Only the start of the details is compared, since several messages go on with the reason after
  // the colon. The key of another peer is well formed and of the right length, so only the
  // comparison with the peer id in the multiaddr can catch it.
  struct Case {
    const char* name;
    std::string args;
    const char* details_start;
  } cases[] = {
      {"short public key", with([&](auto& b) { b.public_key = crypto::base64_encode(short_key); }),
       "Validation error: Invalid public key length"},
      {"unpadded public key", with([&](auto& b) { b.public_key.pop_back(); }),
       "Validation error: Invalid public key: "},
      {"x25519 key not Base64", with([&](auto& b) { b.x25519_public = "!!"; }),
       "Validation error: Invalid x25519 key: "},
      {"x25519 key of 31 bytes",
       with([&](auto& b) { b.x25519_public = crypto::base64_encode(std::vector<std::uint8_t>(31, 9)); }),
       "Validation error: Invalid x25519 key length"},
      {"key of another peer", with([&](auto& b) { b.public_key = crypto::base64_encode(mallory.public_key); }),
       "Validation error: Public key does not match"},
      {"no /p2p/", with([&](auto& b) { b.multiaddr = "/ip4/203.0.113.5/tcp/4001"; }),
       "Validation error: No peer ID in multiaddr"},
      {"malformed address", with([&](auto& b) { b.multiaddr = "/ip4/999.1.1.1/tcp/1/p2p/" + bob.peer_id; }),
       "Validation error: Invalid multiaddress: "},
      {"unknown protocol", with([&](auto& b) { b.multiaddr = "/bogus/1/p2p/" + bob.peer_id; }),
       "Validation error: Invalid multiaddress: "},
      {"scheme in upper case", R"({"contactString":"OSTREL://e30"})", "Validation error: Invalid contact string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json err = error_of("add_contact_from_string", c.args);
    EXPECT_EQ(err["code"], "VALIDATION_ERROR");
    EXPECT_TRUE(err["details"].get<std::string>().starts_with(c.details_start)) << err.dump();
  }
  // Counted once after the loop: a row written by any case would still be here.
  EXPECT_EQ(rows("contacts"), 0);
  EXPECT_EQ(rows("permissions_current"), 0);
}

TEST_F(ContactStringTest, a_locked_identity_or_the_own_string_writes_nothing) {
  const std::string me = ok("create_identity", kCreate)["peerId"];
  auto info = identity_->get_identity_info().value().value();
  // The keys and the peer id belong together, so nothing but the check against the own identity
  // can refuse this bundle.
  records::ContactBundle own{"/ip4/203.0.113.5/tcp/1/p2p/" + me, "Alice", info.public_key, info.x25519_public,
                             std::nullopt, std::nullopt};
  EXPECT_EQ(error_of("add_contact_from_string", args_of(own))["details"],
            "Validation error: Cannot add self as contact");
  // Locked only after the own string was tried, so that each refusal has a single possible cause;
  // the string of bob below is valid.
  ok("lock_identity");
  TestPeer bob;
  EXPECT_EQ(code_of("add_contact_from_string", args_of(bundle_of(bob))), "IDENTITY_LOCKED");
  EXPECT_EQ(rows("contacts"), 0);
  EXPECT_EQ(rows("permissions_current"), 0);
}

TEST_F(ContactStringTest, shareable_commands_need_the_network) {
  EXPECT_EQ(code_of("get_shareable_addresses"), "NETWORK_NOT_INITIALIZED");
  EXPECT_EQ(code_of("get_shareable_contact_string"), "NETWORK_NOT_INITIALIZED");
}

TEST(LoopbackAddress, parses_the_address_instead_of_matching_text) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true},        {"/ip4/127.255.0.9/udp/1/quic-v1", true},
      {"/ip6/::1/tcp/1", true},              {"/ip4/10.127.0.1/tcp/1", false},
      {"/ip6/::10/tcp/1", false},            {"/ip6/2001:db8::1/tcp/1", false},
      {"/ip4/1.2.3.4/tcp/127", false},       {"/dns4/127.0.0.1.example/tcp/1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback_address(netstack::Multiaddr::from_string(c.address).value()), c.loopback);
  }
}

}  // namespace
}  // namespace ostrel::commands
