#include "src/codec/cbor_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace ostrel::codec {
namespace {

// The binary16 encoding of `v` when it represents `v` exactly.
std::optional<std::uint16_t> exact_half(double v) {
  if (std::isnan(v)) return std::uint16_t{0x7e00};
  const std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double a = std::fabs(v);
  if (std::isinf(a)) return static_cast<std::uint16_t>(sign | 0x7c00);
  if (a == 0) return sign;
  int exp = 0;
  const double m = std::frexp(a, &exp);  // a = m * 2^exp, m in [0.5, 1)
  const int e = exp - 1;                 // a = 1.f * 2^e
  if (e > 15) return std::nullopt;
  if (e >= -14) {
    const double scaled = std::ldexp(m, 11);  // 11 significant bits
    if (scaled != std::floor(scaled)) return std::nullopt;
    const auto mant = static_cast<std::uint16_t>(static_cast<unsigned>(scaled) - 1024);
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | mant);
  }
  const double sub = std::ldexp(a, 24);  // subnormal: n * 2^-24, n < 1024
  if (sub != std::floor(sub) || sub >= 1024) return std::nullopt;
  return static_cast<std::uint16_t>(sign | static_cast<unsigned>(sub));
}

}  // namespace

void CborWriter::head(std::uint8_t major, std::uint64_t arg) {
  const auto mt = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(static_cast<std::uint8_t>(mt | arg));
  } else if (arg <= 0xff) {
    out_.push_back(mt | 24);
    out_.push_back(static_cast<std::uint8_t>(arg));
  } else if (arg <= 0xffff) {
    out_.push_back(mt | 25);
    out_.push_back(static_cast<std::uint8_t>(arg >> 8));
    out_.push_back(static_cast<std::uint8_t>(arg));
  } else if (arg <= 0xffffffffULL) {
    out_.push_back(mt | 26);
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(arg >> shift));
  } else {
    out_.push_back(mt | 27);
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(arg >> shift));
  }
}

void CborWriter::text(std::string_view value) {
  head(3, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void CborWriter::int64(std::int64_t value) {
  if (value >= 0) {
    head(0, static_cast<std::uint64_t>(value));
  } else {
    // -1 - value without overflow at INT64_MIN.
    head(1, static_cast<std::uint64_t>(-(value + 1)));
  }
}

void CborWriter::float64(double value) {
  if (auto half = exact_half(value)) {
    out_.push_back(0xf9);
    out_.push_back(static_cast<std::uint8_t>(*half >> 8));
    out_.push_back(static_cast<std::uint8_t>(*half));
    return;
  }
  const auto single = static_cast<float>(value);
  if (static_cast<double>(single) == value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    out_.push_back(0xfa);
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(bits >> shift));
    return;
  }
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  out_.push_back(0xfb);
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(bits >> shift));
}

namespace {

// How many of `bytes` are 24 or more, eight at a time: adding 0x68 to a
// byte's low seven bits carries into its top bit exactly when they are 24 or
// more, and a byte of 128 or more has that bit already.
std::size_t count_from_24(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kAdd = 0x6868686868686868ULL;
  constexpr std::uint64_t kTop = 0x8080808080808080ULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, bytes.data() + i, 8);
    const std::uint64_t top = (((x & kLow7) + kAdd) | x) & kTop;
    n += static_cast<std::size_t>(((top >> 7) * kOnes) >> 56);
  }
  for (; i < bytes.size(); ++i) n += bytes[i] >= 24 ? 1 : 0;
  return n;
}

}  // namespace

void CborWriter::byte_array(std::span<const std::uint8_t> bytes) {
  head(4, bytes.size());
  if (bytes.empty()) return;
  // Bytes from 24 up take a second byte; sized first, then written in place.
  const std::size_t start = out_.size();
  out_.resize(start + bytes.size() + count_from_24(bytes));
  std::uint8_t* p = out_.data() + start;
  // Each byte is written as if it were wide and the cursor moves by its real
  // width, so there is no branch on it; the spare write lands on the next
  // element's first byte, which is why the last byte is written apart.
  for (std::uint8_t b : bytes.first(bytes.size() - 1)) {
    const bool wide = b >= 24;
    p[0] = wide ? std::uint8_t{0x18} : b;
    p[1] = b;
    p += 1 + static_cast<std::size_t>(wide);
  }
  const std::uint8_t last = bytes.back();
  if (last >= 24) *p++ = 0x18;
  *p = last;
}

void CborWriter::text_list(std::span<const std::string> items) {
  array(items.size());
  for (const auto& s : items) text(s);
}

void CborWriter::text_u64_map(const std::map<std::string, std::uint64_t>& entries) {
  // std::map<std::string> iterates in char_traits order, which is bytewise unsigned.
  map(entries.size());
  for (const auto& [k, v] : entries) {
    text(k);
    uint(v);
  }
}

void CborWriter::text_u64_map(const std::unordered_map<std::string, std::uint64_t>& entries) {
  std::vector<const std::pair<const std::string, std::uint64_t>*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  map(sorted.size());
  for (const auto* e : sorted) {
    text(e->first);
    uint(e->second);
  }
}

void CborWriter::json(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      null();
      break;
    case json::value_t::boolean:
      boolean(value.get<bool>());
      break;
    case json::value_t::number_unsigned:
      uint(value.get<std::uint64_t>());
      break;
    case json::value_t::number_integer:
      int64(value.get<std::int64_t>());
      break;
    case json::value_t::number_float:
      float64(value.get<double>());
      break;
    case json::value_t::string:
      text(value.get_ref<const std::string&>());
      break;
    case json::value_t::array:
      array(value.size());
      for (const auto& item : value) this->json(item);
      break;
    case json::value_t::object:
      // nlohmann::json keeps object members in a std::map: bytewise key order.
      map(value.size());
      for (const auto& [k, v] : value.items()) {
        text(k);
        this->json(v);
      }
      break;
    case json::value_t::binary:
      byte_array(value.get_binary());
      break;
  }
}

}  // namespace ostrel::codec
