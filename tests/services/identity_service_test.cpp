// The identity service: create, lock, unlock, key copies and their wiping,
// signing, the stored reads and updates, and the poisoned keys lock.
#include "src/services/identity_service.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/db/repositories/identity_repo.h"
#include "src/records/signable_records.h"
#include "src/services/crypto_service.h"
#include "src/services/passphrase_hint.h"
#include "tests/db/db_test_util.h"
#include "tests/support/expect_app_error.h"

namespace ostrel::services {
namespace {

// The tests move one service between its two states: a stored row that outlasts locking, and keys
// held in memory from create or unlock until lock. Most work on the fixture's in-memory database;
// those needing a damaged row or a second identity open another. Rows that create_identity would
// not produce are written straight to the database. Secret handling is observed through counters
// and a hook in IdentityKeys, which belong to the class and not to one service, so counts are
// compared with a baseline. The later tests run threads against lock and unlock.
constexpr const char* kPassphrase = "correct horse battery staple";

// The hint "the usual" doesn't contain the default passphrase, which matters because creation
// refuses a hint that does.
records::CreateIdentityRequest request(std::string passphrase = kPassphrase, std::string name = "Alice") {
  records::CreateIdentityRequest r;
  r.display_name = std::move(name);
  r.passphrase = std::move(passphrase);
  r.bio = "hello";
  r.passphrase_hint = "the usual";
  return r;
}

// Takes the characters without a terminating zero, so "x" is one byte.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Exposes the keys lock guards, to end a write holder by an exception.
class ProbedIdentityService : public IdentityService {
 public:
  using IdentityService::IdentityService;
  // The exception leaves while the write guard is alive, so the guard is destroyed during
  // unwinding. That is what marks the lock as poisoned.
  void fail_while_writing() {
    auto guard = lock_keys_for_write();
    throw std::runtime_error("holder failed");
  }
};

class IdentityServiceTest : public ::testing::Test {
 protected:
  // db_ is declared before service_ and therefore built first, which the service needs as its
  // constructor argument.
  IdentityServiceTest() : db_(db::test::open_memory_db()), service_(std::make_shared<ProbedIdentityService>(db_)) {}

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<ProbedIdentityService> service_;
};

using ostrel::test::expect_error;

// ---- the locked state and the stored reads ----

TEST_F(IdentityServiceTest, fresh_service_is_locked_and_reads_work_without_keys) {
  EXPECT_FALSE(service_->is_unlocked());
  // Key access reports the locked state even though no identity exists: it doesn't look for a row.
  // Unlock, below, does read the row and so reports that nothing was found.
  expect_error(service_->get_keys().error(), ErrorKind::IdentityLocked, "Identity is locked");
  expect_error(service_->sign(bytes_of("x")).error(), ErrorKind::IdentityLocked, "Identity is locked");
  EXPECT_FALSE(service_->has_identity().value());
  expect_error(service_->get_peer_id().error(), ErrorKind::IdentityNotFound, "No identity found");
  // The absence of an identity is a normal answer here, an empty optional, but an error for
  // get_peer_id just above.
  EXPECT_FALSE(service_->get_identity_info().value().has_value());
  expect_error(service_->unlock(kPassphrase).error(), ErrorKind::IdentityNotFound, "No identity found");

  // Profile updates without a row succeed and change nothing.
  EXPECT_TRUE(service_->update_display_name("Bob"));
  EXPECT_TRUE(service_->update_bio(std::nullopt));
  // Clearing a hint needs no passphrase; setting one does.
  EXPECT_TRUE(service_->update_passphrase_hint(std::nullopt));
  EXPECT_FALSE(service_->has_identity().value());
}

// ---- create, lock, unlock ----

TEST_F(IdentityServiceTest, create_lock_unlock_keeps_the_peer_id_and_keys) {
  auto info = service_->create_identity(request());
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_TRUE(service_->is_unlocked());
  EXPECT_EQ(info->peer_id.size(), 52u);
  EXPECT_TRUE(info->peer_id.starts_with("12D3KooW"));
  EXPECT_EQ(info->public_key.size(), 44u);
  EXPECT_EQ(info->x25519_public.size(), 44u);
  EXPECT_EQ(info->display_name, "Alice");
  EXPECT_EQ(info->bio, "hello");
  EXPECT_EQ(info->passphrase_hint, "the usual");
  EXPECT_EQ(info->avatar_hash, std::nullopt);
  // Creation stamps both times with one value, so a later difference means an update.
  EXPECT_EQ(info->created_at, info->updated_at);

  // The row holds the public halves; the blob opens with the passphrase.
  auto row = db::get_local_identity(*db_).value().value();
  // This copy is independent of the service: it survives the lock below and is what the reloaded
  // keys are compared with.
  auto keys = service_->get_keys().value();
  EXPECT_EQ(row.peer_id, info->peer_id);
  EXPECT_EQ(db::Bytes(keys.public_key().begin(), keys.public_key().end()), row.public_key);
  const auto x_pub = keys.x25519_public();
  EXPECT_EQ(db::Bytes(x_pub.begin(), x_pub.end()), row.x25519_public);
  // The peer id is derived from the Ed25519 public key alone, so it can be recomputed from the
  // held keys.
  EXPECT_EQ(peer_id_text(keys.public_key()), info->peer_id);
  EXPECT_EQ(service_->get_peer_id().value(), info->peer_id);
  EXPECT_EQ(service_->get_identity_info().value(), *info);

  // Taken before the lock, to be compared with a signature made by the keys that come back from
  // the blob.
  const auto signature_before = service_->sign(bytes_of("message")).value();
  service_->lock();
  EXPECT_FALSE(service_->is_unlocked());
  EXPECT_EQ(service_->get_keys().error().kind(), ErrorKind::IdentityLocked);
  // The peer id is read from the row, so locking doesn't hide it.
  EXPECT_EQ(service_->get_peer_id().value(), info->peer_id);

  auto unlocked = service_->unlock(kPassphrase);
  ASSERT_TRUE(unlocked) << unlocked.error().debug();
  // Unlock returns the full record, unchanged in its times too: opening the identity is not an
  // update.
  EXPECT_EQ(*unlocked, *info);
  EXPECT_TRUE(service_->is_unlocked());
  auto again = service_->get_keys().value();
  EXPECT_EQ(again.public_key(), keys.public_key());
  EXPECT_EQ(again.x25519_public(), keys.x25519_public());
  // Pure Ed25519: the same message gives the same 64 bytes, and they verify.
  const auto signature_after = service_->sign(bytes_of("message")).value();
  EXPECT_EQ(signature_after, signature_before);
  // Must stop the test on failure: the fixed-size span below requires exactly 64 bytes.
  ASSERT_EQ(signature_after.size(), 64u);
  // The verifier is built from the stored public key and not from the held pair, so it ties the
  // signature to the row.
  auto verifier = crypto::Ed25519VerifyingKey::from_bytes(row.public_key).value();
  EXPECT_TRUE(verifier.verify(bytes_of("message"), std::span<const std::uint8_t, 64>(signature_after.data(), 64)));
}

TEST_F(IdentityServiceTest, each_create_draws_fresh_keys) {
  // A database takes one identity, so the second needs its own.
  auto other_db = db::test::open_memory_db();
  IdentityService other(other_db);
  auto a = service_->create_identity(request()).value();
  auto b = other.create_identity(request()).value();
  // Both requests were identical, passphrase included. Different keys therefore mean that they are
  // not derived from the passphrase.
  EXPECT_NE(a.peer_id, b.peer_id);
  EXPECT_NE(a.x25519_public, b.x25519_public);
}

TEST_F(IdentityServiceTest, create_refuses_empty_passphrase_and_existing_identity) {
  expect_error(service_->create_identity(request("")).error(), ErrorKind::Validation, "Passphrase must not be empty");
  // The refusal comes before anything is stored or held.
  EXPECT_FALSE(service_->has_identity().value());
  EXPECT_FALSE(service_->is_unlocked());

  // An empty display name is accepted.
  auto first = service_->create_identity(request(kPassphrase, "")).value();
  EXPECT_EQ(first.display_name, "");
  // Kept to show that the refused creations below don't replace the keys in memory.
  const auto keys = service_->get_keys().value();

  // The existing row is checked before the passphrase: the same call with an empty one gives this
  // error too, where an empty database gave a validation error.
  expect_error(service_->create_identity(request("another", "Mallory")).error(), ErrorKind::AlreadyExists,
               "Identity already exists");
  // The existing identity is the answer whatever the passphrase.
  expect_error(service_->create_identity(request("", "Mallory")).error(), ErrorKind::AlreadyExists,
               "Identity already exists");
  EXPECT_EQ(service_->get_identity_info().value(), first);
  EXPECT_EQ(service_->get_keys().value().public_key(), keys.public_key());
}

TEST_F(IdentityServiceTest, wrong_passphrase_leaves_the_earlier_state) {
  auto info = service_->create_identity(request()).value();
  // Held from before the failed attempt, since a wrong passphrase must not cost the user the keys
  // already open.
  const auto held = service_->get_keys().value().public_key();

  // Unlocked before: stays unlocked with the same keys.
  expect_error(service_->unlock("wrong").error(), ErrorKind::IdentityInvalidPassphrase,
               "Decryption failed - invalid passphrase");
  ASSERT_TRUE(service_->is_unlocked());
  EXPECT_EQ(service_->get_keys().value().public_key(), held);

  // Locked before: stays locked.
  service_->lock();
  // Unlock treats an empty passphrase as merely wrong; the separate message for it belongs to
  // creation.
  EXPECT_EQ(service_->unlock("").error().kind(), ErrorKind::IdentityInvalidPassphrase);
  EXPECT_FALSE(service_->is_unlocked());
  EXPECT_EQ(service_->get_identity_info().value(), info);
}

// A row whose blob holds secrets of the given lengths (or other keys).
void insert_row(db::Database& db, std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> x_public,
                std::string peer_id, std::span<const std::uint8_t> seed, std::span<const std::uint8_t> x_secret) {
  // Writes the row directly, past the checks of create_identity, which is how the mismatched and
  // wrongly sized keys get in.
  db::LocalIdentityRecord row;
  row.peer_id = std::move(peer_id);
  row.public_key.assign(public_key.begin(), public_key.end());
  row.x25519_public.assign(x_public.begin(), x_public.end());
  // Encrypted with the right passphrase, so that unlocking gets past decryption and reaches the
  // checks on the content.
  row.private_key_encrypted = encrypt_private_keys(seed, x_secret, kPassphrase).value();
  row.display_name = "Row";
  // A failed assertion here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(db::insert_local_identity(db, row));
}

// The case 33/31 has both lengths wrong and expects the Ed25519 message, which is what fixes the
// order of the checks.
TEST_F(IdentityServiceTest, unlock_checks_key_lengths_seed_first) {
  struct Case {
    std::size_t seed_len, x_len;
    const char* error;
  };
  const Case cases[] = {
      {31, 32, "Invalid Ed25519 key length"},
      {33, 31, "Invalid Ed25519 key length"},
      {0, 0, "Invalid Ed25519 key length"},
      {32, 31, "Invalid X25519 key length"},
      {32, 33, "Invalid X25519 key length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seed_len << "/" << c.x_len);
    auto db = db::test::open_memory_db();
    // The public keys are filler and don't belong to the seed. Since the length error is expected
    // and not a key mismatch, lengths must be checked before the halves are compared.
    const std::vector<std::uint8_t> seed(c.seed_len, 7), x(c.x_len, 9), pub(32, 1);
    insert_row(*db, pub, pub, "peer", seed, x);
    // The counter covers the whole process, so the test looks at the change and not at the number
    // itself.
    const auto baseline = IdentityKeys::secret_buffers_held();
    IdentityService service(db);
    expect_error(service.unlock(kPassphrase).error(), ErrorKind::Crypto, c.error);
    EXPECT_FALSE(service.is_unlocked());
    // A refused unlock must not leave a decrypted secret behind in a key buffer.
    EXPECT_EQ(IdentityKeys::secret_buffers_held(), baseline);
  }
}

TEST_F(IdentityServiceTest, unlock_refuses_keys_that_do_not_match_the_row) {
  // The real keys of one identity, and a row naming another.
  const std::vector<std::uint8_t> seed(32, 3), x_secret(32, 4);
  // Both public halves are computed from the secrets that go into the blob, so the first case is
  // truly consistent.
  const auto own = crypto::Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)).value();
  const auto own_x = crypto::x25519_public_key(std::span<const std::uint8_t, 32>(x_secret.data(), 32));
  const auto other = crypto::Ed25519SigningKey::generate();

  // The two keys are spans, which don't own their bytes. What they view has to outlive the table.
  struct Case {
    const char* name;
    std::span<const std::uint8_t> public_key;
    std::span<const std::uint8_t> x_public;
    std::string peer_id;
    bool ok;
  };
  const std::vector<std::uint8_t> wrong_x(32, 0x55);
  // The matching row is the control: it shows that the altered field causes the refusals. In the
  // second case the peer id fits the row's public key, so the row agrees with itself and only the
  // comparison with the decrypted seed reveals it. The last two change a single field each.
  const Case cases[] = {
      {"matching", own.public_key(), own_x, peer_id_text(own.public_key()), true},
      {"other ed25519 key", other.public_key(), own_x, peer_id_text(other.public_key()), false},
      {"other x25519 key", own.public_key(), wrong_x, peer_id_text(own.public_key()), false},
      {"other peer id", own.public_key(), own_x, peer_id_text(other.public_key()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = db::test::open_memory_db();
    insert_row(*db, c.public_key, c.x_public, c.peer_id, seed, x_secret);
    IdentityService service(db);
    auto r = service.unlock(kPassphrase);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_TRUE(service.is_unlocked());
    } else {
      // The three mismatches give one message, which doesn't say which field differed.
      expect_error(r.error(), ErrorKind::Crypto, "Key mismatch");
      EXPECT_FALSE(service.is_unlocked());
    }
  }
}

// ---- wiping ----

std::mutex g_wipes_mutex;
// Holds what each wiped buffer contained when the hook ran. The mutex above guards it, as a wipe
// can happen on whichever thread destroys a key copy.
std::vector<std::vector<std::uint8_t>> g_wipes;

// Copies the bytes, because the span merely views a buffer that is about to go away.
void record_wipe(std::span<const std::uint8_t> zeroed) {
  std::lock_guard<std::mutex> lock(g_wipes_mutex);
  g_wipes.emplace_back(zeroed.begin(), zeroed.end());
}

TEST_F(IdentityServiceTest, every_key_copy_and_the_held_keys_are_wiped) {
  g_wipes.clear();
  IdentityKeys::set_wipe_hook_for_test(record_wipe);
  // Read before the identity exists, so the counts below are relative to whatever else holds keys.
  const auto baseline = IdentityKeys::secret_buffers_held();

  ASSERT_TRUE(service_->create_identity(request()));
  EXPECT_EQ(IdentityKeys::secret_buffers_held(), baseline + 2);  // the held pair
  {
    // A copy owns its own two buffers. The held pair, this copy and the copy of it make 2 + 2 + 2
    // = 6 above the baseline.
    auto copy = service_->get_keys().value();
    auto copy_of_copy = copy;
    EXPECT_EQ(IdentityKeys::secret_buffers_held(), baseline + 6);
  }
  // Leaving the block destroyed both copies, and their four buffers went with them.
  EXPECT_EQ(IdentityKeys::secret_buffers_held(), baseline + 2);
  ASSERT_TRUE(service_->sign(bytes_of("m")));
  ASSERT_TRUE(service_->sign_with_identity(records::LikeSignable{"post", "peer", "like", 2}));
  // Signing works on a short-lived copy, which is gone by the time the call returns.
  EXPECT_EQ(IdentityKeys::secret_buffers_held(), baseline + 2);

  // Unlock while unlocked replaces (and wipes) the held pair.
  ASSERT_TRUE(service_->unlock(kPassphrase));
  EXPECT_EQ(IdentityKeys::secret_buffers_held(), baseline + 2);
  service_->lock();
  // Back to the baseline: the service holds no secret after lock.
  EXPECT_EQ(IdentityKeys::secret_buffers_held(), baseline);
  service_->lock();  // nothing held: no error
  IdentityKeys::set_wipe_hook_for_test(nullptr);

  // Two copies x 2 buffers; sign and sign_with_identity one copy each; the
  // pair held since create, replaced by unlock; the unlocked pair, by lock.
  ASSERT_EQ(g_wipes.size(), 4u + 2u + 2u + 2u + 2u);
  for (const auto& buffer : g_wipes) {
    EXPECT_EQ(buffer.size(), 32u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(32, 0));
  }
}

TEST(IdentityKeysTest, wipe_zeroes_and_releases_both_secrets) {
  // Two different fill bytes, so that swapping the seed and the X25519 secret would be noticed.
  const std::vector<std::uint8_t> seed(32, 0xAB), x(32, 0xCD);
  auto keys = IdentityKeys::from_secrets(seed, x).value();
  EXPECT_EQ(std::vector<std::uint8_t>(keys.x25519_secret().begin(), keys.x25519_secret().end()), x);
  EXPECT_EQ(std::vector<std::uint8_t>(keys.ed25519_seed().begin(), keys.ed25519_seed().end()), seed);
  // A move hands the buffers over and leaves the source empty, so a secret isn't held twice and
  // isn't wiped twice.
  auto moved = std::move(keys);
  EXPECT_TRUE(keys.wiped());  // NOLINT: the moved-from value holds nothing
  EXPECT_FALSE(moved.wiped());
  // Wiping by hand empties a value that is still in scope, without waiting for its destructor.
  moved.wipe();
  EXPECT_TRUE(moved.wiped());
}

// ---- profile updates ----

TEST_F(IdentityServiceTest, profile_updates_change_the_row_but_not_the_keys) {
  auto info = service_->create_identity(request()).value();
  // An empty name is stored as an empty string, while nullopt for the bio removes the value.
  ASSERT_TRUE(service_->update_display_name(""));
  ASSERT_TRUE(service_->update_bio(std::nullopt));
  ASSERT_TRUE(service_->update_passphrase_hint("new hint", kPassphrase));
  auto now = service_->get_identity_info().value().value();
  EXPECT_EQ(now.display_name, "");
  EXPECT_EQ(now.bio, std::nullopt);
  EXPECT_EQ(now.passphrase_hint, "new hint");
  EXPECT_EQ(now.peer_id, info.peer_id);
  EXPECT_EQ(now.public_key, info.public_key);
  // Not strictly greater: the update may fall within the same clock tick as the creation.
  EXPECT_GE(now.updated_at, info.updated_at);
  EXPECT_EQ(now.created_at, info.created_at);
}

// ---- the keys lock ----

TEST_F(IdentityServiceTest, poisoned_keys_lock_is_taken_over_with_an_error_line_each_time) {
  ASSERT_TRUE(service_->create_identity(request()));
  // The guard is released by the unwinding, so later calls can take the lock; just the poisoned
  // mark remains.
  EXPECT_THROW(service_->fail_while_writing(), std::runtime_error);
  EXPECT_TRUE(service_->keys_lock_poisoned());

  ::testing::internal::CaptureStderr();
  // Both calls in this capture take the lock for reading, and each should write its own line.
  EXPECT_TRUE(service_->is_unlocked());
  EXPECT_TRUE(service_->get_keys());
  const std::string reads = ::testing::internal::GetCapturedStderr();
  const std::string read_line =
      "Identity keys RwLock was poisoned (a thread panicked while holding it). Recovering read access.";
  std::size_t count = 0;
  // Restarting one character after a match finds every occurrence. Two reads must give exactly two
  // lines, so the message isn't limited to the first recovery.
  for (auto at = reads.find(read_line); at != std::string::npos; at = reads.find(read_line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << reads;

  ::testing::internal::CaptureStderr();
  // Locking needs write access, and its message differs from the read one in the last sentence.
  service_->lock();
  const std::string writes = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(writes.find("Identity keys RwLock was poisoned (a thread panicked while holding it). "
                        "Recovering write access."),
            std::string::npos)
      << writes;
  EXPECT_FALSE(service_->is_unlocked());
  // Recovery doesn't clear the mark, which is why the error line comes back at each access.
  EXPECT_TRUE(service_->keys_lock_poisoned());
}

// ---- shared secrets kept with the keys ----

crypto::X25519PublicKey fresh_x25519_public() { return crypto::x25519_public_key(crypto::x25519_generate_secret().span().first<32>()); }

TEST_F(IdentityServiceTest, shared_secrets_match_x25519_and_are_wiped_on_lock) {
  ASSERT_TRUE(service_->create_identity(request()));
  const auto peer_a = fresh_x25519_public();
  const auto peer_b = fresh_x25519_public();
  // Computes the secret directly from a copy of the private key, past the kept ones, as an
  // independent answer. It needs the keys, so it can be called only while unlocked.
  auto expected = [&](const crypto::X25519PublicKey& peer) {
    return crypto::x25519(service_->get_keys().value().x25519_secret(), peer);
  };
  // Creating an identity derives nothing in advance; a secret is added when a peer is first asked
  // for.
  EXPECT_EQ(service_->shared_secrets_kept(), 0u);
  EXPECT_EQ(service_->shared_secret_with(peer_a).value(), expected(peer_a));
  EXPECT_EQ(service_->shared_secret_with(peer_a).value(), expected(peer_a));  // the kept one
  // Two requests for one peer left one entry, so the second did not add its own.
  EXPECT_EQ(service_->shared_secrets_kept(), 1u);
  EXPECT_EQ(service_->shared_secret_with(peer_b).value(), expected(peer_b));
  EXPECT_NE(expected(peer_a), expected(peer_b));
  EXPECT_EQ(service_->shared_secrets_kept(), 2u);

  service_->lock();
  // The kept secrets are as sensitive as the keys they come from and must leave memory with them.
  EXPECT_EQ(service_->shared_secrets_kept(), 0u);
  expect_error(service_->shared_secret_with(peer_a).error(), ErrorKind::IdentityLocked, "Identity is locked");
  // The refused request must not have added an entry either.
  EXPECT_EQ(service_->shared_secrets_kept(), 0u);

  // Unlocking stores the keys afresh: nothing kept from before.
  ASSERT_TRUE(service_->unlock(kPassphrase));
  EXPECT_EQ(service_->shared_secrets_kept(), 0u);
  EXPECT_EQ(service_->shared_secret_with(peer_a).value(), expected(peer_a));
  ASSERT_TRUE(service_->unlock(kPassphrase));
  // Unlocking while already unlocked also empties the store, even though the same keys come back.
  EXPECT_EQ(service_->shared_secrets_kept(), 0u);
}

TEST_F(IdentityServiceTest, shared_secret_refuses_locked_first_then_bad_key_lengths) {
  const std::vector<std::uint8_t> short_key(31, 9);
  // The key is too short as well, yet the locked state is reported: it is checked first.
  expect_error(service_->shared_secret_with(short_key).error(), ErrorKind::IdentityLocked, "Identity is locked");
  ASSERT_TRUE(service_->create_identity(request()));
  // The sizes lie right beside the valid 32 on both sides, with the empty key and the double
  // length as extremes.
  for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
    const std::vector<std::uint8_t> key(size, 9);
    expect_error(service_->shared_secret_with(key).error(), ErrorKind::Crypto, "Invalid X25519 key");
  }
  // Refused keys must not take up room among the kept secrets.
  EXPECT_EQ(service_->shared_secrets_kept(), 0u);
  // A low-order key gives the all-zero secret, as X25519 itself does.
  const crypto::X25519PublicKey zero{};
  EXPECT_EQ(service_->shared_secret_with(zero).value(), crypto::SecretBytes(32));
}

TEST_F(IdentityServiceTest, shared_secrets_kept_are_bounded) {
  ASSERT_TRUE(service_->create_identity(request()));
  crypto::X25519PublicKey peer{};
  // The bound is inclusive, so this asks for kSharedSecretsKept + 3 different peers, three more
  // than may be kept.
  for (std::size_t i = 0; i <= IdentityService::kSharedSecretsKept + 2; ++i) {
    // The counter is spread over two bytes to keep the peers distinct beyond 255: i = 300 gives 44
    // here and 1 in the next byte.
    peer[0] = static_cast<std::uint8_t>(i);
    peer[1] = static_cast<std::uint8_t>(i >> 8);
    // Keeps the first key, for i = 0, from being all zero.
    peer[2] = 1;
    ASSERT_TRUE(service_->shared_secret_with(peer));
  }
  EXPECT_EQ(service_->shared_secrets_kept(), IdentityService::kSharedSecretsKept);
  // The latest is among those kept, and still right.
  EXPECT_EQ(service_->shared_secret_with(peer).value(),
            crypto::x25519(service_->get_keys().value().x25519_secret(), peer));
  // Asking again for a peer did not push the count past the bound.
  EXPECT_EQ(service_->shared_secrets_kept(), IdentityService::kSharedSecretsKept);
}

// The danger is a worker that took the keys before the lock and finishes its derivation after it.
// Its result must not be kept, or a secret would remain in a locked service.
TEST_F(IdentityServiceTest, no_shared_secret_outlives_a_lock_while_others_derive) {
  ASSERT_TRUE(service_->create_identity(request()));
  std::vector<crypto::X25519PublicKey> peers;
  // Few enough peers that the workers keep coming back to them, so both new and kept secrets are
  // requested during the run.
  for (int i = 0; i < 8; ++i) peers.push_back(fresh_x25519_public());
  std::atomic<bool> stop{false};
  std::atomic<int> derived{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      // Workers start at different peers: worker 1 asks for 1, 2 and so on up to 7, then 0.
      for (std::size_t i = t; !stop.load(); ++i) {
        auto s = service_->shared_secret_with(peers[i % peers.size()]);
        if (s) {
          // Counts successful answers, whether newly computed or already kept. The main thread
          // uses it to see that the workers are busy.
          ++derived;
        } else if (s.error().kind() != ErrorKind::IdentityLocked) {
          // Being locked is an expected answer here; a different error is not.
          ++wrong;
        }
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    // Waiting for 20 more successes makes sure the workers are in full swing when the lock falls,
    // not still starting up.
    const int before = derived.load();
    while (derived.load() < before + 20) std::this_thread::yield();
    service_->lock();
    // Locked while the others keep asking: nothing is kept.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(service_->shared_secrets_kept(), 0u) << "round " << round;
    // The workers succeed only while unlocked, so without this the wait in the next round would
    // not end.
    ASSERT_TRUE(service_->unlock(kPassphrase));
  }
  // Must come before the joins, as the workers loop until they see it.
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(IdentityServiceTest, readers_run_while_the_identity_is_locked_and_unlocked) {
  ASSERT_TRUE(service_->create_identity(request()));
  // The same identity is unlocked each time, so this value holds for the whole test.
  const auto public_key = service_->get_keys().value().public_key();
  std::atomic<bool> stop{false};
  // signed_ok counts key copies obtained; the readers don't sign.
  std::atomic<int> signed_ok{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto keys = service_->get_keys();
        if (keys) {
          // A reader must get the complete pair or the locked error. A different public key would
          // mean it saw the keys in the middle of a replacement.
          if (keys->public_key() != public_key) ++wrong;
          ++signed_ok;
        } else if (keys.error().kind() != ErrorKind::IdentityLocked) {
          ++wrong;
        }
      }
    });
  }
  // Each unlock costs one key derivation; a few rounds suffice.
  for (int i = 0; i < 3; ++i) {
    // Opens the window in which the readers should get the locked error, until the unlock on the
    // next line ends it.
    service_->lock();
    EXPECT_TRUE(service_->unlock(kPassphrase)) << "round " << i;
  }
  stop = true;
  // The readers use locals of this test by reference, so they have to finish before it returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- the passphrase hint ----

TEST(PassphraseHint, holds_the_passphrase_ignoring_case_and_spaces) {
  struct Case {
    const char* hint;
    const char* passphrase;
    bool holds;
  };
  // Case and whitespace are dropped on both sides before searching: "CorrectHorse Battery!"
  // becomes "correcthorsebattery!", which contains "correcthorsebattery". Tabs, newlines and the
  // no-break space (bytes c2 a0) count as whitespace. The same words in another order don't match.
  // A passphrase of blanks alone shrinks to nothing and must give false, though an empty string is
  // found in any text.
  const Case cases[] = {
      {"my correct horse battery", "correct horse battery", true},
      {"CorrectHorse Battery!", "correct horse battery", true},
      {"correct\thorse\nbattery", "correcthorsebattery", true},
      {"correct\xc2\xa0horse battery", "correct horse battery", true},
      {"the horse that is correct", "correct horse battery", false},
      {"", "correct horse battery", false},
      {"anything", "   ", false},
      {"pass phrase", "phrase", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hint) + " / " + c.passphrase);
    EXPECT_EQ(hint_holds_passphrase(c.hint, c.passphrase), c.holds);
  }
}

TEST_F(IdentityServiceTest, a_hint_that_gives_the_passphrase_away_is_refused_or_cleared) {
  // At creation.
  auto bad = request();
  // Without case and spaces this is "mycorrecthorsebatterystaple!", which contains the whole
  // passphrase.
  bad.passphrase_hint = "my Correct Horse battery staple!";
  expect_error(service_->create_identity(bad).error(), ErrorKind::Validation, "The hint must not contain your passphrase");
  // The hint is checked before the row is written, so the next creation starts from an empty
  // database.
  EXPECT_FALSE(service_->has_identity().value());
  ASSERT_TRUE(service_->create_identity(request()));

  // A change needs the passphrase, which it must not contain; blank clears.
  expect_error(service_->update_passphrase_hint("stable").error(), ErrorKind::Validation,
               "Enter your passphrase to change the hint");
  // The passphrase given must open the identity. Otherwise the comparison with the hint would be
  // made against a text that isn't the passphrase.
  EXPECT_FALSE(service_->update_passphrase_hint("stable", "wrong passphrase"));
  expect_error(service_->update_passphrase_hint("it is correcthorsebatterystaple", kPassphrase).error(),
               ErrorKind::Validation, "The hint must not contain your passphrase");
  // None of the three refused changes touched the hint stored at creation.
  EXPECT_EQ(service_->get_identity_info().value()->passphrase_hint, "the usual");
  ASSERT_TRUE(service_->update_passphrase_hint("stable", kPassphrase));
  EXPECT_EQ(service_->get_identity_info().value()->passphrase_hint, "stable");
  // A hint of spaces is stored as no hint, and like nullopt it needs no passphrase.
  ASSERT_TRUE(service_->update_passphrase_hint("  "));
  EXPECT_EQ(service_->get_identity_info().value()->passphrase_hint, std::nullopt);

  // A hint stored before the check is cleared by the next unlock.
  ASSERT_TRUE(db::set_local_passphrase_hint(*db_, std::string("correct horse battery staple"), 1));
  service_->lock();
  // The hint can be compared at this moment because unlock is given the passphrase in plain text;
  // the row holds no readable copy of it.
  ASSERT_TRUE(service_->unlock(kPassphrase));
  EXPECT_EQ(service_->get_identity_info().value()->passphrase_hint, std::nullopt);
}

}  // namespace
}  // namespace ostrel::services
