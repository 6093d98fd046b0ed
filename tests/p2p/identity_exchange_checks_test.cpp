// The identity exchange's checks on a peer's records: a request is answered
// only for its own signed requester; a response must bind the sending peer,
// its key and its signature, with bounded profile texts.
#include "src/p2p/identity_exchange_checks.h"

#include <gtest/gtest.h>

#include "tests/services/test_peer.h"

namespace ostrel::p2p {
namespace {

using services::test::TestPeer;

// Signs the bytes of the text as they are and copies the signature into the vector type the
// records hold.
std::vector<std::uint8_t> sign_text(const TestPeer& p, const std::string& text) {
  auto sig = p.signing_key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return {sig.begin(), sig.end()};
}
PeerId peer_id_of(const TestPeer& p) { return PeerId::from_base58(p.peer_id).value(); }

// The signature covers the peer ID and the timestamp, so a test that changes either afterwards
// gets a record whose signature no longer fits.
records::IdentityRequest signed_request(const TestPeer& p, std::int64_t ts = 1700000000) {
  return {p.peer_id, ts, sign_text(p, records::identity_request_text(p.peer_id, ts))};
}

// Only the peer ID, display name and timestamp go into the signed text. The keys, bio and avatar
// hash can be changed later without signing again, which lets a test reach the checks on those
// fields.
records::IdentityExchangeResponse signed_response(const TestPeer& p, std::string name = "Bob") {
  records::IdentityExchangeResponse r{p.peer_id, p.public_key, p.x25519_public, std::move(name),
                                      std::nullopt, std::nullopt, 1700000000, {}};
  r.signature = sign_text(p, records::identity_response_text(r.peer_id, r.display_name, r.timestamp));
  return r;
}

// The check returns a refusal, so a false result means the request is answered.
TEST(IdentityRequestCheck, answers_only_the_signed_requester_of_the_connection) {
  TestPeer alice, mallory;
  EXPECT_FALSE(identity_request_refusal(peer_id_of(alice), signed_request(alice)));
  // A negative timestamp passes as long as it is the one that was signed.
  EXPECT_FALSE(identity_request_refusal(peer_id_of(alice), signed_request(alice, -1)));

  auto forged = signed_request(alice);
  // The signature still covers 1700000000 while the record now says 1700000001.
  forged.timestamp += 1;
  auto short_sig = signed_request(alice);
  short_sig.signature.pop_back();
  // In the last row Mallory signs exactly the text Alice would have signed, so nothing but the key
  // is wrong.
  struct Case {
    const char* name;
    PeerId connection;
    records::IdentityRequest request;
  } cases[] = {
      {"another peer's request", peer_id_of(mallory), signed_request(alice)},
      {"signature over other text", peer_id_of(alice), forged},
      {"63-byte signature", peer_id_of(alice), short_sig},
      {"signed by another key", peer_id_of(alice),
       {alice.peer_id, 5, sign_text(mallory, records::identity_request_text(alice.peer_id, 5))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(identity_request_refusal(c.connection, c.request));
  }
}

TEST(IdentityResponseCheck, accepts_a_response_bound_to_its_sender) {
  TestPeer bob;
  EXPECT_FALSE(identity_response_refusal(peer_id_of(bob), signed_response(bob, "Bob: the builder")));
  // Not checked: the timestamp's age and the X25519 key (the contact service checks it).
  auto old = signed_response(bob);
  old.timestamp -= 3600;
  // The timestamp is part of the signed text. Without a new signature the response would be
  // refused for that, and the test would say nothing about age.
  old.signature = sign_text(bob, records::identity_response_text(old.peer_id, old.display_name, old.timestamp));
  EXPECT_FALSE(identity_response_refusal(peer_id_of(bob), old));
}

// Some responses break more than one rule, so the expected line also fixes which check comes
// first.
TEST(IdentityResponseCheck, refuses_in_order_with_its_line) {
  TestPeer bob, mallory;
  // Gives a fresh valid response each time, so that one case's change does not leak into the next.
  auto r = [&] { return signed_response(bob); };
  auto mismatch = r();
  // Bob's signature was made over his own ID and no longer fits either; the expected line shows
  // that the ID is compared before the signature.
  mismatch.peer_id = mallory.peer_id;
  auto k31 = r();
  k31.public_key.pop_back();
  auto k33 = r();
  k33.public_key.push_back(0);
  auto other_key = r();
  // This key has the right length, so it passes the length check and is caught only by the peer ID
  // derived from it.
  other_key.public_key = mallory.public_key;
  auto sig63 = r();
  sig63.signature.pop_back();
  auto renamed = r();
  renamed.display_name = "Eve";
  // The name is signed at its full length, one byte past the limit, so the signature holds and
  // only the size can refuse it.
  auto long_name = signed_response(bob, std::string(kMaxPeerDisplayNameBytes + 1, 'x'));
  auto long_bio = r();
  long_bio.bio = std::string(kMaxPeerBioBytes + 1, 'b');
  auto bad_avatar = r();
  // The avatar hash is not in the signed text, so this response gets past the signature and fails
  // on the form of the hash.
  bad_avatar.avatar_hash = "../../etc/passwd";
  struct Case {
    const char* name;
    records::IdentityExchangeResponse response;
    std::string line_start;
  } cases[] = {
      {"claims another peer", mismatch, "Identity response peer ID mismatch: expected " + bob.peer_id},
      {"31-byte key", k31, "Identity response from " + bob.peer_id + " has invalid public key length (expected 32, got 31)"},
      {"33-byte key", k33, "Identity response from " + bob.peer_id + " has invalid public key length (expected 32, got 33)"},
      {"key of another peer", other_key,
       "Identity response from " + bob.peer_id + ": public key derives peer ID " + mallory.peer_id},
      {"63-byte signature", sig63, "Identity response from " + bob.peer_id + " has invalid signature format"},
      {"signature over another name", renamed, "Identity response from " + bob.peer_id + " failed signature"},
      {"oversized display name", long_name, "Identity response from " + bob.peer_id + " has an oversized"},
      {"oversized bio", long_bio, "Identity response from " + bob.peer_id + " has an oversized"},
      {"malformed avatar hash", bad_avatar, "Identity response from " + bob.peer_id + " has a malformed avatar hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = identity_response_refusal(peer_id_of(bob), c.response);
    // Must be an ASSERT: the next line dereferences the result.
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(c.line_start)) << *line;
  }
}

}  // namespace
}  // namespace ostrel::p2p
