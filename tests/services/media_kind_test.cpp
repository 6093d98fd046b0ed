// What a media file is, from its bytes: the kind it is drawn as and its type,
// with containers read as far as their track list.
#include "src/services/media_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::services {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A literal given here is read up to its first zero byte; a run of zeros needs Bytes(n, 0).
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Most significant byte first, as box sizes are stored: 4096 becomes 00 00 10 00.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// An ISO media box.
Bytes box(std::string_view type, const Bytes& body) {
  // The size counts the 8 bytes of size and type as well as the body, so a body of 20 bytes gives
  // 28. Without them a walk would land inside the body instead of on the next box.
  return cat({be32(static_cast<std::uint32_t>(8 + body.size())), text(type), body});
}
// The body is the main brand, four zero bytes and isom as a further brand. Since isom is present
// in each ftyp built here, telling qt or avif apart takes the main brand.
Bytes ftyp(std::string_view brand) { return box("ftyp", cat({text(brand), be32(0), text("isom")})); }
// The handler code, vide or soun in these tests, sits behind 8 bytes of the hdlr body, and the
// tkhd in front of mdia has to be stepped over to reach it.
Bytes trak(std::string_view handler) {
  return box("trak", cat({box("tkhd", Bytes(20, 0)),
                          box("mdia", box("hdlr", cat({Bytes(8, 0), text(handler), Bytes(12, 0)})))}));
}

// An EBML element whose size takes one byte; `unknown` writes the size of all ones.
Bytes element(std::initializer_list<std::uint8_t> id, const Bytes& body, bool unknown = false) {
  Bytes out(id);
  // The top bit marks a one-byte size, so 10 bytes of body give 0x8A. A body of known size must
  // stay under 127 bytes, because 127 would give 0xFF, the unknown size.
  out.push_back(unknown ? 0xFF : static_cast<std::uint8_t>(0x80 | body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// The document type follows another element, so the header has to be walked to tell webm from
// matroska.
Bytes ebml_header(std::string_view doc_type) {
  return element({0x1A, 0x45, 0xDF, 0xA3}, cat({element({0x42, 0x86}, {1}), element({0x42, 0x82}, text(doc_type))}));
}
// The type is 1 for video and 2 for sound. The codec text is V_VP8 for both, so a sound result can
// come only from the type.
Bytes track(std::uint8_t type) {
  return element({0xAE}, cat({element({0xD7}, {1}), element({0x83}, {type}), element({0x86}, text("V_VP8"))}));
}
// A segment as a recorder writes it: of unknown size, info, tracks, then a cluster of unknown size.
Bytes segment(const Bytes& tracks) {
  const Bytes info = element({0x15, 0x49, 0xA9, 0x66}, element({0x2A, 0xD7, 0xB1}, {0x0F, 0x42, 0x40}));
  // The end of a cluster of unknown size is not written down, so the tracks stand before it, where
  // they can be found without passing it.
  const Bytes cluster = element({0x1F, 0x43, 0xB6, 0x75}, cat({element({0xE7}, {0}), Bytes(40, 0x55)}), true);
  return element({0x18, 0x53, 0x80, 0x67},
                 cat({info, tracks.empty() ? Bytes{} : element({0x16, 0x54, 0xAE, 0x6B}, tracks), cluster}), true);
}

Bytes ogg(std::string_view codec_packet) {
  // These 26 bytes end just before the segment count. One segment length follows, so the packet
  // starts at offset 28 and can be at most 255 bytes long.
  Bytes page = cat({text("OggS"), Bytes(22, 0)});
  page.push_back(1);  // one segment
  page.push_back(static_cast<std::uint8_t>(codec_packet.size()));
  return cat({page, text(codec_packet)});
}

// be32 writes the bytes 24 00 00 00 here, which is 36 in the little-endian order of RIFF. The fmt
// chunk follows whatever the form is, so the form alone tells these files apart.
Bytes riff(std::string_view form) { return cat({text("RIFF"), be32(0x24000000), text(form), text("fmt "), Bytes(20, 0)}); }

TEST(MediaKind, files_are_known_by_their_bytes) {
  const MediaFileType jpeg{"image", "image/jpeg"}, png{"image", "image/png"}, gif{"image", "image/gif"},
      webp{"image", "image/webp"}, bmp{"image", "image/bmp"}, ico{"image", "image/x-icon"},
      avif{"image", "image/avif"}, mp4{"video", "video/mp4"}, mov{"video", "video/quicktime"},
      avi{"video", "video/x-msvideo"}, webm{"video", "video/webm"}, mkv{"video", "video/x-matroska"},
      ogv{"video", "video/ogg"}, wav{"audio", "audio/wav"}, m4a{"audio", "audio/mp4"}, weba{"audio", "audio/webm"},
      oga{"audio", "audio/ogg"}, flac{"audio", "audio/flac"}, mp3{"audio", "audio/mpeg"}, aac{"audio", "audio/aac"};
  const std::optional<MediaFileType> unknown;
  // The sound track comes first, so a reader that stopped at the first track would call this file
  // audio.
  const Bytes video_moov = box("moov", cat({box("mvhd", Bytes(100, 0)), trak("soun"), trak("vide")}));
  const Bytes sound_moov = box("moov", trak("soun"));
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<MediaFileType> type;
  };
  // In the 64-bit case the size 1 sends the reader to the next 8 bytes, which say 20: 16 of header
  // and 4 of body, so the moov follows directly. A file cut inside its mdat has no known tracks
  // and gets no type rather than a guess of video. The letters BM are not enough without a bitmap
  // header. The frame with 0x9C has both bits of its rate field set, where 0x90 has neither.
  const Case cases[] = {
      {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, jpeg},
      {"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}, png},
      {"gif", text("GIF89a\x01\x00\x01\x00"), gif},
      {"webp", riff("WEBP"), webp},
      {"bmp", cat({text("BM"), Bytes(12, 0), {40, 0, 0, 0}}), bmp},
      {"two letters BM", cat({text("BM is not a picture"), Bytes(4, 0)}), unknown},
      {"ico", {0, 0, 1, 0, 1, 0, 16, 16}, ico},
      {"avif", ftyp("avif"), avif},
      // The moov after the media data, as a camera writes it.
      {"mp4", cat({ftyp("isom"), box("mdat", Bytes(64, 7)), video_moov}), mp4},
      {"mp4 with a 64-bit box size", cat({ftyp("mp42"), be32(1), text("mdat"), Bytes{0, 0, 0, 0, 0, 0, 0, 20},
                                          Bytes(4, 0), video_moov}), mp4},
      {"quicktime", cat({ftyp("qt  "), video_moov}), mov},
      {"m4a: sound tracks only", cat({ftyp("M4A "), sound_moov}), m4a},
      {"mp4 of sound only", cat({ftyp("isom"), sound_moov}), m4a},
      {"mp4 cut before its moov", cat({ftyp("isom"), be32(4096), text("mdat"), Bytes(64, 7)}), unknown},
      {"heic: no tracks", cat({ftyp("heic"), box("meta", Bytes(30, 0))}), unknown},
      {"avi", riff("AVI "), avi},
      {"webm from a recorder", cat({ebml_header("webm"), segment(track(1))}), webm},
      {"webm of sound only", cat({ebml_header("webm"), segment(track(2))}), weba},
      {"webm with both", cat({ebml_header("webm"), segment(cat({track(2), track(1)}))}), webm},
      {"matroska", cat({ebml_header("matroska"), segment(track(1))}), mkv},
      {"webm without tracks", cat({ebml_header("webm"), segment({})}), unknown},
      {"another EBML document", cat({ebml_header("other"), segment(track(1))}), unknown},
      {"ogg theora", ogg("\x80theora"), ogv},
      {"ogg vorbis", ogg("\x01vorbis"), oga},
      {"ogg opus", ogg("OpusHead"), oga},
      {"ogg of something else", ogg("fishead"), unknown},
      {"wav", riff("WAVE"), wav},
      {"other RIFF", riff("CDDA"), unknown},
      {"flac", text("fLaC\x00\x00\x00\x22"), flac},
      {"mp3 with a tag", text("ID3\x04\x00"), mp3},
      {"mp3 frame", {0xFF, 0xFB, 0x90, 0x64}, mp3},
      {"mpeg frame of a reserved rate", {0xFF, 0xFB, 0x9C, 0x64}, unknown},
      {"adts", {0xFF, 0xF1, 0x50, 0x80, 0, 0x1F, 0xFC}, aac},
      {"text", text("just some words"), unknown},
      {"svg", text("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), unknown},
      {"empty", {}, unknown},
      {"three bytes", {0x1A, 0x45, 0xDF}, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media_file_type(c.bytes), c.type);
  }
}

TEST(MediaKind, broken_containers_end_the_reading_without_a_kind) {
  // Sizes past the end, sizes too small to hold their header, EBML numbers
  // of no valid length.
  const Bytes cases[] = {
      cat({ftyp("isom"), be32(0xFFFFFFF0), text("moov"), trak("vide")}),
      cat({ftyp("isom"), be32(4), text("moov"), trak("vide")}),
      cat({ftyp("isom"), be32(1), text("moov")}),
      cat({ebml_header("webm"), Bytes{0x00, 0x81, 0x00}}),
      cat({ebml_header("webm"), Bytes{0x18, 0x53, 0x80, 0x67, 0x00}}),
  };
  // The first two cases hold a readable video track right behind the bad size, so a walk that
  // guessed its way on would return video. A size of 4 is below the 8-byte header, and a size of 1
  // promises 8 more bytes that are not there.
  for (const auto& c : cases) EXPECT_EQ(media_file_type(c), std::nullopt);
  // A moov with the track inside a sized box that the walk reaches.
  EXPECT_EQ(media_file_type(cat({ftyp("isom"), box("moov", trak("vide"))}))->kind, "video");
}

}  // namespace
}  // namespace ostrel::services
