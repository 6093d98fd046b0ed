// The updater's pure parts: version order, the address rule, the manifest.
#include "src/ipc/updater_facility.h"

#include <gtest/gtest.h>

namespace ostrel::ipc {
namespace {

// Parts are compared as numbers, so 1.10.0 is above 1.9.2 although text order says the opposite. A
// leading v is ignored and a missing part counts as zero. A pre-release sorts below its own
// release but above earlier ones, and text that is empty or has a non-numeric part gives no order
// at all.
TEST(UpdaterFacility, versions_compare_numerically) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.2", 1}, {"v1.3.0", "1.3.0", 0}, {"1.3", "1.3.0", 0},    {"1.4.0-beta", "1.4.0", -1},
      {"1.4.0-beta", "1.3.0", 1}, {"2", "10", -1},   {"1.x", "1.0", std::nullopt}, {"", "1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
  }
}

// The host has to match as a whole: 127.0.0.1.evil.example begins like the loopback address and is
// still refused over http.
TEST(UpdaterFacility, plain_http_only_to_this_machine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://updates.example/latest.json", true}, {"http://127.0.0.1:8080/latest.json", true},
      {"http://localhost/latest.json", true},         {"http://[::1]:9/x", true},
      {"http://updates.example/latest.json", false},  {"http://127.0.0.1.evil.example/x", false},
      {"file:///etc/passwd", false},                  {"ftp://x/y", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_allowed_update_url(url), allowed);
  }
}

TEST(UpdaterFacility, manifest_needs_version_and_the_platform_entry) {
  auto good = parse_update_manifest(
      R"({"version":"1.4.0","notes":"n","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"s"}}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->url, "https://x/p");
  EXPECT_FALSE(good->pub_date);
  // The last text names the right platform but has no signature, which is enough to refuse it.
  for (const char* bad : {"[]", R"({"platforms":{}})", R"({"version":"1","platforms":{"windows":{}}})",
                          R"({"version":"1","platforms":{"linux-x86_64":{"url":"u"}}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_update_manifest(bad));
  }
}

}  // namespace
}  // namespace ostrel::ipc
