/*
 * Seals two private keys under a passphrase, encrypts message content under conversation keys, and
 * writes Ed25519 public keys as peer ids. Sealing turns the keys into JSON, hashes the passphrase
 * with Argon2id over a salt and encrypts with AES-GCM; opening undoes this and reads the JSON with
 * a small parser of its own. For messages, an X25519 secret goes through HKDF to a conversation
 * key, and each nonce is built from a counter and a direction. The order of the two peer ids
 * decides both the key's salt and the direction, so both ends must compare ids alike. Nothing is
 * remembered between calls, so the caller must supply counters that do not repeat under one key
 * and direction.
 */
#include "src/services/crypto_service.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "src/codec/utf8.h"
#include "src/crypto/argon2id.h"
#include "src/crypto/base58.h"
#include "src/crypto/base64.h"
#include "src/crypto/hkdf.h"
#include "src/crypto/random.h"
#include "src/crypto/x25519.h"

namespace ostrel::services {
namespace {

constexpr std::size_t kNonceSize = crypto::kAesGcmNonceSize;
constexpr std::string_view kEdKey = "ed25519_private";
constexpr std::string_view kXKey = "x25519_private";
constexpr std::size_t kMaxSkipDepth = 128;

// The span has a fixed extent and the key's size is not looked at, so the key must hold at least
// 32 bytes; blob_key ensures that for its callers. The view borrows from `key`.
std::span<const std::uint8_t, 32> key32(const crypto::SecretBytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

// Borrows the characters without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::size_t decimal_width(std::uint8_t b) { return b >= 100 ? 3 : b >= 10 ? 2 : 1; }

// Two brackets, one comma fewer than there are elements, and the digits: {0, 42, 255} gives 2 + 2
// + 6 = 10, the length of "[0,42,255]". It must agree with what append_array writes, because
// encrypted_keys_json reserves by it.
std::size_t array_text_size(std::span<const std::uint8_t> bytes) {
  std::size_t n = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (std::uint8_t b : bytes) n += decimal_width(b);
  return n;
}

// Digits are written straight into `out`, so no temporary string ever holds a piece of a key. The
// tens digit is tested on the whole value, which keeps inner zeros: 105 writes '1', '0', '5'.
void append_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    const std::uint8_t b = bytes[i];
    if (b >= 100) out += static_cast<char>('0' + b / 100);
    if (b >= 10) out += static_cast<char>('0' + (b / 10) % 10);
    out += static_cast<char>('0' + b % 10);
  }
  out += ']';
}

// Reads the EncryptedKeys JSON text straight into wiped holders, so no copy
// of the secrets (not even a digit of them) is left in a parser's buffers.
// Keys in any order, unknown keys skipped, a missing or repeated key refused,
// only whitespace after the object.
class KeysParser {
 public:
  explicit KeysParser(std::span<const std::uint8_t> text) : t_(text) {}

  // Returns nullopt on success and the error text otherwise. After an error `out` may hold one of
  // the two keys, so the caller must discard it.
  std::optional<std::string> parse(EncryptedKeys& out) {
    bool have_ed = false, have_x = false;
    ws();
    if (!eat('{')) return fail(invalid_type_here("struct EncryptedKeys"));
    ws();
    if (!eat('}')) {
      for (;;) {
        ws();
        std::string key;
        if (peek() != '"') return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
        if (auto e = parse_string(key)) return e;
        ws();
        if (!eat(':')) return fail("expected `:`");
        ws();
        // The comparison uses the unescaped key text. Marking the field as seen before its value
        // is parsed is enough, since a bad value ends the whole parse anyway.
        if (key == kEdKey || key == kXKey) {
          bool& have = key == kEdKey ? have_ed : have_x;
          if (have) return fail(fmt::format("duplicate field `{}`", key));
          have = true;
          if (auto e = parse_bytes(key == kEdKey ? out.ed25519_private : out.x25519_private)) return e;
        } else if (auto e = skip_value(0)) {
          return e;
        }
        ws();
        if (eat(',')) {
          ws();
          // Without this test the loop would go round and report the closing brace as a key that
          // is not a string.
          if (peek() == '}') return fail("trailing comma");
          continue;
        }
        if (eat('}')) break;
        return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
      }
    }
    if (!have_ed) return fail(fmt::format("missing field `{}`", kEdKey));
    if (!have_x) return fail(fmt::format("missing field `{}`", kXKey));
    ws();
    if (!at_end()) {
      ++pos_;  // the position names the offending character
      return fail("trailing characters");
    }
    return std::nullopt;
  }

 private:
  bool at_end() const { return pos_ >= t_.size(); }
  // An int rather than a byte, so that -1 for the end of text cannot be mistaken for any of the
  // values 0 to 255.
  int peek() const { return at_end() ? -1 : t_[pos_]; }
  // Moves on only when the character matches; at the end of the text it is false, so callers need
  // no bounds check first.
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }
  void ws() {
    while (!at_end() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  std::optional<std::string> fail(std::string message) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < pos_ && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, col);
  }
  // Judges the value by its first byte alone and consumes nothing, so the position that fail adds
  // is the one just before the value.
  std::string invalid_type_here(std::string_view expected) const {
    switch (peek()) {
      case -1: return "EOF while parsing a value";
      case '[': return fmt::format("invalid type: sequence, expected {}", expected);
      case '"': return fmt::format("invalid type: string, expected {}", expected);
      case 'n': return fmt::format("invalid type: null, expected {}", expected);
      case 't':
      case 'f': return fmt::format("invalid type: boolean, expected {}", expected);
      case '{': return fmt::format("invalid type: map, expected {}", expected);
      default: return fmt::format("invalid type: number, expected {}", expected);
    }
  }

  // Must be called with the position on the opening quote; the unescaped text is appended to
  // `out`.
  std::optional<std::string> parse_string(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    while (!at_end()) {
      const std::uint8_t c = t_[pos_++];
      // The position is already past the closing quote, hence the 2 taken off. With the opening
      // quote at 10 and the text `ab`, the closing quote is at 13 and the position is 14, so the
      // checked span starts at 11 and has length 2.
      if (c == '"') {
        // Keys we match are plain ASCII, so only the raw text needs to be valid.
        if (auto bad = codec::check_utf8(t_.subspan(start + 1, pos_ - start - 2))) return fail("invalid unicode in string");
        return std::nullopt;
      }
      // JSON allows control characters in a string only in escaped form.
      if (c < 0x20) return fail("control character found while parsing a string");
      if (c == '\\') {
        // Leaves the loop, not a switch, and so ends in the error for an unterminated string.
        if (at_end()) break;
        const std::uint8_t e = t_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // The position never passes the end of the text, so the subtraction cannot wrap, and
            // the four reads below stay in bounds.
            if (t_.size() - pos_ < 4) return fail("EOF while parsing a string");
            for (int i = 0; i < 4; ++i) {
              if (!std::isxdigit(t_[pos_ + i])) return fail("invalid escape");
            }
            pos_ += 4;
            out += '?';  // such a key never names one of ours
            break;
          }
          default: return fail("invalid escape");
        }
        continue;
      }
      out += static_cast<char>(c);
    }
    return fail("EOF while parsing a string");
  }

  // An array of integers 0..255 into `out`.
  std::optional<std::string> parse_bytes(crypto::SecretBytes& out) {
    if (!eat('[')) return fail(invalid_type_here("a sequence"));
    // At most one element per two bytes of text remain.
    crypto::SecretBytes tmp((t_.size() - pos_) / 2 + 1);
    std::size_t n = 0;
    ws();
    if (!eat(']')) {
      for (;;) {
        ws();
        const int c = peek();
        // Any minus sign is refused, even in -0.
        if (c == '-') return fail("invalid value: integer, expected u8");
        if (c < '0' || c > '9') return fail(invalid_type_here("u8"));
        unsigned v = 0;
        const std::size_t digits_start = pos_;
        while (!at_end() && t_[pos_] >= '0' && t_[pos_] <= '9') {
          // The cap keeps a long run of digits from overflowing while leaving the value above 255:
          // 99999 goes 9, 99, 999, 1000, 1000 and is refused below.
          v = std::min(v * 10 + (t_[pos_] - '0'), 1000u);
          ++pos_;
        }
        // JSON forbids leading zeros: "0" passes, "07" does not.
        if (t_[digits_start] == '0' && pos_ - digits_start > 1) return fail("invalid number");
        if (!at_end() && (t_[pos_] == '.' || t_[pos_] == 'e' || t_[pos_] == 'E')) {
          return fail("invalid type: floating point, expected u8");
        }
        if (v > 255) return fail("invalid value: integer, expected u8");
        // Each element after the first needs a digit and a comma, so the size chosen for `tmp`
        // already rules this out; the test keeps the write in bounds should that sizing change.
        if (n >= tmp.size()) return fail("invalid number");
        tmp[n++] = static_cast<std::uint8_t>(v);
        v = 0;
        ws();
        if (eat(',')) {
          ws();
          if (peek() == ']') return fail("trailing comma");
          continue;
        }
        if (eat(']')) break;
        return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
      }
    }
    // Only the n bytes read are handed over, not the oversized buffer. An array that fails part
    // way leaves `out` as it was.
    out = crypto::SecretBytes(std::span<const std::uint8_t>(tmp.data(), n));
    return std::nullopt;
  }

  // Steps over the value of an unknown key while still checking its syntax. The depth limit bounds
  // the recursion, so deeply nested text cannot exhaust the stack. Containers sit at depths 0 to
  // 127: 128 nested empty brackets pass, but an element inside the innermost would be at depth 128
  // and is refused.
  std::optional<std::string> skip_value(std::size_t depth) {
    if (depth >= kMaxSkipDepth) return fail("recursion limit exceeded");
    const int c = peek();
    if (c == '"') {
      std::string ignored;
      return parse_string(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      ws();
      // An empty container has to be caught here, because the loop below expects at least one
      // member.
      if (eat(close)) return std::nullopt;
      for (;;) {
        ws();
        if (c == '{') {
          std::string ignored;
          if (peek() != '"') return fail("key must be a string");
          if (auto e = parse_string(ignored)) return e;
          ws();
          if (!eat(':')) return fail("expected `:`");
          ws();
        }
        if (auto e = skip_value(depth + 1)) return e;
        ws();
        // A trailing comma is still refused: the next round meets the closing bracket where a
        // value or a quoted key has to start.
        if (eat(',')) continue;
        if (eat(close)) return std::nullopt;
        return fail("expected `,` or a closing bracket");
      }
    }
    for (std::string_view lit : {"true", "false", "null"}) {
      // Only the literal's own letters are compared. In "truex" the leftover 'x' is refused by the
      // caller, which expects a comma or a closing bracket next.
      if (t_.size() - pos_ >= lit.size() && std::equal(lit.begin(), lit.end(), t_.begin() + pos_)) {
        pos_ += lit.size();
        return std::nullopt;
      }
    }
    // A number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const std::size_t start = pos_;
    // The result is ignored because the sign is optional.
    eat('-');
    // Consumes a run of digits and returns its length, which may be 0.
    auto digits = [&] {
      const std::size_t s = pos_;
      while (!at_end() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
      return pos_ - s;
    };
    const std::size_t int_start = pos_;
    const std::size_t int_digits = digits();
    // No digits means this is no number at all, and a leading zero is allowed only when it stands
    // alone before any fraction: "0" and "0.5" pass, "-01" does not. Going back to `start` makes
    // the error point at the beginning of the value.
    if (int_digits == 0 || (int_digits > 1 && t_[int_start] == '0')) {
      pos_ = start;
      return fail(at_end() ? "EOF while parsing a value" : "expected value");
    }
    // The digits are consumed inside the condition, so "1.5" moves past its fraction here while
    // "1." fails.
    if (eat('.') && digits() == 0) return fail("invalid number");
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (digits() == 0) return fail("invalid number");
    }
    return std::nullopt;
  }

  std::span<const std::uint8_t> t_;
  std::size_t pos_ = 0;
};

// Derives the blob key; the error kind differs between the two directions.
Result<crypto::SecretBytes> blob_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                     ErrorKind kind) {
  auto key = crypto::argon2id(bytes_of(passphrase), salt);
  if (!key) return AppError(kind, fmt::format("Failed to hash passphrase: {}", key.error().message));
  // key32 takes 32 bytes without a check, so a shorter hash has to stop here.
  if (key->size() < 32) return AppError(kind, "Failed to get hash bytes");
  return std::move(*key);
}

}  // namespace

// The returned text holds both private keys in the clear; the caller must wipe it, as
// encrypt_private_keys_with does.
std::string encrypted_keys_json(std::span<const std::uint8_t> ed, std::span<const std::uint8_t> x) {
  std::string out;
  // Exact size up front: the text never reallocates, so no stray copy is left.
  out.reserve(2 + kEdKey.size() + 3 + array_text_size(ed) + 2 + kXKey.size() + 3 + array_text_size(x));
  // The sum reserved above has to cover every piece appended from here on. If the layout grows and
  // the sum does not, the string may move to a new buffer and leave key digits behind in the old
  // one.
  out += "{\"";
  out += kEdKey;
  out += "\":";
  append_array(out, ed);
  out += ",\"";
  out += kXKey;
  out += "\":";
  append_array(out, x);
  out += '}';
  return out;
}

// The same inputs give the same blob, so the caller must bring a salt and nonce not used together
// before under this passphrase. The blob is one byte with the salt text's length, the salt as
// unpadded base64, the nonce, then the sealed JSON.
Result<std::vector<std::uint8_t>> encrypt_private_keys_with(std::span<const std::uint8_t> ed25519_private,
                                                            std::span<const std::uint8_t> x25519_private,
                                                            std::string_view passphrase,
                                                            const std::array<std::uint8_t, kSaltBytes>& salt,
                                                            const crypto::AesGcmNonce& nonce) {
  const std::string salt_text = crypto::base64_encode_unpadded(salt);
  auto key = blob_key(passphrase, salt, ErrorKind::Crypto);
  if (!key) return key.error();
  std::string json = encrypted_keys_json(ed25519_private, x25519_private);
  auto sealed = crypto::aes256gcm_encrypt(key32(*key), nonce, bytes_of(json));
  // Wiped before the result is looked at, so the failure path leaves no plaintext either.
  crypto::wipe(json);
  if (!sealed) return AppError::crypto_encryption(fmt::format("Encryption failed: {}", sealed.error().message));
  std::vector<std::uint8_t> blob;
  // The 13 is the length byte plus the 12-byte nonce.
  blob.reserve(sealed->size() + salt_text.size() + 13);
  // The length has to fit one byte, which limits the salt text to 255 characters.
  blob.push_back(static_cast<std::uint8_t>(salt_text.size()));
  blob.insert(blob.end(), salt_text.begin(), salt_text.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

// A fresh salt and nonce on every call make two blobs of the same keys and passphrase differ.
Result<std::vector<std::uint8_t>> encrypt_private_keys(std::span<const std::uint8_t> ed25519_private,
                                                       std::span<const std::uint8_t> x25519_private,
                                                       std::string_view passphrase) {
  const auto salt = crypto::random_array<kSaltBytes>();
  const auto nonce = crypto::random_array<kNonceSize>();
  return encrypt_private_keys_with(ed25519_private, x25519_private, passphrase, salt, nonce);
}

// Reads the layout written by encrypt_private_keys_with. The cheap checks of format and salt come
// first, so a malformed blob is refused before the costly Argon2id run.
Result<EncryptedKeys> decrypt_private_keys(std::span<const std::uint8_t> blob, std::string_view passphrase) {
  if (blob.empty()) return AppError::crypto_decryption("Empty encrypted data");
  const std::size_t salt_len = blob[0];
  // Makes the copies and subspans below stay within the blob. With a salt text of 22 characters at
  // least 35 bytes are needed: the nonce is at offsets 23 to 34 and the sealed part starts at 35,
  // possibly empty.
  if (blob.size() < salt_len + 13) return AppError::crypto_decryption("Invalid encrypted data format");
  const auto salt_bytes = blob.subspan(1, salt_len);
  if (auto bad = codec::check_utf8(salt_bytes)) {
    return AppError::crypto_decryption(fmt::format("Invalid salt: {}", bad->message()));
  }
  const std::string_view salt_text(reinterpret_cast<const char*>(salt_bytes.data()), salt_bytes.size());
  if (auto ok = crypto::check_phc_salt(salt_text); !ok) {
    return AppError::crypto_decryption(fmt::format("Invalid salt format: {}", ok.error().message));
  }
  crypto::AesGcmNonce nonce{};
  std::copy_n(blob.begin() + 1 + salt_len, kNonceSize, nonce.begin());
  const auto sealed = blob.subspan(1 + salt_len + kNonceSize);

  auto salt = crypto::base64_decode_unpadded(salt_text);
  if (!salt) {
    return AppError::crypto_decryption(fmt::format("Failed to hash passphrase: {}", salt.error().message));
  }
  auto key = blob_key(passphrase, *salt, ErrorKind::CryptoDecryption);
  if (!key) return key.error();
  auto plain = crypto::aes256gcm_decrypt(key32(*key), nonce, sealed);
  // AES-GCM cannot tell a wrong key from altered data, so a damaged nonce or sealed part is also
  // reported as an invalid passphrase.
  if (!plain) return AppError::identity_invalid_passphrase("Decryption failed - invalid passphrase");
  EncryptedKeys keys;
  // Decryption has succeeded by now, so a failure here concerns the sealed JSON and not the
  // passphrase, and gets a different error kind.
  if (auto err = KeysParser(plain->span()).parse(keys)) {
    return AppError::serialization(fmt::format("Failed to deserialize keys: {}", *err));
  }
  return keys;
}

// Both ends reach the same bytes, each from its own secret and the other's public key.
crypto::SecretBytes x25519_shared_secret(Key32 own_secret, Key32 peer_public) {
  return crypto::x25519(own_secret, peer_public);
}

// Sorting the ids makes the result independent of argument order: for peers "A" and "B" the salt
// ends in ":A:B" on both sides. Both ends must build the salt and info byte for byte alike, so
// changing either one changes the key and makes earlier ciphertexts unreadable.
crypto::SecretBytes derive_conversation_key(Key32 shared_secret, std::string_view conversation_id,
                                            std::string_view peer_a, std::string_view peer_b) {
  const bool a_first = compare_peer_ids(peer_a, peer_b) <= 0;
  const std::string_view lower = a_first ? peer_a : peer_b;
  const std::string_view higher = a_first ? peer_b : peer_a;
  std::string salt;
  salt.reserve(kConversationSaltPrefix.size() + conversation_id.size() + lower.size() + higher.size() + 2);
  salt += kConversationSaltPrefix;
  salt += conversation_id;
  salt += ':';
  salt += lower;
  salt += ':';
  salt += higher;
  static constexpr std::string_view kInfo = "conversation-key";
  return crypto::hkdf_sha256(bytes_of(salt), shared_secret, bytes_of(kInfo), 32);
}

// Both peers encrypt under one conversation key and may reach the same counter value; the
// direction keeps their nonces apart. Equal ids count as FromLower.
NonceDirection nonce_direction(std::string_view sender_peer_id, std::string_view recipient_peer_id) {
  return compare_peer_ids(sender_peer_id, recipient_peer_id) > 0 ? NonceDirection::FromHigher
                                                                  : NonceDirection::FromLower;
}

// Bytes 0 to 2 stay zero, byte 3 is the direction, and bytes 4 to 11 are the counter, highest byte
// first. Counter 258 (0x0102) puts 1 in byte 10 and 2 in byte 11.
crypto::AesGcmNonce message_nonce(std::uint64_t counter, NonceDirection direction) {
  crypto::AesGcmNonce nonce{};
  nonce[3] = static_cast<std::uint8_t>(direction);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

// The nonce is not part of the result, so the recipient must learn the counter some other way and
// rebuild it. Using a counter twice with the same key and direction would break AES-GCM's secrecy
// and its authentication.
Result<std::vector<std::uint8_t>> encrypt_message_content(Key32 key, std::span<const std::uint8_t> content,
                                                          std::uint64_t counter, NonceDirection direction) {
  auto sealed = crypto::aes256gcm_encrypt(key, message_nonce(counter, direction), content);
  if (!sealed) return AppError::crypto_encryption(fmt::format("Encryption failed: {}", sealed.error().message));
  return std::move(*sealed);
}

Result<std::vector<std::uint8_t>> encrypt_message_content(Key32 key, std::span<const std::uint8_t> content,
                                                          std::uint64_t counter, std::string_view sender,
                                                          std::string_view recipient) {
  return encrypt_message_content(key, content, counter, nonce_direction(sender, recipient));
}

// A wrong counter or direction yields another nonce and fails just like a wrong key or altered
// data.
Result<std::vector<std::uint8_t>> decrypt_message_content(Key32 key, std::span<const std::uint8_t> encrypted,
                                                          std::uint64_t counter, NonceDirection direction) {
  auto plain = crypto::aes256gcm_decrypt(key, message_nonce(counter, direction), encrypted);
  if (!plain) return AppError::crypto_decryption("Decryption failed");
  // The content is copied into an ordinary vector, so wiping it after use is up to the caller.
  return std::vector<std::uint8_t>(plain->span().begin(), plain->span().end());
}

// The ids are those of the message, not of the local side: a recipient passes the other peer as
// `sender`, or the direction comes out reversed.
Result<std::vector<std::uint8_t>> decrypt_message_content(Key32 key, std::span<const std::uint8_t> encrypted,
                                                          std::uint64_t counter, std::string_view sender,
                                                          std::string_view recipient) {
  return decrypt_message_content(key, encrypted, counter, nonce_direction(sender, recipient));
}

std::string peer_id_text(const crypto::Ed25519PublicKey& public_key) {
  // identity multihash (0x00, length 36) of the protobuf PublicKey {Type: Ed25519, Data: key}
  std::array<std::uint8_t, 38> mh{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  // The six bytes before the key are fixed: 0x24 is 36, the four protobuf bytes plus the 32-byte
  // key, and 0x20 is the key's own length of 32.
  std::copy(public_key.begin(), public_key.end(), mh.begin() + 6);
  return crypto::base58btc_encode(mh);
}

// The public key is derived from the seed first, so this gives the same id as
// peer_id_from_public_key for the matching public key.
Result<std::string> peer_id_from_signing_key(Key32 seed) {
  auto key = crypto::Ed25519SigningKey::from_seed(seed);
  if (!key) {
    return AppError::crypto(fmt::format("Failed to convert Ed25519 signing key: {}", key.error().message));
  }
  return peer_id_text(key->public_key());
}

// The bytes go through the verifying key type first, so input it rejects gives an error instead of
// an id.
Result<std::string> peer_id_from_public_key(Key32 public_key) {
  auto key = crypto::Ed25519VerifyingKey::from_bytes(public_key);
  if (!key) return AppError::crypto(fmt::format("Failed to convert Ed25519 public key: {}", key.error().message));
  return peer_id_text(key->bytes());
}

// Orders ids by the bytes of their text, not by the decoded key. derive_conversation_key and
// nonce_direction both rest on this order, so changing it would break decryption between peers
// that do not change together.
int compare_peer_ids(std::string_view a, std::string_view b) {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace ostrel::services
