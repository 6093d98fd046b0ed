// The feed and wall views: who the feed follows, names, paging without gaps,
// the wall's permission, the preview perspectives and the visibility counts.
#include <set>

#include "src/db/repositories/permissions_repo.h"
#include "tests/commands/posts_fixture.h"

namespace ostrel::commands::test {
namespace {

using services::test::add_contact;
using services::test::add_remote_post;

// Fills the database with contacts, grants and remote posts, then reads them back through the
// feed, wall, preview and statistics commands. Remote posts get fixed times, so the expected order
// and page borders can be worked out by hand. The grant helper names the own peer as subject, so
// each test creates the identity before using it. Own posts are made through the post command and
// must stay out of the feed, but they fill the own wall, the preview and the counts.
class FeedCommandsTest : public PostsFixture {
 protected:
  void grant_wall_read(const std::string& issuer, bool revoked = false) {
    // Keeps counting across calls, so each grant gets its own id and never updates an earlier one.
    static int n = 0;
    const std::string id = "grant-" + std::to_string(++n);
    ASSERT_TRUE(db::upsert_permission_grant(*db_, {id, issuer, me_, "wall_read", 1, std::nullopt, {}, {}}));
    if (revoked) {
      ASSERT_TRUE(db::set_grant_revoked(*db_, 2, id));
    }
  }
  std::vector<std::string> feed_ids(const Json& args = Json::object()) {
    std::vector<std::string> out;
    for (const auto& p : ok("get_feed", args)) out.push_back(p["postId"]);
    return out;
  }
};

TEST_F(FeedCommandsTest, feed_follows_unblocked_contacts_and_grant_issuers_never_oneself) {
  create_identity();
  EXPECT_EQ(ok("get_feed"), Json::array());
  add_contact(*db_, "peer-c", "Carol");
  add_contact(*db_, "peer-x", "Blocked", true);
  add_remote_post(*db_, "c1", "peer-c", 10, db::PostVisibility::Contacts);
  add_remote_post(*db_, "c2", "peer-c", 30, db::PostVisibility::Public);
  add_remote_post(*db_, "x1", "peer-x", 40);
  add_remote_post(*db_, "g1", "peer-g", 20);
  add_remote_post(*db_, "r1", "peer-r", 25);
  // The newest of the remote posts, so it would head the feed if posts of strangers got in.
  add_remote_post(*db_, "s1", "stranger", 50);
  grant_wall_read("peer-g");
  grant_wall_read("peer-c");                // both contact and issuer: once
  grant_wall_read("peer-x");                // blocked: left out despite the grant
  grant_wall_read("peer-r", /*revoked=*/true);
  create_post("mine");

  auto feed = ok("get_feed");
  std::vector<std::string> ids;
  for (const auto& p : feed) ids.push_back(p["postId"]);
  // Newest first: c2 at 30, g1 at 20, c1 at 10. The post r1 at 25 would stand between the first
  // two if a revoked grant still counted.
  EXPECT_EQ(ids, (std::vector<std::string>{"c2", "g1", "c1"}));
  EXPECT_EQ(feed[0]["authorDisplayName"], "Carol");
  // The author is known only through a grant, not as a contact, so there is no name to show.
  EXPECT_TRUE(feed[1]["authorDisplayName"].is_null());
  EXPECT_EQ(feed[2]["visibility"], "contacts");
  EXPECT_EQ(feed[0]["isLocal"], false);
  // A list, not a set, so the order of the fields is checked too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : feed[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"postId", "authorPeerId", "authorDisplayName", "contentType",
                                             "contentText", "visibility", "lamportClock", "createdAt", "updatedAt",
                                             "isLocal"}));

  // A post marked as deleted keeps its row but leaves the feed.
  db::test::exec_sql(*db_, "UPDATE posts SET deleted_at = 1 WHERE post_id = 'c2'");
  EXPECT_EQ(feed_ids(), (std::vector<std::string>{"g1", "c1"}));
  EXPECT_EQ(feed_ids({{"limit", 0}}), std::vector<std::string>{});
  // A negative limit does not cut the list: both remaining posts come back, whereas 0 gives none.
  EXPECT_EQ(feed_ids({{"limit", -1}}).size(), 2u);
  // The bound is exclusive: g1, created at exactly 20, is left out and c1 at 10 stays.
  EXPECT_EQ(feed_ids({{"beforeTimestamp", 20}}), (std::vector<std::string>{"c1"}));
}

TEST_F(FeedCommandsTest, paging_by_time_and_id_returns_every_post_once) {
  create_identity();
  add_contact(*db_, "peer-a", "A");
  add_contact(*db_, "peer-b", "B");
  // 120 posts in three seconds, alternating authors.
  for (int i = 0; i < 120; ++i) {
    // i % 3 puts 40 posts in each of the seconds 1000, 1001 and 1002. With pages of 50, the first
    // takes all 40 of 1002 and 10 of 1001, so the page border falls between posts of the same
    // time.
    add_remote_post(*db_, "post-" + std::to_string(i), i % 2 ? "peer-a" : "peer-b", 1000 + i % 3);
  }
  // A multiset keeps repeats, so a post returned twice would raise the count above 120.
  std::multiset<std::string> seen;
  Json args = {{"limit", 50}};
  std::int64_t last_time = INT64_MAX;
  for (;;) {
    auto page = ok("get_feed", args);
    // An empty page ends the loop: the pages hold 50, 50, 20 and then 0 posts.
    if (page.empty()) break;
    for (const auto& p : page) {
      EXPECT_LE(p["createdAt"].get<std::int64_t>(), last_time);
      last_time = p["createdAt"];
      seen.insert(p["postId"].get<std::string>());
    }
    // Both values of the last post are needed. With the time alone, the second page would start
    // below 1001 and lose the 30 posts of that second still to come.
    args["beforeTimestamp"] = page.back()["createdAt"];
    args["beforeId"] = page.back()["postId"];
  }
  EXPECT_EQ(seen.size(), 120u);
  // 120 entries and 120 distinct ids together mean no gap and no repeat.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 120u);
}

TEST_F(FeedCommandsTest, walls_need_an_unblocked_contact_and_carry_one_name) {
  EXPECT_EQ(error_of("get_feed"), "IDENTITY_NOT_FOUND: Identity error: No identity");
  EXPECT_EQ(error_of("get_wall", {{"authorPeerId", "x"}}), "IDENTITY_NOT_FOUND: Identity error: No identity");
  create_identity();
  add_contact(*db_, "peer-c", "Carol");
  add_contact(*db_, "peer-x", "Blocked", true);
  add_remote_post(*db_, "c1", "peer-c", 10);
  add_remote_post(*db_, "x1", "peer-x", 10);
  add_remote_post(*db_, "s1", "stranger", 10);
  // A grant from its issuer is enough for the feed, but not for this command: the stranger's wall
  // is still denied below.
  grant_wall_read("stranger");
  auto wall = ok("get_wall", {{"authorPeerId", "peer-c"}});
  ASSERT_EQ(wall.size(), 1u);
  EXPECT_EQ(wall[0]["authorDisplayName"], "Carol");
  for (const char* who : {"peer-x", "stranger"}) {
    EXPECT_EQ(error_of("get_wall", {{"authorPeerId", who}}),
              "PERMISSION_DENIED: Permission denied: No permission to view this wall");
  }
  create_post("mine");
  // The own wall needs no contact entry, and its name comes from the identity.
  auto own = ok("get_wall", {{"authorPeerId", me_}});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["authorDisplayName"], "Alice");
}

TEST_F(FeedCommandsTest, preview_and_stats_count_own_standing_posts_by_visibility) {
  EXPECT_EQ(error_of("get_wall_visibility_stats"), "IDENTITY_NOT_FOUND: Identity error: No identity found");
  EXPECT_EQ(error_of("get_wall_preview", {{"perspective", "guest"}}),
            "IDENTITY_NOT_FOUND: Identity error: No identity found");
  create_identity();
  EXPECT_EQ(ok("get_wall_visibility_stats"),
            (Json{{"totalPosts", 0}, {"publicPosts", 0}, {"contactsOnlyPosts", 0}, {"guestVisible", 0},
                  {"contactVisible", 0}}));
  for (int i = 0; i < 3; ++i) create_post("p", "public");
  for (int i = 0; i < 2; ++i) create_post("c", "contacts");
  // Created and deleted again: it must not count, or publicPosts would be 4.
  ok("delete_post", {{"postId", create_post("gone", "public")}});
  // Public but written by someone else, so it must stay out of the counts too.
  add_remote_post(*db_, "r1", "peer-b", 10, db::PostVisibility::Public);
  // 3 public and 2 for contacts make 5 in total. A guest sees the 3 public ones, a contact sees
  // all 5.
  EXPECT_EQ(ok("get_wall_visibility_stats"),
            (Json{{"totalPosts", 5}, {"publicPosts", 3}, {"contactsOnlyPosts", 2}, {"guestVisible", 3},
                  {"contactVisible", 5}}));
  EXPECT_EQ(ok("get_wall_preview", {{"perspective", "guest"}}).size(), 3u);
  auto contact = ok("get_wall_preview", {{"perspective", "contact"}});
  EXPECT_EQ(contact.size(), 5u);
  // Contact and owner get the same list, as no visibility used here hides a post from contacts.
  EXPECT_EQ(contact, ok("get_wall_preview", {{"perspective", "owner"}}));
  EXPECT_EQ(contact[0]["authorDisplayName"], "Alice");
  EXPECT_EQ(ok("get_wall_preview", {{"perspective", "guest"}, {"limit", 2}}).size(), 2u);

  // Perspectives are matched with their case, so "Guest" and "OWNER" are refused like an empty
  // text or a number.
  for (const Json& bad : {Json("Guest"), Json("OWNER"), Json(""), Json(1)}) {
    auto v = fail("get_wall_preview", {{"perspective", bad}});
    ASSERT_TRUE(v.is_string());
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(v.get<std::string>().rfind("invalid args `perspective` for command `get_wall_preview`: ", 0), 0u);
  }
  // The perspective has no default: leaving it out is an argument error.
  EXPECT_TRUE(fail("get_wall_preview", Json::object()).is_string());
}

}  // namespace
}  // namespace ostrel::commands::test
