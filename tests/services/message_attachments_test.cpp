// Which media hashes a chat message's text names as attachments.
#include "src/services/message_attachments.h"

#include <gtest/gtest.h>

namespace ostrel::services {
namespace {

// A reference must be 64 lower-case hex digits. h2 is made of digits and the others of letters, so
// both sorts are covered.
const std::string h1(64, 'a');
const std::string h2(64, '1');
const std::string h3(64, 'c');
const std::string h4(64, 'd');
const std::string h5(64, 'e');

std::string marker(const std::string& ref, const std::string& mime) { return "[media:" + ref + ":" + mime + "]"; }

TEST(MessageAttachments, markers_name_hashes_of_shown_types_once_each) {
  std::string upper(64, 'A');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> hashes;
  };
  // A bad marker does not end the search: after the one with an empty type the next still gives
  // h2. A nested opening becomes part of the outer reference, which is then no hash, so the inner
  // marker is lost too. The short hash is h1 less one character, 63 in all.
  const Case cases[] = {
      {"plain text", "hello", {}},
      {"text then marker", "look\n" + marker(h1, "image/png"), {h1}},
      {"every shown type",
       marker(h1, "image/jpeg") + marker(h2, "image/gif") + marker(h3, "image/webp") + marker(h4, "video/webm"),
       {h1, h2, h3, h4}},
      {"same hash twice", marker(h1, "image/png") + " " + marker(h1, "image/png"), {h1}},
      {"type not shown", marker(h1, "image/svg+xml") + marker(h2, "text/html"), {}},
      {"upper-case hash", marker(upper, "image/png"), {}},
      {"short hash", marker(h1.substr(1), "image/png"), {}},
      {"display address", marker("blob:http://x/1", "image/png"), {}},
      // The reference takes every colon but the last, so the type is "png".
      {"colon inside reference", marker(h1 + ":image", "png"), {}},
      {"empty type", "[media:" + h1 + ":]" + marker(h2, "image/png"), {h2}},
      {"unclosed", "[media:" + h1 + ":image/png", {}},
      {"marker inside a non-marker", "[media:[media:" + h1 + ":image/png]", {}},
      {"bracket ends the reference", "[media:x]" + h1 + ":image/png]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison includes order: hashes come back as they first appear in the text.
    EXPECT_EQ(message_attachment_hashes(c.text), c.hashes);
  }
}

TEST(MessageAttachments, one_message_names_at_most_four) {
  std::string text;
  for (const auto& h : {h1, h2, h3, h4, h5}) text += marker(h, "image/png");
  // The fifth hash is dropped, and the first four keep their order.
  EXPECT_EQ(message_attachment_hashes(text), (std::vector<std::string>{h1, h2, h3, h4}));
}

}  // namespace
}  // namespace ostrel::services
