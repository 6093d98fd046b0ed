/*
 * Converts between bytes and base58 text by treating the input as one big-endian number and
 * changing its base digit by digit. Leading zeros add nothing to a number's value, so both
 * directions count them first and restore them separately. The work grows with the square of the
 * input length, which the decoder bounds through max_len.
 */
#include "netstack/core/base58.h"

#include <array>

namespace netstack {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int, 128> make_index() {
  std::array<int, 128> idx{};
  for (auto& v : idx) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) idx[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return idx;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string base58_encode(BytesView in) {
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  // Big-endian base-58 digits, built by repeated multiply-add.
  std::vector<std::uint8_t> digits((in.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t len = 0;
  for (std::size_t i = zeros; i < in.size(); ++i) {
    unsigned carry = in[i];
    std::size_t j = 0;
    // The j < len test keeps going after carry reaches zero, since digits already in use still
    // need multiplying by 256.
    for (auto it = digits.rbegin(); (carry != 0 || j < len) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  // Bytes 00 01 00 give "15R": a '1' for the leading zero, then 256 as digits 4 and 24.
  std::string out(zeros, '1');
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - len);
  for (; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<Bytes> base58_decode(std::string_view in, std::size_t max_len) {
  if (in.size() > max_len) return std::nullopt;
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == '1') ++zeros;
  // A base58 character holds about 0.7322 bytes, so this ratio plus one leaves enough room.
  std::vector<std::uint8_t> bytes((in.size() - zeros) * 733 / 1000 + 1, 0);
  std::size_t len = 0;
  for (std::size_t i = zeros; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The range test must come first because the table has only 128 entries.
    if (c >= 128 || kIndex[c] < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(kIndex[c]);
    std::size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < len) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry % 256);
      carry /= 256;
    }
    len = j;
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(len), bytes.end());
  return out;
}

}  // namespace netstack
