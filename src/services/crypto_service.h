// The crypto service: stateless operations on the identity's keys.
//
// - The key blob that protects the two 32-byte identity secrets at rest:
//   [L][salt text (L bytes, PHC Base64, 22 when written)][12-byte nonce]
//   [AES-256-GCM ciphertext of the EncryptedKeys JSON text + 16-byte tag],
//   the key derived from the passphrase with Argon2id (19456 KiB, 2 passes,
//   1 lane, 32 bytes).
// - Conversation keys (X25519 + HKDF-SHA256) and message content encryption
//   (AES-256-GCM, nonce = 4-byte direction tag + 8-byte big-endian counter).
// - Peer id texts of Ed25519 keys and their order.
//
// Every buffer that held a secret is wiped before it is released. All
// functions may run on any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/crypto/aes_gcm.h"
#include "src/crypto/ed25519.h"
#include "src/crypto/secret_bytes.h"

namespace ostrel::services {

// The two identity secrets as the key blob holds them, in the clear; the
// holder wipes them when it is destroyed.
struct EncryptedKeys {
  crypto::SecretBytes ed25519_private;
  crypto::SecretBytes x25519_private;
};

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kSaltTextLength = 22;

// Encrypts the two secrets (copied unchanged, lengths not checked) under the
// passphrase's UTF-8 bytes, with a fresh random salt and nonce.
Result<std::vector<std::uint8_t>> encrypt_private_keys(std::span<const std::uint8_t> ed25519_private,
                                                       std::span<const std::uint8_t> x25519_private,
                                                       std::string_view passphrase);

// The same with a chosen salt and nonce, for known-answer checks only: a salt
// or nonce used twice breaks the protection.
Result<std::vector<std::uint8_t>> encrypt_private_keys_with(std::span<const std::uint8_t> ed25519_private,
                                                            std::span<const std::uint8_t> x25519_private,
                                                            std::string_view passphrase,
                                                            const std::array<std::uint8_t, kSaltBytes>& salt,
                                                            const crypto::AesGcmNonce& nonce);

// Opens a key blob. Errors, in order of checking: CryptoDecryption "Empty
// encrypted data", "Invalid encrypted data format", "Invalid salt: {}",
// "Invalid salt format: {}", "Failed to hash passphrase: {}"; then
// IdentityInvalidPassphrase "Decryption failed - invalid passphrase" for any
// tag failure; then Serialization "Failed to deserialize keys: {}". The
// secrets come back with whatever length the blob holds.
Result<EncryptedKeys> decrypt_private_keys(std::span<const std::uint8_t> blob, std::string_view passphrase);

// The compact JSON text of the two secrets: {"ed25519_private":[..],"x25519_private":[..]}.
// The caller wipes it (crypto::wipe).
std::string encrypted_keys_json(std::span<const std::uint8_t> ed25519_private,
                                std::span<const std::uint8_t> x25519_private);

// ---- Conversation keys and content encryption ----

// The fixed 15-character prefix of the conversation key's HKDF salt.
inline constexpr std::string_view kConversationSaltPrefix = "ostrel:v1:conv:";

using Key32 = std::span<const std::uint8_t, 32>;

// X25519 of the own secret and the peer's public key; an all-zero result
// (low-order peer key) is returned, not refused.
crypto::SecretBytes x25519_shared_secret(Key32 own_secret, Key32 peer_public);

// HKDF-SHA256: salt = prefix + conversation id + ":" + lower peer id + ":" +
// higher peer id, IKM = the shared secret, info "conversation-key", 32 bytes.
// The peer ids may come in either order.
crypto::SecretBytes derive_conversation_key(Key32 shared_secret, std::string_view conversation_id,
                                            std::string_view peer_a, std::string_view peer_b);

// Which party encrypted a ciphertext: the one whose peer id is the lower of
// the two (peer id order) or the higher. Each party keeps its own send
// counter, so the tag keeps the two parties' nonces apart under one key.
enum class NonceDirection : std::uint8_t { FromLower = 0, FromHigher = 1 };

// FromLower unless the sender's peer id is the higher of the two.
NonceDirection nonce_direction(std::string_view sender_peer_id, std::string_view recipient_peer_id);
// 00 00 00 <direction> then the counter as 8 bytes big-endian.
crypto::AesGcmNonce message_nonce(std::uint64_t counter, NonceDirection direction);

// Ciphertext + tag (16 bytes longer than the content). Errors:
// CryptoEncryption "Failed to create cipher: {}" / "Encryption failed: {}".
Result<std::vector<std::uint8_t>> encrypt_message_content(Key32 conversation_key,
                                                          std::span<const std::uint8_t> content,
                                                          std::uint64_t nonce_counter, NonceDirection direction);
Result<std::vector<std::uint8_t>> encrypt_message_content(Key32 conversation_key,
                                                          std::span<const std::uint8_t> content,
                                                          std::uint64_t nonce_counter,
                                                          std::string_view sender_peer_id,
                                                          std::string_view recipient_peer_id);
// Any failure: CryptoDecryption "Decryption failed".
Result<std::vector<std::uint8_t>> decrypt_message_content(Key32 conversation_key,
                                                          std::span<const std::uint8_t> encrypted,
                                                          std::uint64_t nonce_counter, NonceDirection direction);
Result<std::vector<std::uint8_t>> decrypt_message_content(Key32 conversation_key,
                                                          std::span<const std::uint8_t> encrypted,
                                                          std::uint64_t nonce_counter,
                                                          std::string_view sender_peer_id,
                                                          std::string_view recipient_peer_id);

// ---- Peer ids ----

// The libp2p peer id text of an Ed25519 public key: base58btc of
// 00 24 08 01 12 20 || key (52 characters, starting "12D3KooW").
std::string peer_id_text(const crypto::Ed25519PublicKey& public_key);
// From the 32-byte seed. Crypto "Failed to convert Ed25519 signing key: {}".
Result<std::string> peer_id_from_signing_key(Key32 seed);
// From a public key; refuses 32 bytes that are not a curve point with Crypto
// "Failed to convert Ed25519 public key: {}".
Result<std::string> peer_id_from_public_key(Key32 public_key);

// Peer id order: bytewise over the UTF-8 texts, a prefix before the longer text.
// Negative when a comes first, zero when equal, positive otherwise.
int compare_peer_ids(std::string_view a, std::string_view b);

}  // namespace ostrel::services
