// Link previews: the values read from a page, the pre-parse nesting filter
// and which addresses a preview may connect to.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "src/services/link_preview_fetch.h"
#include "src/services/link_preview_page.h"

namespace ostrel::services::test {
namespace {

using Opt = std::optional<std::string>;

struct PageCase {
  const char* name;
  std::string html;
  Opt title, description, image, site_name;
};

// The cases fix where a value comes from. An og:title of two spaces trims to nothing and yields to
// the title element. The first og:title decides even without a content attribute: the later one
// with B is not consulted and the result is t. A description can come from og:description or from
// the meta element named description.
TEST(LinkPreviewPage, ReadsOpenGraphWithFallbacks) {
  const PageCase cases[] = {
      {"og values trimmed",
       R"(<meta property="og:title" content="  T  "><meta property="og:description" content="D">)"
       R"(<meta property="og:image" content=" /i.png "><meta property="og:site_name" content="S">)",
       "T", "D", "/i.png", "S"},
      {"title and description elements", "<title>\n Hello \u00a0</title><meta name=\"description\" content=\"about\">",
       "Hello", "about", {}, {}},
      {"blank og:title falls back", R"(<meta property="og:title" content="  "><title> x </title>)", "x", {}, {}, {}},
      {"first og:title without content", R"(<meta property="og:title"><meta property="og:title" content="B"><title>t</title>)",
       "t", {}, {}, {}},
      {"property case matters", R"(<meta property="OG:title" content="A"><meta name="Description" content="d">)", {}, {},
       {}, {}},
      {"entities decoded", R"(<meta property="og:title" content="a &amp; b">)", "a & b", {}, {}, {}},
      {"nothing found", "<p>plain</p>", {}, {}, {}, {}},
      {"invalid UTF-8 becomes U+FFFD", "<title>caf\xe9</title>", "caf\xef\xbf\xbd", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewPageValues v = read_preview_page(c.html);
    // Both sides are optionals, so a case with {} demands a missing value; an empty string would
    // not match it.
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.description, c.description);
    EXPECT_EQ(v.image, c.image);
    EXPECT_EQ(v.site_name, c.site_name);
  }
}

TEST(LinkPreviewPage, SeesOnlyTheFirst512KiBOfText) {
  // The filler alone uses up the limit, so the title tag starts at the first byte past it.
  const std::string filler(kPreviewTextLimit, 'a');
  const std::string late = filler + "<title>late</title>";
  EXPECT_EQ(read_preview_page(late).title, std::nullopt);
  // A character cut by the limit is dropped whole.
  std::string cut = "<title>" + std::string(kPreviewTextLimit - 8, 'x') + "\xc3\xa9</title>";
  // The opening tag takes 7 bytes and the x run the limit less 8, so the two-byte character has
  // its first byte on the last place inside the limit and its second outside. The end tag is lost
  // as well, and the title is still read.
  const auto title = read_preview_page(cut).title;
  ASSERT_TRUE(title);
  // A replacement character for the half character would add three bytes here.
  EXPECT_EQ(title->size(), kPreviewTextLimit - 8);
}

TEST(LinkPreviewPage, DeepNestingIsCutBeforeParsing) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += R"(<meta property="og:title" content="deep">)";
  const std::string filtered = drop_deep_tags(deep);
  // A div tag is 5 bytes, and the first kPreviewMaxDepth of them survive. The meta tag stands
  // behind 100000 openings and is still kept; dropping it would lose the title.
  EXPECT_EQ(filtered.size(), kPreviewMaxDepth * 5 + std::string(R"(<meta property="og:title" content="deep">)").size());
  EXPECT_EQ(read_preview_page(deep).title, "deep");

  const std::pair<std::string, std::string> kept[] = {
      {"<div><br><img src=x><p>a</p></div>", "<div><br><img src=x><p>a</p></div>"},
      {"<script>if (a<b) x='<div>'</script>", "<script>if (a<b) x='<div>'</script>"},
      {"<!-- <div> --><a title='>'>t</a>", "<!-- <div> --><a title='>'>t</a>"},
  };
  // With a limit of 2, div and p fill both levels, so br and img must not count or p would be cut.
  // Text in a script, a tag in a comment and a > within quotes pass through unchanged.
  for (const auto& [in, out] : kept) EXPECT_EQ(drop_deep_tags(in, 2), out) << in;
  // Past the limit raw-text elements stay whole; other start and end tags go.
  const std::pair<std::string, std::string> deep_cases[] = {
      {"<a><b><i>x</i></b></a>", "<a><b>x</b></a>"},
      {"<a><b><TITLE>t<i></title></b></a>", "<a><b><TITLE>t<i></title></b></a>"},
  };
  // The i element would be the third level, so both its tags go and its text x stays. TITLE is
  // third too but is kept with its end tag, matched without regard to case, and the i tag inside
  // it is plain text.
  for (const auto& [in, out] : deep_cases) EXPECT_EQ(drop_deep_tags(in, 2), out) << in;
}

TEST(LinkPreviewAddress, OnlyGlobalOrAllowedAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"93.184.216.34", true},  {"127.0.0.1", false},    {"10.1.2.3", false},      {"172.16.0.1", false},
      {"192.168.1.1", false},   {"169.254.169.254", false}, {"100.64.0.1", false}, {"0.0.0.0", false},
      {"224.0.0.1", false},     {"255.255.255.255", false}, {"2606:4700::1", true}, {"::1", false},
      {"::", false},            {"fe80::1", false},      {"fc00::1", false},       {"::ffff:127.0.0.1", false},
      {"::ffff:93.184.216.34", true}, {"2001:db8::1", false},
  };
  for (const auto& [text, allowed] : cases) {
    EXPECT_EQ(preview_address_allowed(boost::asio::ip::make_address(text), ""), allowed) << text;
  }
  const auto local2 = boost::asio::ip::make_address("127.0.0.2");
  EXPECT_TRUE(preview_address_allowed(local2, "127.0.0.2"));
  EXPECT_TRUE(preview_address_allowed(local2, " 10.0.0.0/8 , 127.0.0.0/30"));
  EXPECT_FALSE(preview_address_allowed(local2, "127.0.0.1,bogus,127.0.0.4/30"));
  EXPECT_TRUE(preview_address_allowed(boost::asio::ip::make_address("fd00::5"), "fd00::/8"));
}

TEST(LinkPreviewImage, ResolvedAgainstTheGivenLink) {
  const std::pair<const char*, Opt> cases[] = {
      {"https://cdn.example/i.png", "https://cdn.example/i.png"},
      {"//cdn.example/i.png", "https://cdn.example/i.png"},
      {"/i.png", "http://site.example:8080/i.png"},
      {"i.png", "http://site.example:8080/a/i.png"},
      {"HTTP://Other.example/i.png", "http://Other.example/i.png"},
      {"javascript:alert(1)", {}},
      {"data:image/png;base64,AAAA", {}},
      {"ftp://files.example/i.png", {}},
  };
  // The relative i.png replaces b?q=1 at the end of the base, giving /a/i.png on port 8080. A
  // value starting with // takes https although the base is http. An upper-case scheme is accepted
  // and written in lower case, while the host keeps its letters.
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(resolve_preview_image("http://site.example:8080/a/b?q=1", value), want) << value;
  }
}

TEST(LinkPreviewFetch, RefusedBeforeAnyConnection) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com/x", "Invalid URL: relative URL without a base"},
      {"ftp://example.com/f", "Unsupported URL scheme: ftp"},
      {"file:///etc/passwd", "Unsupported URL scheme: file"},
      {"JavaScript:alert(1)", "Unsupported URL scheme: javascript"},
      {"mailto:a@example.com", "Unsupported URL scheme: mailto"},
      {"http://127.0.0.1:9/", "Failed to fetch URL: address not allowed: 127.0.0.1"},
  };
  // A scheme is reported in lower case, as with JavaScript. The last case has an accepted scheme
  // and is stopped by the address rule instead.
  for (const auto& [url, text] : cases) {
    const auto out = fetch_link_preview_blocking(url);
    // Stops the test on the other alternative, because std::get would throw on it.
    ASSERT_TRUE(std::holds_alternative<std::string>(out)) << url;
    EXPECT_EQ(std::get<std::string>(out), text);
  }
}

}  // namespace
}  // namespace ostrel::services::test
