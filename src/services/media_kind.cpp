/*
 * Recognises a media file by its leading bytes and, for containers, by the tracks listed inside.
 * media_file_type tries the signatures in order and hands MP4, Matroska and Ogg data to their own
 * readers. The MP4 and Matroska readers descend with nested callbacks that share one step counter,
 * which bounds the work on the whole file rather than on each level. Sizes in the data are checked
 * against the bytes left before they are used.
 */
#include "src/services/media_kind.h"

#include <algorithm>
#include <bit>
#include <initializer_list>

namespace ostrel::services {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Boxes or elements looked at in one file, at most.
constexpr int kMaxSteps = 4096;

bool has_at(Bytes b, std::size_t at, std::string_view magic) {
  // The first test keeps the unsigned subtraction in the second from wrapping when `at` lies past
  // the end.
  if (b.size() < at || b.size() - at < magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, std::uint8_t c) { return static_cast<std::uint8_t>(m) == c; });
}

std::uint64_t big_endian(Bytes b) {
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}

// Starts at the last byte, the most significant one: 28 00 00 00 in hex gives 40.
std::uint32_t little_endian(Bytes b) {
  std::uint32_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

struct Tracks {
  bool video = false;
  bool audio = false;
};

// ---- ISO base media files (MP4, QuickTime) ----

// Calls f(type, body) for each box of `b` in order; a size that does not fit ends the walk.
template <class F>
void for_each_box(Bytes b, int& steps, F&& f) {
  std::size_t at = 0;
  while (b.size() - at >= 8 && steps-- > 0) {
    std::uint64_t size = big_endian(b.subspan(at, 4));
    std::size_t header = 8;
    if (size == 1) {
      if (b.size() - at < 16) return;
      size = big_endian(b.subspan(at + 8, 8));
      header = 16;
    } else if (size == 0) {
      size = b.size() - at;  // to the end
    }
    // The size counts the header too, so a smaller one is malformed. Refusing it also makes `at`
    // move on by at least 8 bytes each round.
    if (size < header || size > b.size() - at) return;
    const std::string_view type(reinterpret_cast<const char*>(b.data() + at + 4), 4);
    f(type, b.subspan(at + header, static_cast<std::size_t>(size) - header));
    at += static_cast<std::size_t>(size);
  }
}

std::optional<MediaFileType> iso_media(Bytes b) {
  // The major brand settles a still or animated AVIF; no track is needed.
  if (has_at(b, 8, "avif") || has_at(b, 8, "avis")) return MediaFileType{"image", "image/avif"};
  Tracks t;
  int steps = kMaxSteps;
  // Builds a callback that opens boxes of type `want` and passes their children to `then`. Nested
  // calls spell out a path, here moov, trak, mdia, hdlr. `steps` is held by reference so that all
  // levels draw on the same budget.
  auto in = [&](std::string_view want, auto then) {
    return [want, then, &steps](std::string_view type, Bytes body) {
      if (type == want) for_each_box(body, steps, then);
    };
  };
  auto handler = [&t](std::string_view type, Bytes hdlr) {
    // version and flags, pre_defined, then the handler type
    if (type != "hdlr") return;
    if (has_at(hdlr, 8, "vide")) t.video = true;
    if (has_at(hdlr, 8, "soun")) t.audio = true;
  };
  for_each_box(b, steps, in("moov", in("trak", in("mdia", handler))));
  if (t.video) return MediaFileType{"video", has_at(b, 8, "qt  ") ? "video/quicktime" : "video/mp4"};
  if (t.audio) return MediaFileType{"audio", "audio/mp4"};
  return std::nullopt;
}

// ---- Matroska and WebM (EBML) ----

struct Vint {
  std::uint64_t value = 0;
  std::size_t length = 0;
  bool unknown = false;  // a size of all ones
};

// An EBML variable-length integer at `at`; an element id keeps its length marker.
std::optional<Vint> read_vint(Bytes b, std::size_t at, bool keep_marker) {
  // A zero first byte would mean a length of nine or more, which is not read.
  if (at >= b.size() || b[at] == 0) return std::nullopt;
  const std::uint8_t first = b[at];
  // The leading zero bits give the length. For the bytes 42 82 there is one, so the length is 2:
  // with the marker kept the value is 0x4282, the DocType id below; without it 0x42 becomes 0x02
  // and the value is 0x0282, or 642.
  const std::size_t length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
  if (b.size() - at < length) return std::nullopt;
  const std::uint8_t low = static_cast<std::uint8_t>(0xFF >> length);
  Vint v{keep_marker ? first : static_cast<std::uint64_t>(first & low), length, (first & low) == low};
  for (std::size_t i = 1; i < length; ++i) {
    v.value = (v.value << 8) | b[at + i];
    v.unknown = v.unknown && b[at + i] == 0xFF;
  }
  if (keep_marker) v.unknown = false;
  return v;
}

// Calls f(id, body) for each element of `b`; an element of unknown size or
// cut short runs to the end and is the last.
template <class F>
void for_each_element(Bytes b, int& steps, F&& f) {
  std::size_t at = 0;
  while (at < b.size() && steps-- > 0) {
    auto id = read_vint(b, at, true);
    if (!id) return;
    auto size = read_vint(b, at + id->length, false);
    if (!size) return;
    const std::size_t start = at + id->length + size->length;
    // A recording written as a stream may leave its segment size unknown, yet its tracks can still
    // be read from what follows.
    if (size->unknown || size->value > b.size() - start) {
      f(id->value, b.subspan(start));
      return;
    }
    f(id->value, b.subspan(start, static_cast<std::size_t>(size->value)));
    at = start + static_cast<std::size_t>(size->value);
  }
}

std::optional<MediaFileType> matroska_media(Bytes b) {
  constexpr std::uint64_t kHeader = 0x1A45DFA3, kDocType = 0x4282, kSegment = 0x18538067, kTracks = 0x1654AE6B,
                          kTrackEntry = 0xAE, kTrackType = 0x83;
  std::string_view doc_type;
  Tracks t;
  int steps = kMaxSteps;
  auto in = [&](std::uint64_t want, auto then) {
    return [want, then, &steps](std::uint64_t id, Bytes body) {
      if (id == want) for_each_element(body, steps, then);
    };
  };
  auto track_type = [&t](std::uint64_t id, Bytes value) {
    // More than 8 bytes would not fit the 64-bit value.
    if (id != kTrackType || value.empty() || value.size() > 8) return;
    const auto type = big_endian(value);
    if (type == 1) t.video = true;
    if (type == 2) t.audio = true;
  };
  auto doc = [&doc_type](std::uint64_t id, Bytes value) {
    if (id != kDocType) return;
    doc_type = std::string_view(reinterpret_cast<const char*>(value.data()), value.size());
    // Text from the first zero byte on is padding and would spoil the comparisons below.
    doc_type = doc_type.substr(0, doc_type.find('\0'));
  };
  auto header = in(kHeader, doc);
  auto segment = in(kSegment, in(kTracks, in(kTrackEntry, track_type)));
  // Both callbacks see each top-level element, and each ignores ids other than its own.
  for_each_element(b, steps, [&](std::uint64_t id, Bytes body) {
    header(id, body);
    segment(id, body);
  });
  const bool webm = doc_type == "webm";
  if (!webm && doc_type != "matroska") return std::nullopt;
  if (t.video) return MediaFileType{"video", webm ? "video/webm" : "video/x-matroska"};
  if (t.audio) return MediaFileType{"audio", webm ? "audio/webm" : "audio/x-matroska"};
  return std::nullopt;
}

// ---- Ogg: the first page's packet names the codec ----

std::optional<MediaFileType> ogg_media(Bytes b) {
  if (b.size() < 27) return std::nullopt;
  // Byte 26 counts the entries of the segment table that follows the 27-byte page header. With one
  // entry the packet starts at 28.
  const std::size_t start = std::min(b.size(), std::size_t{27} + b[26]);
  if (has_at(b, start, "\x80theora")) return MediaFileType{"video", "video/ogg"};
  // "\x7f" stands apart from "FLAC" because F is a hex digit and would be read as part of the
  // escape.
  for (std::string_view codec : {"\x01vorbis", "OpusHead", "\x7f" "FLAC", "Speex   "}) {
    if (has_at(b, start, codec)) return MediaFileType{"audio", "audio/ogg"};
  }
  return std::nullopt;
}

// An MPEG audio frame header (MP3) or an ADTS one (AAC).
std::optional<MediaFileType> mpeg_audio(Bytes b) {
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (b[1] >> 3) & 3;
  const int layer = (b[1] >> 1) & 3;
  if (layer == 0) {
    // The mask leaves out the MPEG version and checksum bits, so both values of each pass. FF F1
    // 50 has rate index 4 and is AAC.
    if ((b[1] & 0xF6) == 0xF0 && ((b[2] >> 2) & 0xF) < 13) return MediaFileType{"audio", "audio/aac"};
    return std::nullopt;
  }
  const int bitrate = b[2] >> 4;
  const int rate = (b[2] >> 2) & 3;
  // Reserved or invalid field values rule out chance matches. FF FB 90 passes with version 3,
  // layer 1, bitrate 9 and rate 0.
  if (version == 1 || bitrate == 15 || rate == 3) return std::nullopt;
  return MediaFileType{"audio", "audio/mpeg"};
}

}  // namespace

// The views in the result point to string literals, so it may outlive `b`. The order matters:
// mpeg_audio has only a few bits to go by and runs after the longer signatures.
std::optional<MediaFileType> media_file_type(std::span<const std::uint8_t> b) {
  if (has_at(b, 0, "\xFF\xD8\xFF")) return MediaFileType{"image", "image/jpeg"};
  if (has_at(b, 0, "\x89PNG\r\n\x1A\n")) return MediaFileType{"image", "image/png"};
  if (has_at(b, 0, "GIF87a") || has_at(b, 0, "GIF89a")) return MediaFileType{"image", "image/gif"};
  if (has_at(b, 0, "RIFF")) {
    if (has_at(b, 8, "WEBP")) return MediaFileType{"image", "image/webp"};
    if (has_at(b, 8, "WAVE")) return MediaFileType{"audio", "audio/wav"};
    if (has_at(b, 8, "AVI ")) return MediaFileType{"video", "video/x-msvideo"};
    return std::nullopt;
  }
  if (has_at(b, 4, "ftyp")) return iso_media(b);
  if (has_at(b, 0, "\x1A\x45\xDF\xA3")) return matroska_media(b);
  if (has_at(b, 0, "OggS")) return ogg_media(b);
  if (has_at(b, 0, "fLaC")) return MediaFileType{"audio", "audio/flac"};
  if (has_at(b, 0, "ID3")) return MediaFileType{"audio", "audio/mpeg"};
  if (auto audio = mpeg_audio(b)) return audio;
  // Two letters are weak evidence, so the size field of the next header must also be a known one.
  if (has_at(b, 0, "BM") && b.size() >= 18) {
    for (std::uint32_t header : {12u, 40u, 52u, 56u, 64u, 108u, 124u}) {
      if (little_endian(b.subspan(14, 4)) == header) return MediaFileType{"image", "image/bmp"};
    }
    return std::nullopt;
  }
  // The length is given because a plain literal would end at its first zero byte. An icon file
  // with no images is not accepted.
  if (has_at(b, 0, std::string_view("\0\0\1\0", 4)) && b.size() >= 6 && little_endian(b.subspan(4, 2)) > 0) {
    return MediaFileType{"image", "image/x-icon"};
  }
  return std::nullopt;
}

}  // namespace ostrel::services
