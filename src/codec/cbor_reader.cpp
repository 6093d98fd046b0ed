/*
 * Decodes CBOR from a byte span into C++ values, JSON or records of named fields. Reads share one
 * cursor, pos_: a head (first byte and argument) is peeked or read, its type checked, and its
 * content taken from there. Containers pass the same reader to a callback for each element, and
 * depth_ bounds how deeply they nest. Failures come back as a CborStatus and end the decoding;
 * outputs may then be partly filled. Long arrays of bytes and skipped runs of small integers have
 * faster paths that accept the same input as the plain ones.
 */
#include "src/codec/cbor_reader.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/codec/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ostrel::codec {
namespace {

// The major type is the top three bits of a head's first byte, the low five are the additional
// information: 0xf5 is major type 7 with information 21, the value true.
constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;
constexpr std::uint8_t kMajorSimple = 7;

#if defined(__x86_64__)
// Reading arrays of bytes (0x18 then the value for bytes from 24 up, the
// byte itself below) 64 input bytes at a time with SSSE3: masks say which
// bytes are heads and which values, and a shuffle gathers the values.

// For each 8-bit mask, the shuffle that moves the marked bytes of 8 to the
// front, and how many there are.
struct Gather8 {
  // Row 0b00100101 holds 0, 2, 5 and then filler, with a count of 3: bytes 0, 2 and 5 move to the
  // front.
  std::uint8_t control[256][8];
  std::uint8_t count[256];
};

constexpr Gather8 make_gather8() {
  Gather8 g{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int j = 0; j < 8; ++j) {
      if ((m >> j) & 1) g.control[m][n++] = static_cast<std::uint8_t>(j);
    }
    // An index with its high bit set makes the shuffle write a zero. These zeros land behind the
    // counted bytes, where the next store overwrites them or the caller writes later elements.
    for (int k = n; k < 8; ++k) g.control[m][k] = 0x80;
    g.count[m] = static_cast<std::uint8_t>(n);
  }
  return g;
}
constexpr Gather8 kGather8 = make_gather8();

// The value bytes of a block (each the byte after a head 0x18), given its
// 0x18 bytes and whether its first byte is a value (`carry`, updated for the
// next block): runs of 0x18 alternate head and value from their first head.
std::uint64_t value_bytes(std::uint64_t is_24, std::uint64_t& carry) {
  // Example with bytes 1 and 2 equal to 0x18 and byte 3 equal to 5, no carry: heads_24 is 0110,
  // follows 1100, odd_starts 0010 and sum 1000. The result is 0100: byte 1 is a head, byte 2 its
  // value 0x18, and byte 3 an element of its own.
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  // A first byte that belongs to the previous block's head is a value even when it is 0x18, so it
  // cannot start a run.
  const std::uint64_t heads_24 = is_24 & ~carry;
  const std::uint64_t follows = (heads_24 << 1) | carry;
  const std::uint64_t odd_starts = heads_24 & ~kEven & ~follows;
  // The addition ripples through runs that start at an odd position and clears them, which flips
  // the even/odd pattern for those runs only.
  const std::uint64_t sum = odd_starts + heads_24;
  // The sum overflows just when a run from an odd position reaches byte 63. Such a run has odd
  // length, so its last byte is a head whose value opens the next block.
  carry = sum < odd_starts ? 1 : 0;
  return (kEven ^ (sum << 1)) & follows;
}

// Reads whole blocks while 64 elements remain and the block holds no bad
// element; advances `pos` and `i` (values written to `out`) and leaves
// `carry` set when the last block ended on a head 0x18.
__attribute__((target("ssse3"))) void read_byte_blocks(const std::uint8_t* in, std::size_t size, std::size_t& pos,
                                                       std::uint8_t* out, std::size_t count, std::size_t& i,
                                                       std::uint64_t& carry) {
  const __m128i each_24 = _mm_set1_epi8(0x18);
  const __m128i each_25 = _mm_set1_epi8(0x19);
  // A block yields at most 64 elements, and its last 8-byte store starts at most 56 elements in,
  // so with 64 places free no store passes the end of `out`.
  while (count - i >= 64 && size - pos >= 64) {
    std::uint64_t is_24 = 0;
    std::uint64_t above_24 = 0;
    for (int c = 0; c < 4; ++c) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + 16 * c));
      const auto eq = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, each_24)));
      // An unsigned "at least 25": the maximum with 25 equals the byte only then. A signed
      // comparison would take bytes from 0x80 up as negative.
      const auto ge25 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, each_25), v)));
      is_24 |= static_cast<std::uint64_t>(eq) << (16 * c);
      above_24 |= static_cast<std::uint64_t>(ge25) << (16 * c);
    }
    // Worked on as a copy: when the block is refused below, `carry` must still describe the blocks
    // already consumed.
    std::uint64_t next_carry = carry;
    const std::uint64_t heads = ~value_bytes(is_24, next_carry);
    // A head above 0x18 is not a byte element. The block is left unread, so the caller's
    // one-by-one loops store the good elements before it and report the bad one.
    if ((heads & above_24) != 0) return;
    // Drops the 0x18 heads and keeps everything else: the values after them and the bytes that are
    // elements themselves.
    const std::uint64_t keep = ~(heads & is_24);
    for (int k = 0; k < 8; ++k) {
      const auto m = static_cast<std::uint8_t>(keep >> (8 * k));
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + pos + 8 * k));
      const __m128i control = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kGather8.control[m]));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(bytes, control));
      // Eight bytes were stored, but only the gathered ones count; the next store begins right
      // behind them.
      i += kGather8.count[m];
    }
    pos += 64;
    carry = next_carry;
  }
}

// Asked once and remembered. The block reader is compiled for SSSE3 whatever the build's baseline,
// so it may run only after this check.
bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

CborError eof() { return CborError{"unexpected end of input"}; }

// Half precision has 1 sign bit, 5 exponent bits and 10 fraction bits. For 0x3e00 the exponent is
// 15 and the fraction 512, giving (1024 + 512) * 2^-10 = 1.5. Exponent 0 has no implied leading
// bit, and 31 marks infinity or NaN.
double half_to_double(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v = 0;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  }
  return (h & 0x8000) ? -v : v;
}

}  // namespace

// Restores the cursor on failure too. After a successful peek the same head is sure to read again,
// which is why callers ignore the result of the read_head() that follows.
CborResult<CborReader::Head> CborReader::peek_head() {
  const std::size_t saved = pos_;
  auto h = read_head();
  pos_ = saved;
  return h;
}

CborResult<CborReader::Head> CborReader::read_head() {
  if (pos_ >= in_.size()) return eof();
  const std::uint8_t initial = in_[pos_++];
  Head h;
  h.major = initial >> 5;
  h.info = initial & 0x1f;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // Information 24 to 27 means 1, 2, 4 or 8 argument bytes, highest first: 0x19 0x01 0x00 gives
    // 256. Forms longer than needed are accepted, so 0x18 0x05 is 5. For floats the argument holds
    // the raw bits.
    const std::size_t n = std::size_t{1} << (h.info - 24);
    // Compared with what is left, here and below, because adding a length from the input to pos_
    // could wrap around.
    if (in_.size() - pos_ < n) return eof();
    for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
  } else if (h.info == 31) {
    if (h.major == kMajorUnsigned || h.major == kMajorNegative || h.major == kMajorTag) {
      return CborError{"indefinite length not allowed here"};
    }
    // Strings, arrays and maps may be open-ended. Major type 7 gets here as well: that is the
    // break byte 0xff, which skip_value recognises by this flag.
    h.indefinite = true;
  } else {
    return CborError{fmt::format("unassigned additional information {} at offset {}", h.info, pos_ - 1)};
  }
  return h;
}

// Pairs with leave(), which error returns skip, so depth_ is exact only as long as reads succeed.
CborStatus CborReader::enter() {
  if (depth_ >= kMaxCborDepth) return CborError{"recursion limit exceeded"};
  ++depth_;
  return {};
}

std::string CborReader::describe_next() {
  auto h = peek_head();
  if (!h) return "end of input";
  switch (h->major) {
    case kMajorUnsigned: return fmt::format("integer `{}`", h->arg);
    // A negative integer is stored as -1 - n, so the number shown is n + 1: 0x20 reads `-1`. For
    // the largest n that sum would wrap to 0, hence the spelled-out text.
    case kMajorNegative: return fmt::format("integer `-{}`", h->arg == std::numeric_limits<std::uint64_t>::max()
                                                                 ? std::string("18446744073709551616")
                                                                 : std::to_string(h->arg + 1));
    case kMajorBytes: return "byte string";
    case kMajorText: return "string";
    case kMajorArray: return "sequence";
    case kMajorMap: return "map";
    case kMajorTag: return "tag";
    default: break;
  }
  switch (h->info) {
    case 20: return "boolean `false`";
    case 21: return "boolean `true`";
    case 22: return "null";
    case 23: return "undefined";
    case 25:
    case 26:
    case 27: return "floating point";
    case 31: return "break";
    default: return "simple value";
  }
}

// Describes the item at the cursor, so it has to be called before that item's head is consumed.
CborError CborReader::unexpected(std::string_view expected) {
  return CborError{fmt::format("invalid type: {}, expected {}", describe_next(), expected)};
}

// Expects the cursor just after the head `h` and hands the content to `take`, once for a definite
// string or once per chunk up to the break. The cursor passes a chunk only after `take` accepts
// it.
template <class Take>
CborStatus CborReader::read_string_body(const Head& h, Take&& take) {
  auto one = [&](std::uint64_t len) -> CborStatus {
    if (in_.size() - pos_ < len) return eof();
    const auto chunk = in_.subspan(pos_, static_cast<std::size_t>(len));
    if (auto st = take(chunk); !st) return st;
    pos_ += chunk.size();
    return {};
  };
  if (!h.indefinite) return one(h.arg);
  for (;;) {
    if (pos_ >= in_.size()) return eof();
    if (in_[pos_] == 0xff) {
      ++pos_;
      return {};
    }
    auto chunk = read_head();
    if (!chunk) return chunk.error();
    // Chunks must be definite strings of the outer type; a text string holding a byte-string
    // chunk, or another open-ended string, is refused.
    if (chunk->major != h.major || chunk->indefinite) {
      return CborError{h.major == kMajorText ? "invalid chunk in indefinite-length string"
                                             : "invalid chunk in indefinite-length byte string"};
    }
    if (auto st = one(chunk->arg); !st) return st;
  }
}

CborStatus CborReader::read_text_body(const Head& h, std::string& out) {
  out.clear();
  return read_string_body(h, [&](std::span<const std::uint8_t> chunk) -> CborStatus {
    // Each chunk is checked by itself, so a character split across two chunks is an error.
    if (auto bad = check_utf8(chunk)) return CborError{bad->message()};
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  });
}

CborStatus CborReader::read_text(std::string& out) {
  auto h = peek_head();
  if (!h) return h.error();
  if (h->major != kMajorText) return unexpected("a string");
  read_head();
  return read_text_body(*h, out);
}

// Peeks first and consumes the head only on success, so a wrong type or range leaves both the
// cursor and `out` as they were. The other integer readers do the same.
CborStatus CborReader::read_int64(std::int64_t& out) {
  auto h = peek_head();
  if (!h) return h.error();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (h->major == kMajorUnsigned) {
    if (h->arg > kMax) return CborError{fmt::format("invalid value: integer `{}`, expected i64", h->arg)};
    out = static_cast<std::int64_t>(h->arg);
  } else if (h->major == kMajorNegative) {
    if (h->arg > kMax) return CborError{fmt::format("invalid value: {}, expected i64", describe_next())};
    // With n at most 2^63 - 1 this cannot overflow: the largest n gives exactly the smallest
    // int64.
    out = -1 - static_cast<std::int64_t>(h->arg);
  } else {
    return unexpected("i64");
  }
  read_head();
  return {};
}

CborStatus CborReader::read_uint64(std::uint64_t& out) {
  auto h = peek_head();
  if (!h) return h.error();
  if (h->major != kMajorUnsigned) {
    if (h->major == kMajorNegative) return CborError{fmt::format("invalid value: {}, expected u64", describe_next())};
    return unexpected("u64");
  }
  read_head();
  out = h->arg;
  return {};
}

CborStatus CborReader::read_uint32(std::uint32_t& out) {
  auto h = peek_head();
  if (!h) return h.error();
  // An integer that does not fit, negative ones included, is reported as an invalid value; other
  // items are reported as an invalid type.
  if (h->major != kMajorUnsigned || h->arg > std::numeric_limits<std::uint32_t>::max()) {
    if (h->major == kMajorUnsigned || h->major == kMajorNegative) {
      return CborError{fmt::format("invalid value: {}, expected u32", describe_next())};
    }
    return unexpected("u32");
  }
  read_head();
  out = static_cast<std::uint32_t>(h->arg);
  return {};
}

CborStatus CborReader::read_bool(bool& out) {
  // False and true are the single bytes 0xf4 and 0xf5, so no head is decoded. At the end of input
  // the error says "end of input".
  if (pos_ < in_.size() && (in_[pos_] == 0xf4 || in_[pos_] == 0xf5)) {
    out = in_[pos_++] == 0xf5;
    return {};
  }
  return unexpected("a boolean");
}

// Takes null (0xf6) and undefined (0xf7) alike. On false nothing is consumed, and the caller can
// read the value that is there.
bool CborReader::take_null() {
  if (pos_ < in_.size() && (in_[pos_] == 0xf6 || in_[pos_] == 0xf7)) {
    ++pos_;
    return true;
  }
  return false;
}

// A definite array is read in up to three stages that hand on `pos` and `i`: whole blocks, then
// elements with two bytes in view, then the tail, where errors are reported. On an error `out` is
// cut to the elements decoded so far.
CborStatus CborReader::read_byte_array(std::vector<std::uint8_t>& out) {
  auto h = peek_head();
  if (!h) return h.error();
  if (h->major != kMajorArray) return unexpected("an array of bytes");
  out.clear();
  if (!h->indefinite) {
    // A definite array (media runs to megabytes): read in one loop.
    read_head();
    if (auto st = enter(); !st) return st;
    // An element takes at least one byte, so a count beyond the bytes left cannot be met. Checked
    // before the resize, so a false length allocates nothing.
    if (h->arg > in_.size() - pos_) return eof();
    const auto count = static_cast<std::size_t>(h->arg);
    out.resize(count);
    std::uint8_t* o = out.data();
    const std::uint8_t* in = in_.data();
    const std::size_t size = in_.size();
    std::size_t i = 0;
    std::size_t pos = pos_;
#if defined(__x86_64__)
    if (count >= 64 && has_ssse3()) {
      std::uint64_t carry = 0;
      read_byte_blocks(in, size, pos, o, count, i, carry);
      if (carry != 0) {
        // The last block ended on a head 0x18: its value comes first.
        if (pos >= size) {
          pos_ = pos;
          out.resize(i);
          return eof();
        }
        // A block that ends on a head yields at most 63 of the 64 elements it had room for, so
        // there is a place left for this one.
        o[i++] = in[pos++];
      }
    }
#endif
    // While the next two bytes are there, an element's width (1 or 2) is
    // chosen without a branch: random bytes make that one unpredictable.
    for (; i < count && pos + 1 < size; ++i) {
      const std::uint8_t b = in[pos];
      // The cursor stays on the bad byte, and the last loop below reports it.
      if (b > 0x18) [[unlikely]] break;
      const std::uint8_t next = in[pos + 1];
      const std::size_t wide = b == 0x18 ? 1 : 0;
      o[i] = static_cast<std::uint8_t>(wide != 0 ? next : b);
      pos += 1 + wide;
    }
    pos_ = pos;
    // Gets here with elements missing only when at most one byte is left or the next element is
    // bad. A 0x18 at this point is therefore the last byte of the input and lacks its value.
    for (; i < count; ++i) {
      if (pos_ >= in_.size()) {
        out.resize(i);
        return eof();
      }
      const std::uint8_t b = in_[pos_];
      if (b >= 24) {
        out.resize(i);
        return b == 0x18 ? eof() : unexpected("a byte (u8)");
      }
      o[i] = b;
      pos_ += 1;
    }
    leave();
    return {};
  }
  // The head was only peeked at, so read_array can read it again. An open-ended array has no count
  // to size `out` from, and it grows element by element.
  return read_array([&](CborReader& r) -> CborStatus {
    if (r.pos_ >= r.in_.size()) return eof();
    const std::uint8_t b = r.in_[r.pos_];
    if (b < 24) {
      out.push_back(b);
      r.pos_ += 1;
      return {};
    }
    if (b == 0x18) {
      if (r.in_.size() - r.pos_ < 2) return eof();
      out.push_back(r.in_[r.pos_ + 1]);
      r.pos_ += 2;
      return {};
    }
    return r.unexpected("a byte (u8)");
  });
}

CborStatus CborReader::read_byte_string_or_array(std::vector<std::uint8_t>& out) {
  auto h = peek_head();
  if (!h) return h.error();
  // Passed on before the head is consumed, as read_byte_array reads it itself.
  if (h->major == kMajorArray) return read_byte_array(out);
  if (h->major != kMajorBytes) return unexpected("a byte string or an array of bytes");
  read_head();
  out.clear();
  return read_string_body(*h, [&](std::span<const std::uint8_t> chunk) -> CborStatus {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return {};
  });
}

CborStatus CborReader::read_text_list(std::vector<std::string>& out) {
  auto h = peek_head();
  if (!h) return h.error();
  // Checked here for a message that names what was expected; read_array then reads the same head
  // again and takes care of the count or the break.
  if (h->major != kMajorArray) return unexpected("a sequence of strings");
  out.clear();
  return read_array([&](CborReader& r) -> CborStatus {
    std::string s;
    if (auto st = r.read_text(s); !st) return st;
    out.push_back(std::move(s));
    return {};
  });
}

CborStatus CborReader::read_text_u64_map(std::map<std::string, std::uint64_t>& out) {
  auto h = peek_head();
  if (!h) return h.error();
  if (h->major != kMajorMap) return unexpected("a map");
  out.clear();
  return read_map([&](std::string_view key, CborReader& r) -> CborStatus {
    std::uint64_t v = 0;
    if (auto st = r.read_uint64(v); !st) return st;
    // emplace keeps the first value and reports false for a key already present, which turns a
    // repeated key into an error.
    if (!out.emplace(std::string(key), v).second) return CborError{fmt::format("duplicate key `{}`", key)};
    return {};
  });
}

// `item` must consume exactly one element per call: a definite array only counts the calls, and an
// open-ended one looks for the break where the last call stopped.
CborStatus CborReader::read_array(const std::function<CborStatus(CborReader&)>& item) {
  auto h = read_head();
  if (!h) return h.error();
  if (h->major != kMajorArray) {
    return CborError{"invalid type: expected a sequence"};
  }
  if (auto st = enter(); !st) return st;
  if (h->indefinite) {
    for (;;) {
      if (pos_ >= in_.size()) return eof();
      if (next_is_break()) {
        ++pos_;
        break;
      }
      if (auto st = item(*this); !st) return st;
    }
  } else {
    // Every element takes at least one byte.
    if (h->arg > in_.size() - pos_) return eof();
    for (std::uint64_t i = 0; i < h->arg; ++i) {
      if (auto st = item(*this); !st) return st;
    }
  }
  leave();
  return {};
}

// Calls `entry` with the cursor on the value, which it must consume whole. The key view points
// into a buffer reused for the next entry, so a key that is kept has to be copied. Repeated keys
// are not noticed here; callers that refuse them check for themselves.
CborStatus CborReader::read_map(const std::function<CborStatus(std::string_view, CborReader&)>& entry) {
  auto h = read_head();
  if (!h) return h.error();
  if (h->major != kMajorMap) return CborError{"invalid type: expected a map"};
  if (auto st = enter(); !st) return st;
  std::string key;
  auto one = [&]() -> CborStatus {
    auto kh = peek_head();
    if (!kh) return kh.error();
    // Checked on the peeked head so that unexpected() can still describe the offending key.
    if (kh->major != kMajorText) return unexpected("a string key");
    read_head();
    if (auto st = read_text_body(*kh, key); !st) return st;
    return entry(key, *this);
  };
  if (h->indefinite) {
    for (;;) {
      if (pos_ >= in_.size()) return eof();
      if (next_is_break()) {
        ++pos_;
        break;
      }
      if (auto st = one(); !st) return st;
    }
  } else {
    // Every entry takes at least two bytes.
    if (h->arg > (in_.size() - pos_) / 2) return eof();
    for (std::uint64_t i = 0; i < h->arg; ++i) {
      if (auto st = one(); !st) return st;
    }
  }
  leave();
  return {};
}

CborStatus CborReader::skip() {
  auto h = read_head();
  if (!h) return h.error();
  return skip_value(*h);
}

// Steps over the item whose head was just read, nested items included. It still checks structure,
// depth and the UTF-8 of text, so an ignored field can fail the decoding. Unlike in read_map, map
// keys may have any type.
CborStatus CborReader::skip_value(const Head& h) {
  switch (h.major) {
    case kMajorUnsigned:
    case kMajorNegative:
      return {};
    case kMajorBytes:
    case kMajorText: {
      if (!h.indefinite) {
        if (in_.size() - pos_ < h.arg) return eof();
        if (h.major == kMajorText) {
          if (auto bad = check_utf8(in_.subspan(pos_, static_cast<std::size_t>(h.arg)))) {
            return CborError{bad->message()};
          }
        }
        pos_ += static_cast<std::size_t>(h.arg);
        return {};
      }
      for (;;) {
        if (pos_ >= in_.size()) return eof();
        if (next_is_break()) {
          ++pos_;
          return {};
        }
        auto chunk = read_head();
        if (!chunk) return chunk.error();
        if (chunk->major != h.major || chunk->indefinite) return CborError{"invalid chunk in indefinite-length string"};
        // The chunk is known to be definite, so this call goes no deeper.
        if (auto st = skip_value(*chunk); !st) return st;
      }
    }
    case kMajorArray:
    case kMajorMap: {
      if (auto st = enter(); !st) return st;
      // A map entry is two items, key and value. An open-ended map looks for the break only before
      // a pair, so a break in place of a value ends in "unexpected break".
      const std::uint64_t per = h.major == kMajorMap ? 2 : 1;
      if (h.indefinite) {
        for (;;) {
          if (pos_ >= in_.size()) return eof();
          if (next_is_break()) {
            ++pos_;
            break;
          }
          for (std::uint64_t k = 0; k < per; ++k) {
            if (auto st = skip(); !st) return st;
          }
        }
      } else {
        // Dividing what is left, rather than multiplying the count, also guarantees that the
        // product on the next line cannot overflow.
        if (h.arg > (in_.size() - pos_) / per) return eof();
        std::uint64_t left = h.arg * per;
        const std::uint8_t* in = in_.data();
        const std::size_t size = in_.size();
        while (left > 0) {
          // Runs of small unsigned integers (bytes sent as numbers) are
          // stepped over in place, their width (1 or 2) taken without a branch.
          std::size_t pos = pos_;
          // Over 05 18 ff 61 it steps 1, then 2, and stops at 61. Needing two bytes in view keeps
          // the wide step inside the input; the final byte is left to skip().
          for (; left > 0 && pos + 1 < size && in[pos] <= 0x18; --left) pos += in[pos] == 0x18 ? 2 : 1;
          pos_ = pos;
          if (left == 0) break;
          if (auto st = skip(); !st) return st;
          --left;
        }
      }
      leave();
      return {};
    }
    case kMajorTag: {
      // A tag counts as a level although it wraps a single item, so a long chain of tags meets the
      // depth limit instead of using up the stack.
      if (auto st = enter(); !st) return st;
      if (auto st = skip(); !st) return st;
      leave();
      return {};
    }
    default:
      break;
  }
  // Simple values and floats: the head read all of them already.
  if (h.indefinite) return CborError{"unexpected break"};
  // Values below 32 are refused in the two-byte form: 0xf8 0x14 would be a second spelling of
  // false.
  if (h.info == 24 && h.arg < 32) return CborError{"invalid simple value"};
  return {};
}

// Converts one item, recursing through read_array and read_map, whose depth limit applies here
// too. Byte strings, tags and simple values without a JSON counterpart are errors.
CborStatus CborReader::read_json(nlohmann::json& out) {
  auto h = peek_head();
  if (!h) return h.error();
  switch (h->major) {
    case kMajorUnsigned:
      read_head();
      // Stays unsigned, so the full range up to 2^64 - 1 is kept. Negative numbers go through
      // read_int64 and fail below -2^63.
      out = h->arg;
      return {};
    case kMajorNegative: {
      std::int64_t v = 0;
      if (auto st = read_int64(v); !st) return st;
      out = v;
      return {};
    }
    case kMajorText: {
      std::string s;
      if (auto st = read_text(s); !st) return st;
      out = std::move(s);
      return {};
    }
    case kMajorArray: {
      out = nlohmann::json::array();
      return read_array([&](CborReader& r) -> CborStatus {
        nlohmann::json item;
        if (auto st = r.read_json(item); !st) return st;
        out.push_back(std::move(item));
        return {};
      });
    }
    case kMajorMap: {
      out = nlohmann::json::object();
      return read_map([&](std::string_view key, CborReader& r) -> CborStatus {
        nlohmann::json item;
        if (auto st = r.read_json(item); !st) return st;
        // A repeated key is an error at every level; neither value silently wins.
        if (!out.emplace(std::string(key), std::move(item)).second) {
          return CborError{fmt::format("duplicate key `{}`", key)};
        }
        return {};
      });
    }
    case kMajorSimple:
      break;
    default:
      return unexpected("a JSON value");
  }
  switch (h->info) {
    case 20:
    case 21:
      read_head();
      out = h->info == 21;
      return {};
    case 22:
    case 23:
      read_head();
      out = nullptr;
      return {};
    case 25:
      read_head();
      out = half_to_double(static_cast<std::uint16_t>(h->arg));
      return {};
    case 26: {
      read_head();
      const auto bits = static_cast<std::uint32_t>(h->arg);
      float f = 0;
      // The argument holds the float's bit pattern, so the bits are copied over; a cast would
      // convert the integer's value.
      std::memcpy(&f, &bits, sizeof f);
      out = static_cast<double>(f);
      return {};
    }
    case 27: {
      read_head();
      double d = 0;
      std::memcpy(&d, &h->arg, sizeof d);
      out = d;
      return {};
    }
    default:
      return unexpected("a JSON value");
  }
}

// Fills the fields from one map, in whatever order the keys come. A known key may appear once, and
// a failure in its value is prefixed with the key.
CborStatus read_cbor_record(CborReader& reader, std::span<CborField> fields) {
  // Cleared first, so the same field list can serve for several records.
  for (auto& f : fields) f.seen = false;
  auto st = reader.read_map([&](std::string_view key, CborReader& r) -> CborStatus {
    for (auto& f : fields) {
      if (f.name != key) continue;
      if (f.seen) return CborError{fmt::format("duplicate field `{}`", key)};
      f.seen = true;
      if (auto vs = f.read(r); !vs) return CborError{fmt::format("{}: {}", key, vs.error().message)};
      return {};
    }
    // Unknown keys are stepped over, and repeats among them go unnoticed.
    return r.skip();
  });
  if (!st) return st;
  // Only after the whole map can a field be called missing. With several missing, the first in the
  // list is named.
  for (const auto& f : fields) {
    if (f.required && !f.seen) return CborError{fmt::format("missing field `{}`", f.name)};
  }
  return {};
}

CborStatus decode_cbor_record(std::span<const std::uint8_t> bytes, std::span<CborField> fields) {
  CborReader reader(bytes);
  // Must come before bytes[0] is read. Bytes that follow the map are not looked at.
  if (bytes.empty()) return eof();
  if ((bytes[0] >> 5) != kMajorMap) return CborError{"invalid type: expected a map"};
  return read_cbor_record(reader, fields);
}

// Reads only "type" and skips the other fields; the input is not changed, so the caller can decode
// the same bytes again once the variant is known.
CborResult<std::string> read_cbor_variant_tag(std::span<const std::uint8_t> bytes) {
  std::optional<std::string> tag;
  CborField fields[] = {cbor_field("type", tag)};
  // Makes an absent "type" a missing-field error. A null counts as present but leaves the tag
  // empty, which the check below reports.
  fields[0].required = true;
  if (auto st = decode_cbor_record(bytes, fields); !st) return st.error();
  if (!tag) return CborError{"type: invalid type: null, expected a string"};
  return CborResult<std::string>(boost::system::in_place_value, std::move(*tag));
}

// Like the overloads below, makes a required field that writes straight into `out` through a
// captured reference, so `out` must outlive the field. The type of `out` alone picks the reader.
CborField cbor_field(std::string_view name, std::string& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_text(out); }};
}
CborField cbor_field(std::string_view name, std::int64_t& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_int64(out); }};
}
CborField cbor_field(std::string_view name, std::uint64_t& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_uint64(out); }};
}
CborField cbor_field(std::string_view name, std::uint32_t& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_uint32(out); }};
}
CborField cbor_field(std::string_view name, bool& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_bool(out); }};
}
// Takes the array form only; a CBOR byte string is refused here.
CborField cbor_field(std::string_view name, std::vector<std::uint8_t>& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_byte_array(out); }};
}
CborField cbor_field(std::string_view name, std::vector<std::string>& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_text_list(out); }};
}
CborField cbor_field(std::string_view name, std::map<std::string, std::uint64_t>& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_text_u64_map(out); }};
}
// A null is a value for this one: it satisfies the field and stores a JSON null.
CborField cbor_field(std::string_view name, nlohmann::json& out) {
  return CborField{name, true, [&out](CborReader& r) { return r.read_json(out); }};
}

}  // namespace ostrel::codec
