// The identity service: the only holder of the local identity's secret keys.
//
// It creates the profile's identity (fresh Ed25519 and X25519 keys, stored in
// the single local_identity row under a passphrase), unlocks it by decrypting
// the keys into memory, locks it by wiping them, hands out short-lived copies
// of the keys and signs with them. The stored row (peer id, public keys,
// profile fields) is readable whether locked or not.
//
// Thread safety: every member may be called from any thread. The keys sit
// behind a readers-writer lock; the database lock is never taken while the
// keys lock is held (create and unlock do all store access, random
// generation and passphrase hashing first, and take the keys lock only to
// wipe and store). A holder of the write lock that ends by an exception
// poisons the lock: every later take logs an ERROR line and goes on. The
// X25519 shared secrets kept with the keys sit behind a mutex of their own,
// taken only while the keys lock is held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/crypto/ed25519.h"
#include "src/crypto/secret_bytes.h"
#include "src/crypto/x25519.h"
#include "src/db/connection.h"
#include "src/records/identity_info.h"
#include "src/records/signed_record.h"

namespace ostrel::services {

// The unlocked key pair: the Ed25519 signing key (from its 32-byte seed) and
// the 32-byte X25519 static secret (stored unclamped). Both secrets are
// overwritten with zeros whenever a value ceases to exist, is assigned over
// or is wiped; every copy is independent and wiped on its own. The public
// halves are not secret.
class IdentityKeys {
 public:
  // Both arrays must be 32 bytes long: Crypto "Invalid Ed25519 key length" /
  // "Invalid X25519 key length" otherwise (the seed is checked first).
  static Result<IdentityKeys> from_secrets(std::span<const std::uint8_t> ed25519_seed,
                                           std::span<const std::uint8_t> x25519_secret);

  IdentityKeys(const IdentityKeys& other);
  IdentityKeys(IdentityKeys&& other) noexcept;
  IdentityKeys& operator=(const IdentityKeys& other);
  IdentityKeys& operator=(IdentityKeys&& other) noexcept;
  ~IdentityKeys() { wipe(); }

  const crypto::Ed25519SigningKey& signing_key() const { return signing_key_; }
  const crypto::Ed25519PublicKey& public_key() const { return signing_key_.public_key(); }
  // The 32-byte Ed25519 seed (the network key pair is made from it).
  std::span<const std::uint8_t, 32> ed25519_seed() const { return std::span<const std::uint8_t, 32>(seed_.data(), 32); }
  // The 32 X25519 secret bytes, unclamped.
  std::span<const std::uint8_t, 32> x25519_secret() const {
    return std::span<const std::uint8_t, 32>(x25519_secret_.data(), 32);
  }
  crypto::X25519PublicKey x25519_public() const { return crypto::x25519_public_key(x25519_secret()); }

  // Overwrites both secrets with zeros and releases them. A wiped value is
  // only fit to be destroyed or assigned over.
  void wipe() noexcept;
  bool wiped() const { return seed_.empty(); }

  // Test observation of the wiping: `hook` (when set) is called with each
  // secret buffer right after it was zeroed, before it is released.
  using WipeHook = void (*)(std::span<const std::uint8_t> zeroed);
  static void set_wipe_hook_for_test(WipeHook hook);
  // Secret buffers currently held by IdentityKeys values (two per live value).
  static std::int64_t secret_buffers_held();

 private:
  IdentityKeys(crypto::Ed25519SigningKey signing_key, crypto::SecretBytes seed, crypto::SecretBytes x25519_secret);

  crypto::Ed25519SigningKey signing_key_;  // OpenSSL wipes its own copy of the seed when the last reference goes
  crypto::SecretBytes seed_;
  crypto::SecretBytes x25519_secret_;
};

class IdentityService {
 public:
  // Locked; touches nothing.
  explicit IdentityService(std::shared_ptr<db::Database> db);
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;
  virtual ~IdentityService() = default;

  // Whether the local_identity row exists.
  Result<bool> has_identity();
  // Whether keys are held.
  bool is_unlocked();

  // Creates the identity with fresh keys, stores it (secrets encrypted under
  // the passphrase) and leaves it unlocked. Validation "Passphrase must not be
  // empty"; AlreadyExists "Identity already exists"; a Database error; the
  // key protection's errors. On failure nothing is stored and the generated
  // secrets are wiped.
  Result<records::IdentityInfo> create_identity(records::CreateIdentityRequest request);

  // Decrypts the stored keys and holds them. IdentityNotFound "No identity
  // found"; IdentityInvalidPassphrase "Decryption failed - invalid
  // passphrase"; Crypto "Invalid Ed25519 key length" / "Invalid X25519 key
  // length"; Crypto "Key mismatch" when the decrypted keys are not those of
  // the stored public keys and peer id. A failed unlock leaves the earlier
  // state (keys held or not) as it was.
  Result<records::IdentityInfo> unlock(std::string_view passphrase);

  // Wipes the held keys (if any) and logs "Identity locked". Never fails.
  void lock();

  // A copy of the held keys, for one operation; the caller drops it at once.
  // IdentityLocked "Identity is locked" while locked.
  Result<IdentityKeys> get_keys();

  // The X25519 shared secret of the held secret and a peer's public key
  // (all zeros for a low-order key). Kept with the keys once computed, for
  // at most kSharedSecretsKept peers, and wiped with them when they are
  // locked or replaced. IdentityLocked "Identity is locked" while locked,
  // then Crypto "Invalid X25519 key" unless the key is 32 bytes long.
  Result<crypto::SecretBytes> shared_secret_with(std::span<const std::uint8_t> peer_x25519_public);
  static constexpr std::size_t kSharedSecretsKept = 1024;
  // How many shared secrets are kept (test observation).
  std::size_t shared_secrets_kept();

  // The 64-byte Ed25519 signature of exactly these bytes.
  // IdentityLocked "Identity is locked" while locked.
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message);

  // The signature of a signable record's canonical bytes.
  template <records::Signable T>
  Result<std::vector<std::uint8_t>> sign_with_identity(const T& record) {
    auto keys = get_keys();
    if (!keys) return keys.error();
    return records::sign_record(keys->signing_key(), record);
  }

  // From the stored row; no unlock needed. IdentityNotFound "No identity found".
  Result<std::string> get_peer_id();
  // The stored row's public view; none when there is no identity.
  Result<std::optional<records::IdentityInfo>> get_identity_info();

  // Set the field and updated_at on the row; succeed changing nothing when
  // there is no row. Neither needs nor touches the keys.
  Result<void> update_display_name(std::string_view display_name);
  Result<void> update_bio(const std::optional<std::string>& bio);
  // The profile photo's media hash (64 lower-case hex digits; Validation
  // otherwise), or none; contacts receive it with the identity exchange.
  Result<void> update_avatar_hash(const std::optional<std::string>& hash);
  // A missing or blank hint clears it. Any other hint needs `passphrase`,
  // proved against the stored keys (Validation when empty), and is refused
  // (Validation) when it contains the passphrase.
  Result<void> update_passphrase_hint(const std::optional<std::string>& hint, std::string_view passphrase = {});

  // True once a holder of the keys write lock ended by an exception.
  bool keys_lock_poisoned() const { return poisoned_.load(); }

 protected:
  // Shared access to the keys slot; logs the ERROR line on a poisoned lock.
  class ReadGuard {
   public:
    explicit ReadGuard(IdentityService& s);
    const std::optional<IdentityKeys>& keys() const { return slot_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const std::optional<IdentityKeys>& slot_;
  };
  // Exclusive access; released while an exception unwinds past its holder,
  // it marks the lock poisoned (the mark is never cleared).
  class WriteGuard {
   public:
    explicit WriteGuard(IdentityService& s);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    std::optional<IdentityKeys>& keys() { return slot_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    std::optional<IdentityKeys>& slot_;
    std::atomic<bool>& poisoned_;
    int exceptions_at_entry_;
  };

  ReadGuard lock_keys_for_read() { return ReadGuard(*this); }
  WriteGuard lock_keys_for_write() { return WriteGuard(*this); }

 private:
  // Wipes what is held and stores `keys` in its place.
  void store_keys(IdentityKeys keys);
  // Wipes the kept shared secrets; the caller holds the keys write lock.
  void forget_shared_secrets();

  std::shared_ptr<db::Database> db_;
  std::shared_mutex keys_mutex_;
  std::optional<IdentityKeys> keys_;
  // Shared secrets by the peer's public key, derived from keys_.
  std::mutex shared_secrets_mutex_;
  std::map<crypto::X25519PublicKey, crypto::SecretBytes> shared_secrets_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace ostrel::services
