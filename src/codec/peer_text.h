// Text a peer supplies (ids, error texts, names, version strings) is kept,
// logged and passed on only in a bounded, printable form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::codec {

// Bytes of peer text kept wherever it is logged, stored or put in an event
// or answer.
inline constexpr std::size_t kMaxPeerTextBytes = 256;

// `text` as at most `max` bytes of valid UTF-8 (max >= 3): invalid sequences
// and control characters become U+FFFD, and a text that does not fit is cut
// at a character boundary and ends in "…", within the bound.
std::string clip_peer_text(std::string_view text, std::size_t max = kMaxPeerTextBytes);

}  // namespace ostrel::codec
