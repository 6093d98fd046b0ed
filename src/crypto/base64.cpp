/*
 * Encodes and decodes standard Base64 and checks PHC salt texts. Both encoders share one routine
 * that differs only in padding; the padded decoder strips the '=' signs and leaves the rest to the
 * strict unpadded one, so both refuse the same malformed text.
 */
#include "src/crypto/base64.h"

#include <array>

namespace ostrel::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string encode(std::span<const std::uint8_t> in, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  // One byte left fills two characters, the second with four zero bits at its end: 77 gives
  // indices 19 and 16, "TQ". Two bytes left fill three characters.
  if (rest == 1) {
    const unsigned v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, true); }
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes) { return encode(bytes, false); }

CryptoResult<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return CryptoFailure{"invalid Base64 length"};
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return CryptoFailure{"invalid Base64 encoding"};
    // Old bits may run off the top of acc; only the lowest 12 at most are still needed.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // The leftover bits must be zero, so each byte string has one accepted text: "TQ" decodes to 77,
  // while "TR" leaves a 1 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return CryptoFailure{"invalid Base64 encoding"};
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are removed; a third stays in the text and fails as an invalid character.
  // Empty text decodes to no bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  auto r = base64_decode_unpadded(text.substr(0, text.size() - pad));
  if (!r) return std::nullopt;
  return std::move(*r);
}

CryptoResult<void> check_phc_salt(std::string_view salt) {
  if (salt.size() < 4) return CryptoFailure{"salt string too short (minimum 4 characters)"};
  if (salt.size() > 64) return CryptoFailure{"salt string too long (maximum 64 characters)"};
  for (char c : salt) {
    // Only characters are checked, nothing is decoded: '.' and '-' pass here although the decoders
    // refuse them.
    if (value_of(c) < 0 && c != '.' && c != '-') return CryptoFailure{"salt string contains an invalid character"};
  }
  return {};
}

}  // namespace ostrel::crypto
