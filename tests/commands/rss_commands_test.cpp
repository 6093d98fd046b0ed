// RSS documents: the exact lines, which posts become items, titles and texts
// cut on whole characters, escaping, dates, and documents that stay
// well-formed XML whatever a post holds.
#include <cstdlib>
#include <fstream>

#include "src/commands/rss/rss_commands.h"
#include "src/commands/rss/rss_document.h"
#include "tests/commands/posts_fixture.h"

namespace ostrel::commands::test {
namespace {

using db::PostVisibility;

// Checks feeds as whole documents returned by the commands, and the title, escaping, date and
// cutting functions directly on small inputs. add_post() writes rows straight into the database,
// so a test fixes the id, time and author that appear in the output. stable() and item_ids() then
// reduce a document to what can be compared: one masks the build date, the other keeps only the
// post ids. The identity has to exist before a post is added without an author.
class RssTest : public PostsFixture {
 protected:
  RssTest() { register_rss_commands(table_); }

  void add_post(const std::string& id, std::optional<std::string> text, PostVisibility visibility,
                std::int64_t created_at, const std::string& author = "") {
    // An empty author stands for me_, which is filled in by create_identity().
    db::NewPost p{id, author.empty() ? me_ : author, "text", std::move(text), visibility, 1, created_at,
                  db::Bytes(64, 1)};
    ASSERT_TRUE(db::insert_post_copy(*db_, p));
  }
  // The document with its build date replaced by "NOW".
  static std::string stable(std::string doc) {
    const std::string open = "<lastBuildDate>";
    // a is the position just after the opening tag, and the replaced length runs up to the closing
    // tag. The document must contain the element, since a failed find is not handled.
    const auto a = doc.find(open) + open.size();
    doc.replace(a, doc.find("</lastBuildDate>") - a, "NOW");
    return doc;
  }
  std::vector<std::string> item_ids(const Json& doc) {
    std::vector<std::string> out;
    const std::string s = doc.get<std::string>();
    // Takes the text between "/post/", six characters long, and the next '<': ".../post/p1</link>"
    // gives "p1". The guid writes ":post:" with colons, so an item is not counted twice.
    for (auto at = s.find("/post/"); at != std::string::npos; at = s.find("/post/", at + 1)) {
      out.push_back(s.substr(at + 6, s.find('<', at) - at - 6));
    }
    return out;
  }
};

TEST_F(RssTest, a_document_has_the_exact_channel_and_item_lines) {
  create_identity("Ann");
  add_post("p1", "Hello <world>\nsecond line", PostVisibility::Public, 1700000000);
  add_post("p2", "hidden", PostVisibility::Contacts, 1700000100);
  // The ampersand in base_url has to come out escaped in element text and in the href attribute
  // alike; the unknown key is ignored.
  const Json config = {{"base_url", "https://x.test/a&b"}, {"title", "T"}, {"description", "D"}, {"max_items", 10},
                       {"extra", true}};
  const std::string doc = stable(ok("generate_rss_feed", {{"config", config}}));
  // The title is only the first line of the text, while the description keeps both. The contacts
  // post p2 must not appear at all.
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
            "  <channel>\n"
            "    <title>T</title>\n"
            "    <link>https://x.test/a&amp;b</link>\n"
            "    <description>D</description>\n"
            "    <language>en-us</language>\n"
            "    <lastBuildDate>NOW</lastBuildDate>\n"
            "    <atom:link href=\"https://x.test/a&amp;b/feed.xml\" rel=\"self\" type=\"application/rss+xml\"/>\n"
            "    <item>\n"
            "      <title>Hello &lt;world&gt;</title>\n"
            "      <link>https://x.test/a&amp;b/post/p1</link>\n"
            "      <description>Hello &lt;world&gt;\nsecond line</description>\n"
            "      <pubDate>Tue, 14 Nov 2023 22:13:20 GMT</pubDate>\n"
            "      <guid isPermaLink=\"false\">ostrel:post:" + me_ + ":p1</guid>\n"
            "    </item>\n"
            "  </channel>\n"
            "</rss>");

  // Defaults without a config; an empty line where no item stands.
  const std::string defaults = ok("generate_rss_feed", {{"config", nullptr}});
  // Without a config the title comes from the identity's name, and its apostrophe is escaped like
  // any other text.
  EXPECT_NE(defaults.find("<title>Ann&apos;s Wall</title>"), std::string::npos);
  EXPECT_NE(defaults.find("<link>ostrel://peer/" + me_ + "</link>"), std::string::npos);
  EXPECT_NE(defaults.find("<description>Posts from my Ostrel wall</description>"), std::string::npos);
  const std::string empty = ok("get_peer_rss_feed", {{"peerId", "abc"}});
  EXPECT_NE(empty.find("<title>Ostrel Wall - abc</title>"), std::string::npos);
  EXPECT_NE(empty.find("rss+xml\"/>\n\n  </channel>"), std::string::npos);
  EXPECT_EQ(ok("get_rss_feed_url"), "ostrel://feed/" + me_);
}

TEST_F(RssTest, items_are_the_public_posts_among_the_newest_max_items) {
  create_identity();
  add_post("old-public", "a", PostVisibility::Public, 100);
  add_post("new-public", "b", PostVisibility::Public, 400);
  add_post("c1", "c", PostVisibility::Contacts, 300);
  add_post("c2", "d", PostVisibility::Contacts, 200);
  auto feed = [&](const Json& max) {
    return item_ids(ok("generate_rss_feed",
                       {{"config", {{"base_url", ""}, {"title", ""}, {"description", ""}, {"max_items", max}}}}));
  };
  // The limit is applied before the visibility filter: the newest three are at 400, 300 and 200,
  // and only the one at 400 is public. The public post at 100 is fourth and drops out.
  EXPECT_EQ(feed(3), std::vector<std::string>{"new-public"});
  // The largest 64-bit count must be accepted without overflowing; the result also shows that
  // newer posts come first.
  EXPECT_EQ(feed(std::numeric_limits<std::uint64_t>::max()), (std::vector<std::string>{"new-public", "old-public"}));
  // Zero means no items, not "no limit".
  EXPECT_EQ(feed(0), std::vector<std::string>{});
  EXPECT_EQ(item_ids(ok("get_peer_rss_feed", {{"peerId", me_}, {"maxItems", 1}})), std::vector<std::string>{"new-public"});

  // The config itself may be null, but once it is given max_items is required.
  const std::string refused = fail("generate_rss_feed", {{"config", {{"base_url", ""}, {"title", ""}, {"description", ""}}}});
  EXPECT_EQ(refused, "invalid args `config` for command `generate_rss_feed`: missing field `max_items`");
  EXPECT_EQ(fail("generate_rss_feed", {{"config", {{"base_url", ""}, {"title", ""}, {"description", ""}, {"max_items", -1}}}})
                .get<std::string>()
                .find("invalid args `config`"),
            0u);
}

TEST_F(RssTest, titles_texts_and_dates_render_as_specified) {
  struct TitleCase {
    std::optional<std::string> text;
    std::string title;
  };
  const std::string hundred(100, 'x');
  const std::string e_acute = "\xc3\xa9";
  // 100 bytes fit uncut, and 101 become the first 100 plus "...". With 99 x and a two-byte
  // character a cut at 100 would split that character, so it is dropped whole. A missing text
  // falls back to the content type, an empty one does not, and a lone \r does not end the line.
  const TitleCase titles[] = {
      {std::nullopt, "text post"},
      {"", ""},
      {"\nsecond", ""},
      {"a\r\nb", "a"},
      {"a\rb", "a\rb"},
      {hundred, hundred},
      {hundred + "y", hundred + "..."},
      {std::string(99, 'x') + e_acute, std::string(99, 'x') + "..."},  // the cut keeps whole characters
  };
  for (const auto& t : titles) {
    SCOPED_TRACE(t.text.value_or("(none)"));
    db::PostRecord post;
    post.content_type = "text";
    post.content_text = t.text;
    EXPECT_EQ(rss_item_title(post), t.title);
  }
  struct EscapeCase {
    std::string in;
    std::string out;
  };
  // Text that already looks escaped is escaped again, so "&lt;" shows up literally in a reader.
  // The "b" after \x1f is a separate literal because the compiler would otherwise read it as part
  // of the hex escape.
  const EscapeCase escapes[] = {
      {"<b>it's</b>", "&lt;b&gt;it&apos;s&lt;/b&gt;"},
      {"&lt;", "&amp;lt;"},
      {"\"q\"", "&quot;q&quot;"},
      {"a\tb\nc\rd", "a\tb\nc\rd"},
      {std::string("a\x01\x0b\x1f") + "b" + "\xef\xbf\xbe", "ab"},  // forbidden in XML 1.0
      {"ok\xff\xc3", "ok"},                                          // not UTF-8
      {e_acute, e_acute},
  };
  for (const auto& e : escapes) {
    SCOPED_TRACE(e.in);
    EXPECT_EQ(xml_escape(e.in), e.out);
  }
  struct DateCase {
    std::int64_t at;
    std::string text;
  };
  // -1 must fall on the day before the epoch, so the division into days has to round down and not
  // toward zero. 951782400 is the leap day of 2000. A time too large for a calendar date gives an
  // empty text.
  const DateCase dates[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {std::numeric_limits<std::int64_t>::max(), ""},
  };
  for (const auto& d : dates) EXPECT_EQ(rss_date(d.at), d.text) << d.at;
  // The string is four bytes long; a cut at 3 would fall inside the last character, so only "ab"
  // is left.
  EXPECT_EQ(cut_on_character("ab" + e_acute, 3), "ab");
}

TEST_F(RssTest, a_peer_feed_with_control_characters_is_well_formed_xml) {
  // A non-zero status means the shell did not find the tool, and the test is skipped, not failed.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  // The expected title keeps eight ASCII characters and two of the two-byte ones, 12 bytes in all,
  // and ends on a whole character.
  const std::string peer = "12D3KooW\xc3\xa9\xc3\xa9\xc3\xa9long-peer-id";
  create_identity();
  add_post("p", std::string("bell\x07 form\x0c <tag> & \"quotes\" \xff"), PostVisibility::Public, 5, peer);
  const std::string doc = ok("get_peer_rss_feed", {{"peerId", peer}});
  EXPECT_NE(doc.find("<title>Ostrel Wall - 12D3KooW\xc3\xa9\xc3\xa9</title>"), std::string::npos);
  db::test::TempDir dir;
  const auto file = dir.path() / "feed.xml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(file) << doc;
  // xmllint exits with 0 only if the document parses; --noout keeps it from printing the document.
  EXPECT_EQ(std::system(("xmllint --noout " + file.string()).c_str()), 0) << doc;
}

}  // namespace
}  // namespace ostrel::commands::test
