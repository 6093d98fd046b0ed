/*
 * Reads minisign public keys and signatures from text and checks a file against them. Parsing
 * removes an optional outer Base64 layer, splits the text into lines and cuts the decoded bytes at
 * fixed offsets. Verification compares key ids, then checks the signature over the file or its
 * BLAKE2b-512 digest, and last the global signature over the trusted comment. That comment is
 * therefore proven only once verify_minisign_file succeeds, not when it has been parsed.
 */
#include "src/crypto/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "src/crypto/base64.h"
#include "src/crypto/ed25519.h"

namespace ostrel::crypto {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Returns views into text, so the caller's string must outlive them. Empty lines are dropped and a
// CR at a line's end is cut, so Windows line ends do not change the line count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The text itself when it has comment lines, else its Base64 decoding.
std::string unwrapped(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.find("comment:") != std::string::npos) return t;
  if (auto decoded = base64_decode(t)) {
    std::string inner(decoded->begin(), decoded->end());
    if (inner.find("comment:") != std::string::npos) return inner;
  }
  // Neither form was found, so the text goes on as it is; a bare Base64 key without a comment line
  // takes this path.
  return t;
}

// Needs at least from + N bytes in the input and does not check it, so callers test the exact size
// first.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, std::size_t from) {
  std::copy(in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(from + N),
            out.begin());
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
  auto vk = Ed25519VerifyingKey::from_bytes(key);
  if (!vk) return false;
  return vk->verify(message, std::span<const std::uint8_t, 64>(signature));
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

MinisignResult<std::vector<std::uint8_t>> blake2b512_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string("cannot read the file");
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::string("no BLAKE2b-512");
  // Hashing in 64 KiB pieces keeps memory use independent of the file's size.
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and sets the fail state, yet its bytes still belong in the
    // digest.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // End of file stops the loop as well, so only bad() marks a real read error.
  if (in.bad()) return std::string("cannot read the file");
  std::vector<std::uint8_t> digest(64);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != 64) return std::string("hashing failed");
  return digest;
}

}  // namespace

MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const std::string t = unwrapped(text);
  const auto lines = lines_of(t);
  if (lines.empty()) return std::string("empty public key");
  // Taking the last line makes the comment line before it optional.
  auto raw = base64_decode(trimmed(lines.back()));
  // The 42 bytes are a 2-letter mark, the key id from offset 2 and the 32-byte key from offset 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::string("malformed public key");
  MinisignPublicKey key;
  copy_to(key.key_id, *raw, 2);
  copy_to(key.key, *raw, 10);
  return key;
}

MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const std::string t = unwrapped(text);
  const auto lines = lines_of(t);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix)) {
    return std::string("malformed signature");
  }
  auto raw = base64_decode(trimmed(lines[1]));
  // The 74 bytes are the mark, the key id and a 64-byte signature. "Ed" means the file itself was
  // signed, "ED" its digest.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
    return std::string("malformed signature");
  }
  auto global = base64_decode(trimmed(lines[3]));
  if (!global || global->size() != 64) return std::string("malformed global signature");
  MinisignSignature sig;
  sig.prehashed = (*raw)[1] == 'D';
  copy_to(sig.key_id, *raw, 2);
  copy_to(sig.signature, *raw, 10);
  // The prefix is not among the signed bytes, so it is cut. The rest is kept untrimmed, since
  // losing even a trailing space would break the global signature.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_to(sig.global_signature, *global, 0);
  return sig;
}

MinisignResult<void> verify_minisign_file(const std::filesystem::path& file, const MinisignPublicKey& key,
                                          const MinisignSignature& signature, std::uintmax_t max_unhashed) {
  // Comparing ids first gives a clearer error and avoids reading the file for nothing; a matching
  // id alone proves nothing.
  if (signature.key_id != key.key_id) return std::string("the signature was made with another key");
  std::vector<std::uint8_t> message;
  if (signature.prehashed) {
    auto digest = blake2b512_of(file);
    if (!digest) return digest.error();
    message = std::move(*digest);
  } else {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::string("cannot read the file");
    // Without prehashing the whole file has to be in memory, hence the limit; a size equal to it
    // is still accepted.
    if (size > max_unhashed) return std::string("the file is too large for a signature without prehashing");
    std::ifstream in(file, std::ios::binary);
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!ed25519_verify(key.key, message, signature.signature)) return std::string("the signature does not match the file");
  // The signed message is the 64 signature bytes followed by the comment, which ties the comment
  // to this very signature: a 10-byte comment makes 74 bytes.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, global, signature.global_signature)) {
    return std::string("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace ostrel::crypto
