/*
 * Builds feed text from post records by filling fixed templates. render_rss_document joins the
 * output of render_rss_item and wraps it in the channel lines; both pass caller-supplied text
 * through xml_escape exactly once, at the moment it enters a template. Dates are computed with
 * integer arithmetic, so neither locale nor time zone affects them. The functions keep no state
 * and touch no clock: the build time comes in as an argument.
 */
#include "src/commands/rss/rss_document.h"

#include <array>

#include <fmt/format.h>

#include "src/codec/utf8.h"

namespace ostrel::commands {
namespace {

// Starts with Sunday to match the weekday index computed in rss_date. The names are fixed English
// ones, as RSS dates require.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;
constexpr std::size_t kTitleBytes = 100;

// The code point of the valid sequence at the start of `s` (`len` bytes).
char32_t decode(std::string_view s, std::size_t len) {
  // Goes through unsigned char, since a signed char of 0x80 or more would be sign-extended and set
  // the high bits of the result.
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    // For the bytes C3 A9: 0xC3 & 0x1f is 3, shifted to 0xC0, and 0xA9 & 0x3f is 0x29, which gives
    // U+00E9.
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

// What fails here has to be dropped and not escaped, because XML 1.0 forbids these characters even
// as numeric references.
bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
         (c >= 0x10000 && c <= 0x10ffff);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years then start in March, the leap day falls at their end and the
  // month lengths follow one formula.
  z += 719468;
  // Rounds down for negative days as well: z = -1 gives era -1 and day 146096 of it, where plain
  // division would give era 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before. For 1970-01-01, z is 719468, era
  // 4, doe 135080 and yoe 369, so y is 1969; doy 306 gives mp 10, day 1 and month 1, and y becomes
  // 1970.
  if (m <= 2) ++y;
}

}  // namespace

// Takes raw text, once: a second pass would turn "&amp;" into "&amp;amp;".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = codec::utf8_sequence_length(text.substr(i));
    if (len == 0) {
      // Must advance by at least one byte, or the loop would not end.
      i += codec::utf8_invalid_length(text.substr(i));
      continue;
    }
    const char32_t c = decode(text.substr(i), len);
    if (allowed_in_xml(c)) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Copies the original bytes, so nothing has to be encoded again from `c`.
        default: out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  return out;
}

std::string rss_date(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 need this. For -1, days 0 and rem -1
  // become days -1 and rem 86399, which is 23:59:59 on 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  if (year < kMinYear || year > kMaxYear) return {};
  // `days % 7` lies between -6 and 6, and adding 11 makes it positive. Day 0 gives 11 % 7 = 4,
  // "Thu"; day -1 gives 10 % 7 = 3, "Wed".
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], day, kMonths[month - 1], year,
                     rem / 3600, rem / 60 % 60, rem % 60);
}

// The result points into `text` and must not outlive it. It is empty when the first character
// alone is longer than `max_bytes`.
std::string_view cut_on_character(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. For 61 C3 A9 cut at 2 it is A9, a continuation byte, so
  // `end` steps back to 1 and just "a" remains.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

// Text that is present but empty, or starts with a line feed, gives an empty title, not the "post"
// fallback.
std::string rss_item_title(const db::PostRecord& post) {
  if (!post.content_text) return post.content_type + " post";
  std::string_view line = *post.content_text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (line.size() <= kTitleBytes) return std::string(line);
  // The dots come on top of the limit, so a title can reach 103 bytes.
  return std::string(cut_on_character(line, kTitleBytes)) + "...";
}

std::string render_rss_item(const db::PostRecord& post, std::string_view base_url, std::string_view peer_id) {
  const std::string link = fmt::format("{}/post/{}", base_url, post.post_id);
  // Built without base_url, so a feed published under another address keeps its guids and readers
  // do not see old posts as new.
  const std::string guid = fmt::format("ostrel:post:{}:{}", peer_id, post.post_id);
  return fmt::format(
      "    <item>\n"
      "      <title>{}</title>\n"
      "      <link>{}</link>\n"
      "      <description>{}</description>\n"
      "      <pubDate>{}</pubDate>\n"
      "      <guid isPermaLink=\"false\">{}</guid>\n"
      "    </item>",
      xml_escape(rss_item_title(post)), xml_escape(link), xml_escape(post.content_text.value_or("")),
      rss_date(post.created_at), xml_escape(guid));
}

std::string render_rss_document(const RssChannel& channel, const std::vector<db::PostRecord>& posts,
                                std::string_view peer_id, std::int64_t built_at) {
  std::string items;
  for (const auto& post : posts) {
    // A rendered item is not empty, so this holds back the separator for the first one alone.
    if (!items.empty()) items += '\n';
    items += render_rss_item(post, channel.base_url, peer_id);
  }
  // Escaped here for the channel lines; the items above got the raw base_url because
  // render_rss_item escapes the finished link itself.
  const std::string base = xml_escape(channel.base_url);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
      "  <channel>\n"
      "    <title>{}</title>\n"
      "    <link>{}</link>\n"
      "    <description>{}</description>\n"
      "    <language>en-us</language>\n"
      "    <lastBuildDate>{}</lastBuildDate>\n"
      "    <atom:link href=\"{}/feed.xml\" rel=\"self\" type=\"application/rss+xml\"/>\n"
      "{}\n"
      "  </channel>\n"
      "</rss>",
      xml_escape(channel.title), base, xml_escape(channel.description), rss_date(built_at), base, items);
}

}  // namespace ostrel::commands
