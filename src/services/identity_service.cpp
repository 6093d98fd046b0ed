/*
 * Creates, unlocks and locks the local identity and lends its keys to signing and key agreement.
 * Creating and unlocking do their slow work on local keys and hand them to store_keys only once
 * all checks have passed. The key slot sits behind a read/write lock, and a cache of X25519 shared
 * secrets behind a second mutex; where both are needed, the key lock is taken first. Replacing or
 * wiping the keys also empties the cache, since its entries belong to the old keys. The profile
 * fields are read and written in the database without needing the keys.
 */
#include "src/services/identity_service.h"

#include <algorithm>
#include <exception>

#include "src/crypto/random.h"
#include "src/db/repositories/identity_repo.h"
#include "src/logging/log.h"
#include "src/services/crypto_service.h"
#include "src/services/media_service.h"
#include "src/services/passphrase_hint.h"

namespace ostrel::services {
namespace {

constexpr const char* kTarget = "ostrel_lib::services::identity_service";

// Called by wipe_secret with the buffer after it was wiped and before it is released, so a test
// can look at what is left. Atomic because keys may be wiped on any thread.
std::atomic<IdentityKeys::WipeHook> g_wipe_hook{nullptr};
// Counts the non-empty secret buffers inside IdentityKeys objects, two for each object holding
// both secrets. An unlocked service with one copy handed out by get_keys makes 4.
std::atomic<std::int64_t> g_secret_buffers{0};

void wipe_secret(crypto::SecretBytes& secret) noexcept {
  // An empty buffer was already wiped or moved away. Returning here keeps a repeated wipe from
  // lowering the count twice.
  if (secret.empty()) return;
  crypto::wipe(secret.span());
  if (auto hook = g_wipe_hook.load()) hook(secret.span());
  secret.clear();
  g_secret_buffers.fetch_sub(1);
}

void count_held(const crypto::SecretBytes& secret) {
  if (!secret.empty()) g_secret_buffers.fetch_add(1);
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// ---- IdentityKeys ----

IdentityKeys::IdentityKeys(crypto::Ed25519SigningKey signing_key, crypto::SecretBytes seed,
                           crypto::SecretBytes x25519_secret)
    : signing_key_(std::move(signing_key)), seed_(std::move(seed)), x25519_secret_(std::move(x25519_secret)) {
  count_held(seed_);
  count_held(x25519_secret_);
}

Result<IdentityKeys> IdentityKeys::from_secrets(std::span<const std::uint8_t> ed25519_seed,
                                                std::span<const std::uint8_t> x25519_secret) {
  // Must come before the fixed 32-byte span below, which would read past the end of a shorter
  // seed. Decryption returns secrets of whatever length the blob holds, so this is a real case.
  if (ed25519_seed.size() != crypto::kEd25519SeedSize) return AppError::crypto("Invalid Ed25519 key length");
  crypto::SecretBytes seed(ed25519_seed);
  auto signing_key =
      crypto::Ed25519SigningKey::from_seed(std::span<const std::uint8_t, crypto::kEd25519SeedSize>(seed.data(), 32));
  if (!signing_key) return AppError::crypto("Failed to convert Ed25519 signing key: " + signing_key.error().message);
  // The signing key just built (and the seed copy) go when this returns.
  if (x25519_secret.size() != crypto::kX25519KeySize) return AppError::crypto("Invalid X25519 key length");
  return IdentityKeys(std::move(*signing_key), std::move(seed), crypto::SecretBytes(x25519_secret));
}

// A copy owns two more buffers, so the count goes up with it.
IdentityKeys::IdentityKeys(const IdentityKeys& other)
    : signing_key_(other.signing_key_), seed_(other.seed_), x25519_secret_(other.x25519_secret_) {
  count_held(seed_);
  count_held(x25519_secret_);
}

IdentityKeys::IdentityKeys(IdentityKeys&& other) noexcept
    : signing_key_(other.signing_key_), seed_(std::move(other.seed_)), x25519_secret_(std::move(other.x25519_secret_)) {
  // The buffers changed hands: the count stays, and the source holds none.
}

IdentityKeys& IdentityKeys::operator=(const IdentityKeys& other) {
  // Without this test, assigning an object to itself would wipe the source before it is copied.
  if (this != &other) {
    // The old buffers go through wipe() first, so that they are wiped and taken off the count
    // before new ones replace them.
    wipe();
    signing_key_ = other.signing_key_;
    seed_ = other.seed_;
    x25519_secret_ = other.x25519_secret_;
    count_held(seed_);
    count_held(x25519_secret_);
  }
  return *this;
}

// Nothing is counted here because the incoming buffers were counted when they were made. With two
// objects of 2 buffers each, the count is 4, falls to 2 in wipe() and stays 2 after the move.
IdentityKeys& IdentityKeys::operator=(IdentityKeys&& other) noexcept {
  if (this != &other) {
    wipe();
    signing_key_ = other.signing_key_;
    seed_ = std::move(other.seed_);
    x25519_secret_ = std::move(other.x25519_secret_);
  }
  return *this;
}

void IdentityKeys::wipe() noexcept {
  wipe_secret(seed_);
  wipe_secret(x25519_secret_);
}

void IdentityKeys::set_wipe_hook_for_test(WipeHook hook) { g_wipe_hook.store(hook); }

std::int64_t IdentityKeys::secret_buffers_held() { return g_secret_buffers.load(); }

// ---- guards ----

IdentityService::ReadGuard::ReadGuard(IdentityService& s) : lock_(s.keys_mutex_), slot_(s.keys_) {
  // The flag is read once the lock is held. It leads to an error in the log but does not refuse
  // access.
  if (s.poisoned_.load()) {
    OSTREL_ERROR(kTarget,
                 "Identity keys RwLock was poisoned (a thread panicked while holding it). Recovering read access.");
  }
}

IdentityService::WriteGuard::WriteGuard(IdentityService& s)
    : lock_(s.keys_mutex_), slot_(s.keys_), poisoned_(s.poisoned_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (poisoned_.load()) {
    OSTREL_ERROR(kTarget,
                 "Identity keys RwLock was poisoned (a thread panicked while holding it). Recovering write access.");
  }
}

IdentityService::WriteGuard::~WriteGuard() {
  // Released while an exception unwinds past the holder: the slot may be
  // half-changed, so say so at every later take.
  if (std::uncaught_exceptions() > exceptions_at_entry_) poisoned_.store(true);
}

// ---- IdentityService ----

IdentityService::IdentityService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

Result<bool> IdentityService::has_identity() { return db::has_local_identity(*db_); }

// The answer is a snapshot: another thread may lock the identity right after. Code that needs the
// keys should call get_keys and handle its error.
bool IdentityService::is_unlocked() { return lock_keys_for_read().keys().has_value(); }

// Wiping the old keys, dropping the cache and storing the new keys happen under one write lock.
// shared_secret_with holds the read lock while it works, so it cannot slip a secret of the old
// keys into the cache of the new ones.
void IdentityService::store_keys(IdentityKeys keys) {
  auto guard = lock_keys_for_write();
  if (guard.keys()) guard.keys()->wipe();
  forget_shared_secrets();
  guard.keys() = std::move(keys);
}

void IdentityService::forget_shared_secrets() {
  // Callers already hold the key lock. Taking the two in the opposite order elsewhere could
  // deadlock.
  std::lock_guard cache(shared_secrets_mutex_);
  shared_secrets_.clear();  // each value wipes itself
}

Result<records::IdentityInfo> IdentityService::create_identity(records::CreateIdentityRequest request) {
  // Refers to the request's own passphrase string and wipes it on every way out of the function,
  // early errors included.
  struct PassphraseWiper {
    std::string& text;
    ~PassphraseWiper() { crypto::wipe(text); }
  } wipe_passphrase{request.passphrase};

  auto exists = db::has_local_identity(*db_);
  if (!exists) return exists.error();
  if (*exists) return AppError::already_exists("Identity already exists");
  // An empty passphrase would leave the keys protected by nothing.
  if (request.passphrase.empty()) {
    return AppError::validation("Passphrase must not be empty");
  }
  if (request.passphrase_hint && hint_holds_passphrase(*request.passphrase_hint, request.passphrase)) {
    return AppError::validation(std::string(kHintHoldsPassphrase));
  }

  // The two secrets are drawn independently; the X25519 secret is not derived from the Ed25519
  // seed.
  crypto::SecretBytes seed(crypto::kEd25519SeedSize);
  crypto::random_bytes(seed.span());
  crypto::SecretBytes x25519_secret(crypto::kX25519KeySize);
  crypto::random_bytes(x25519_secret.span());
  auto keys = IdentityKeys::from_secrets(seed, x25519_secret);
  // from_secrets made its own copies, so the originals are dropped at once, before the result is
  // checked and before the slow key derivation.
  seed.clear();
  x25519_secret.clear();
  if (!keys) return keys.error();

  auto peer_id = peer_id_from_signing_key(keys->ed25519_seed());
  if (!peer_id) return peer_id.error();
  OSTREL_INFO(kTarget, "Derived peer ID from signing key: {} (length: {})", *peer_id, peer_id->size());

  auto blob = encrypt_private_keys(keys->ed25519_seed(), keys->x25519_secret(), request.passphrase);
  if (!blob) return blob.error();

  const std::int64_t now = db::unix_now();
  const auto x25519_public = keys->x25519_public();
  db::LocalIdentityRecord row;
  row.peer_id = *peer_id;
  row.public_key.assign(keys->public_key().begin(), keys->public_key().end());
  row.x25519_public.assign(x25519_public.begin(), x25519_public.end());
  row.private_key_encrypted = std::move(*blob);
  row.display_name = std::move(request.display_name);
  row.bio = std::move(request.bio);
  row.passphrase_hint = std::move(request.passphrase_hint);
  row.created_at = now;
  row.updated_at = now;
  // The row is stored before the keys are held. If the insert fails, the service does not end up
  // unlocked with an identity that exists nowhere on disk.
  if (auto inserted = db::insert_local_identity(*db_, row); !inserted) return inserted.error();

  store_keys(std::move(*keys));
  OSTREL_INFO(kTarget, "Created new identity: {}", row.peer_id);
  return records::identity_to_info(std::move(row));
}

Result<records::IdentityInfo> IdentityService::unlock(std::string_view passphrase) {
  auto row = db::get_local_identity(*db_);
  if (!row) return row.error();
  if (!*row) return AppError::identity_not_found("No identity found");

  // Decryption runs without the key lock, so the deliberately slow Argon2 step does not block
  // other threads. A wrong passphrase returns here and leaves keys that are already held
  // untouched.
  auto secrets = decrypt_private_keys((*row)->private_key_encrypted, passphrase);
  if (!secrets) return secrets.error();
  auto keys = IdentityKeys::from_secrets(secrets->ed25519_private, secrets->x25519_private);
  if (!keys) return keys.error();

  // The blob must hold the keys of this row: a swapped or altered blob would
  // otherwise sign as someone the row does not name.
  const auto x25519_public = keys->x25519_public();
  if (!same_bytes(keys->public_key(), (*row)->public_key) || !same_bytes(x25519_public, (*row)->x25519_public) ||
      peer_id_text(keys->public_key()) != (*row)->peer_id) {
    return AppError::crypto("Key mismatch");
  }

  // A hint stored before hints were checked must not keep showing the
  // passphrase on the unlock screen.
  if ((*row)->passphrase_hint && hint_holds_passphrase(*(*row)->passphrase_hint, passphrase)) {
    // A failure to clear the hint does not stop the unlock. The hint in the local row is dropped
    // only after the store succeeded, so the returned info matches the database.
    if (auto cleared = db::set_local_passphrase_hint(*db_, std::nullopt, db::unix_now()); cleared) {
      (*row)->passphrase_hint.reset();
      OSTREL_WARN(kTarget, "Cleared a passphrase hint that contained the passphrase");
    }
  }

  // Also runs when the identity is already unlocked; the held keys are then wiped and replaced.
  store_keys(std::move(*keys));
  OSTREL_INFO(kTarget, "Identity unlocked: {}", (*row)->peer_id);
  return records::identity_to_info(std::move(**row));
}

void IdentityService::lock() {
  auto guard = lock_keys_for_write();
  // Locking twice is harmless: with an empty slot only the cache is cleared. The reset after the
  // wipe is what makes is_unlocked() return false.
  if (guard.keys()) {
    guard.keys()->wipe();
    guard.keys().reset();
  }
  forget_shared_secrets();
  OSTREL_INFO(kTarget, "Identity locked");
}

Result<IdentityKeys> IdentityService::get_keys() {
  auto guard = lock_keys_for_read();
  if (!guard.keys()) return AppError::identity_locked("Identity is locked");
  // Hands out a copy with its own buffers. It stays usable after lock(), so callers should keep it
  // only briefly.
  return *guard.keys();
}

Result<crypto::SecretBytes> IdentityService::shared_secret_with(std::span<const std::uint8_t> peer_x25519_public) {
  // The read lock is held throughout: lock() cannot wipe the cache between
  // the check of the keys and the insertion of a secret derived from them.
  auto guard = lock_keys_for_read();
  if (!guard.keys()) return AppError::identity_locked("Identity is locked");
  // Checked before the copy into the fixed-size array, which a longer key would overrun.
  if (peer_x25519_public.size() != crypto::kX25519KeySize) return AppError::crypto("Invalid X25519 key");
  crypto::X25519PublicKey peer{};
  std::copy(peer_x25519_public.begin(), peer_x25519_public.end(), peer.begin());
  {
    // The cache mutex is released before the X25519 computation, so a miss does not hold up other
    // lookups. Two threads may then compute the secret for the same peer; both get the same value,
    // and the second insertion just replaces the first.
    std::lock_guard cache(shared_secrets_mutex_);
    if (auto found = shared_secrets_.find(peer); found != shared_secrets_.end()) return found->second;
  }
  auto shared = x25519_shared_secret(guard.keys()->x25519_secret(), peer);
  std::lock_guard cache(shared_secrets_mutex_);
  // Makes room before inserting, so the cache does not grow beyond its limit. The entry dropped is
  // the first in the container's order; no use is tracked, and a dropped secret is simply computed
  // again.
  if (shared_secrets_.size() >= kSharedSecretsKept) shared_secrets_.erase(shared_secrets_.begin());
  shared_secrets_.insert_or_assign(peer, shared);
  return shared;
}

std::size_t IdentityService::shared_secrets_kept() {
  std::lock_guard cache(shared_secrets_mutex_);
  return shared_secrets_.size();
}

Result<std::vector<std::uint8_t>> IdentityService::sign(std::span<const std::uint8_t> message) {
  // Signs with a private copy, so the key lock is free during the signature and a lock() meanwhile
  // does not disturb it.
  auto keys = get_keys();
  if (!keys) return keys.error();
  const auto signature = keys->signing_key().sign(message);
  return std::vector<std::uint8_t>(signature.begin(), signature.end());
}

// Reads the database row, so it works while the identity is locked.
Result<std::string> IdentityService::get_peer_id() {
  auto row = db::get_local_identity(*db_);
  if (!row) return row.error();
  if (!*row) return AppError::identity_not_found("No identity found");
  return std::move((*row)->peer_id);
}

Result<std::optional<records::IdentityInfo>> IdentityService::get_identity_info() {
  auto row = db::get_local_identity(*db_);
  if (!row) return row.error();
  // Having no identity is a normal answer here, an empty optional, where get_peer_id reports an
  // error.
  if (!*row) return std::optional<records::IdentityInfo>();
  return std::optional<records::IdentityInfo>(records::identity_to_info(std::move(**row)));
}

Result<void> IdentityService::update_display_name(std::string_view display_name) {
  return db::set_local_display_name(*db_, display_name, db::unix_now());
}

Result<void> IdentityService::update_bio(const std::optional<std::string>& bio) {
  return db::set_local_bio(*db_, bio, db::unix_now());
}

Result<void> IdentityService::update_avatar_hash(const std::optional<std::string>& hash) {
  // Only the form of the hash is checked, not whether such media exists. No hash skips the check
  // and is passed on as none.
  if (hash && !is_lowercase_media_hash(*hash)) return AppError::validation("Invalid media hash");
  return db::set_local_avatar_hash(*db_, hash, db::unix_now());
}

Result<void> IdentityService::update_passphrase_hint(const std::optional<std::string>& hint,
                                                     std::string_view passphrase) {
  // A hint of nothing but spaces, tabs or line breaks counts as none. Removing a hint needs no
  // passphrase, because it reveals nothing.
  const bool blank = !hint || hint->find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank) return db::set_local_passphrase_hint(*db_, std::nullopt, db::unix_now());
  if (passphrase.empty()) return AppError::validation("Enter your passphrase to change the hint");
  auto row = db::get_local_identity(*db_);
  if (!row) return row.error();
  if (!*row) return AppError::identity_not_found("No identity found");
  // The decrypted secrets are not used; opening the blob proves that the passphrase is the real
  // one. Without this, a mistyped passphrase would let a hint containing the real one pass the
  // next check.
  auto secrets = decrypt_private_keys((*row)->private_key_encrypted, passphrase);
  if (!secrets) return secrets.error();
  if (hint_holds_passphrase(*hint, passphrase)) return AppError::validation(std::string(kHintHoldsPassphrase));
  return db::set_local_passphrase_hint(*db_, hint, db::unix_now());
}

}  // namespace ostrel::services
