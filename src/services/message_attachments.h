// Chat attachments: the media markers "[media:{ref}:{mime}]" in a message's
// text. A marker is "[media:", a reference of one or more characters other
// than "]" (taking as much as it can, so it may hold colons), ":", a MIME
// type of one or more characters other than "]" and ":", and "]".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::services {

// Attachments one message may name: the hashes a sent message is served
// under, and the fetches a received one starts.
inline constexpr std::size_t kMaxAttachmentsPerMessage = 4;

// The distinct media hashes of the text's markers, left to right, that name
// 64 lowercase hex digits and a type the chat shows (image/jpeg, png, gif,
// webp, video/mp4, webm); at most kMaxAttachmentsPerMessage.
std::vector<std::string> message_attachment_hashes(std::string_view text);

}  // namespace ostrel::services
