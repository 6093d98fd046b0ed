#include "src/codec/peer_text.h"

#include <algorithm>

#include "src/codec/utf8.h"

namespace ostrel::codec {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kCutMark = "…";

// C0 controls, DEL and C1 controls: shown escaped they grow several times.
bool is_control(std::string_view sequence) {
  const auto b0 = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  return sequence.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
}

}  // namespace

std::string clip_peer_text(std::string_view text, std::size_t max) {
  const std::size_t room = max >= kCutMark.size() ? max - kCutMark.size() : 0;
  std::string out;
  out.reserve(std::min(text.size(), max));
  std::size_t cut_at = 0;  // the longest start of `out` that leaves room for the mark
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    std::string_view piece = kReplacement;
    if (n == 0) {
      n = utf8_invalid_length(text);
    } else if (!is_control(text.substr(0, n))) {
      piece = text.substr(0, n);
    }
    if (out.size() + piece.size() > max) {
      out.resize(cut_at);
      out += kCutMark;
      return out;
    }
    out += piece;
    if (out.size() <= room) cut_at = out.size();
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace ostrel::codec
