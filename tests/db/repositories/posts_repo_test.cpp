// Posts, post events, feed and wall reads, and post media.
#include <gtest/gtest.h>

#include "src/db/repositories/posts_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::exec_sql;
using test::query_int;

// Checks how posts, their events and their media are stored, paged and deleted, on a memory
// database opened afresh for each test. Posts go in through add(), and ids() reduces a list to its
// post ids so that order and membership are compared at once. A page cursor is a time, with a row
// id beside it as tie-breaker. Later rows get higher ids here, so the order of the add() calls
// decides which of two posts of one second comes first. Some tests read SQLite's query plans
// instead of rows, to hold the statements to their indexes.
class PostsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
  }
  // The text is derived from the id so that a row can be recognised. Posts are for contacts at
  // clock 1 unless a test says otherwise, so tests about public posts or clocks have to pass those
  // values.
  NewPost post(const std::string& id, const std::string& author, std::int64_t created_at,
               PostVisibility visibility = PostVisibility::Contacts, std::int64_t clock = 1) {
    return NewPost{.post_id = id,
                   .author_peer_id = author,
                   .content_type = "text",
                   .content_text = "text of " + id,
                   .visibility = visibility,
                   .lamport_clock = clock,
                   .created_at = created_at,
                   .signature = Bytes(64, 7)};
  }
  // Whether a post is local follows from the insert function chosen, not from the author's name. A
  // failed assertion leaves this helper but not the calling test, which goes on with the post
  // missing.
  void add(const NewPost& p, bool local = true) {
    ASSERT_TRUE(local ? insert_post(*db_, p) : insert_post_copy(*db_, p)) << p.post_id;
  }
  // A failed read is reported here and then gives an empty list. Without the check, a test that
  // expects no posts would pass on an error.
  static std::vector<std::string> ids(const DbResult<std::vector<PostRecord>>& list) {
    EXPECT_TRUE(list) << (list ? "" : list.error().display());
    std::vector<std::string> out;
    if (list) {
      for (const auto& p : *list) out.push_back(p.post_id);
    }
    return out;
  }
  // Takes both the result and the post for granted, so it may be called just for posts already
  // stored.
  std::int64_t row_id(const std::string& post_id) { return (*get_post(*db_, post_id))->id; }
  // EXPLAIN QUERY PLAN's details, a line each.
  std::string query_plan(std::string_view sql) {
    auto guard = db_->conn();
    auto st = guard->prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(st) << st.error().display();
    // A statement that failed to prepare must not be read. The empty plan then fails the callers'
    // searches for an index name too.
    if (!st) return {};
    auto details = query_list(*st, [](Row& r) {
      // The plan's first three columns are numbers that place a step in the tree. They are read in
      // turn and dropped; the fourth holds the text.
      r.get<std::int64_t>(0);
      r.get<std::int64_t>(1);
      r.get<std::int64_t>(2);
      return r.finish(r.get<std::string>(3));
    });
    EXPECT_TRUE(details);
    std::string plan;
    if (details) {
      for (const auto& d : *details) plan += d + "\n";
    }
    return plan;
  }
  std::shared_ptr<Database> db_;
};

TEST_F(PostsRepoTest, local_and_copied_posts_read_back) {
  add(post("mine", "me", 100, PostVisibility::Public));
  add(post("theirs", "bob", 101), false);
  // The first star opens the result and the second the optional inside it. The record is copied,
  // since the result is gone at the end of the line.
  auto mine = **get_post(*db_, "mine");
  EXPECT_EQ(mine.visibility, PostVisibility::Public);
  EXPECT_TRUE(mine.is_local);
  // A new post counts as updated when it was created.
  EXPECT_EQ(mine.updated_at, 100);
  EXPECT_EQ(mine.deleted_at, std::nullopt);
  EXPECT_EQ(mine.content_text, "text of mine");
  EXPECT_FALSE((*get_post(*db_, "theirs"))->is_local);
  EXPECT_EQ(ids(list_local_posts(*db_, 10, std::nullopt)), std::vector<std::string>{"mine"});
  // A post that does not exist is a successful read of nothing, not an error.
  EXPECT_EQ(*get_post(*db_, "missing"), std::nullopt);

  // An id already in use is refused rather than overwritten: created_at stays 100 and does not
  // become 999.
  auto dup = insert_post(*db_, post("mine", "me", 999));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_constraint_violation(dup.error()));
  EXPECT_EQ((*get_post(*db_, "mine"))->created_at, 100);
}

TEST_F(PostsRepoTest, visibility_text_reads_leniently_and_counts_strictly) {
  add(post("p1", "a", 1, PostVisibility::Public));
  add(post("p2", "a", 2, PostVisibility::Public));
  add(post("p3", "a", 3, PostVisibility::Public));
  add(post("c1", "a", 4));
  add(post("c2", "a", 5));
  add(post("gone", "a", 6, PostVisibility::Public));
  add(post("odd", "a", 7));
  ASSERT_TRUE(*soft_delete_post(*db_, 10, "gone"));
  exec_sql(*db_, "UPDATE posts SET visibility = 'Public' WHERE post_id = 'odd'");
  // Text that is not an exact match reads as Contacts, the narrower of the two, so an odd value
  // does not make a post public.
  EXPECT_EQ((*get_post(*db_, "odd"))->visibility, PostVisibility::Contacts);
  // Seven posts were stored. "gone" is deleted, and "odd" matches neither spelling exactly, so it
  // is missing from the first number too: 3 public and 2 for contacts make 5, not 6.
  EXPECT_EQ(*count_posts_by_visibility(*db_, "a"), (PostVisibilityCounts{5, 3, 2}));
  EXPECT_EQ(*count_posts_by_visibility(*db_, "nobody"), (PostVisibilityCounts{0, 0, 0}));
}

TEST_F(PostsRepoTest, soft_delete_hides_from_lists_but_not_point_reads) {
  add(post("p", "a", 1, PostVisibility::Contacts, 5));
  EXPECT_TRUE(*soft_delete_post(*db_, 50, "p"));
  // The second deletion reports no change and leaves the first time, 50, in place. An unknown id
  // gives the same false, so the answer alone does not tell the two apart.
  EXPECT_FALSE(*soft_delete_post(*db_, 60, "p"));
  EXPECT_FALSE(*soft_delete_post(*db_, 60, "missing"));
  EXPECT_EQ((*get_post(*db_, "p"))->deleted_at, 50);
  // Each list has its own statement and has to leave deleted posts out itself, so each is asked in
  // turn.
  EXPECT_TRUE(ids(list_posts_by_author(*db_, "a", 10, std::nullopt)).empty());
  EXPECT_TRUE(ids(list_local_posts(*db_, 10, std::nullopt)).empty());
  EXPECT_TRUE(ids(list_posts_after_clock(*db_, "a", 0, 10)).empty());
  const std::string authors[] = {"a"};
  EXPECT_TRUE(ids(list_feed_posts(*db_, authors, 10, std::nullopt)).empty());
  EXPECT_TRUE(ids(list_posts_by_author_and_visibility(*db_, "a", std::nullopt, std::nullopt, 10)).empty());

  // Updates still apply to a deleted post, and may clear the text.
  EXPECT_TRUE(*apply_post_update(*db_, "p", std::nullopt, 70, 2));
  auto p = **get_post(*db_, "p");
  EXPECT_EQ(p.content_text, std::nullopt);
  EXPECT_EQ(p.updated_at, 70);
  // The clock went from 5 down to 2: the update writes what it is given without comparing, so a
  // caller that must refuse older versions has to check first.
  EXPECT_EQ(p.lamport_clock, 2);
  EXPECT_FALSE(*apply_post_update(*db_, "missing", std::string("x"), 70, 2));
}

TEST_F(PostsRepoTest, author_pages_with_and_without_tie_breaker) {
  // These posts take the seconds 1000 to 1119, one each. From 1119 down to 1071 there are 49, so
  // the 50th place falls in second 1070, which p70 and "tie" share.
  for (int i = 0; i < 120; ++i) add(post("p" + std::to_string(i), "a", 1000 + i));
  add(post("tie", "a", 1070));  // shares the second of the 50th newest post
  // Newer than all the others but by another author, so it would head the page if the author
  // filter failed.
  add(post("other", "b", 5000));

  auto first = list_posts_by_author(*db_, "a", 50, std::nullopt);
  ASSERT_EQ(first->size(), 50u);
  EXPECT_EQ(first->front().post_id, "p119");
  const auto& last = first->back();
  EXPECT_EQ(last.post_id, "tie");  // the later row of the shared second comes first
  EXPECT_EQ(last.created_at, 1070);

  // Strict second: p70, the other post of that second, is on neither page.
  auto strict = ids(list_posts_by_author(*db_, "a", 50, last.created_at));
  EXPECT_EQ(strict.front(), "p69");
  EXPECT_EQ(std::count(strict.begin(), strict.end(), "p70"), 0);
  // With the id tie-breaker it is the first post of the next page.
  auto tied = ids(list_posts_by_author(*db_, "a", 50, last.created_at, last.id));
  // The cursor is now the pair of 1070 and the row id of "tie". p70 has the same second and a
  // lower id, so it comes next.
  EXPECT_EQ(tied.front(), "p70");
  EXPECT_EQ(tied[1], "p69");

  // A limit of 0 gives no rows, while a negative one lifts the limit, as in SQLite: 120 posts and
  // "tie" make 121.
  EXPECT_TRUE(ids(list_posts_by_author(*db_, "a", 0, std::nullopt)).empty());
  EXPECT_EQ(ids(list_posts_by_author(*db_, "a", -1, std::nullopt)).size(), 121u);
}

TEST_F(PostsRepoTest, posts_after_clock_ascend_by_clock) {
  // Neither the order of storing nor created_at agrees with the clocks, so the expected order can
  // come from the clock alone. b1 has clock 1 as well but belongs to another author.
  add(post("c3", "a", 1, PostVisibility::Contacts, 3));
  add(post("c1", "a", 2, PostVisibility::Contacts, 1));
  add(post("c2", "a", 3, PostVisibility::Contacts, 2));
  add(post("b1", "b", 4, PostVisibility::Contacts, 1));
  EXPECT_EQ(ids(list_posts_after_clock(*db_, "a", 0, 10)), (std::vector<std::string>{"c1", "c2", "c3"}));
  // The given clock is exclusive: after 1 comes c2, and after 3, the highest, there is nothing.
  EXPECT_EQ(ids(list_posts_after_clock(*db_, "a", 1, 1)), std::vector<std::string>{"c2"});
  EXPECT_TRUE(ids(list_posts_after_clock(*db_, "a", 3, 10)).empty());
}

TEST_F(PostsRepoTest, feed_reads_all_given_authors_newest_first) {
  add(post("a1", "a", 10, PostVisibility::Public));
  add(post("b1", "b", 20), false);
  add(post("a2", "a", 30));
  add(post("c1", "c", 40));
  // Same second as a2 but stored later, so b2 comes first.
  add(post("b2", "b", 30));

  struct Case {
    const char* name;
    std::vector<std::string> authors;
    std::int64_t limit;
    std::optional<std::int64_t> before;
    std::optional<std::string> before_post;  // its row id is the tie-breaker
    std::vector<std::string> expected;
  };
  // a2 and b2 share second 30. A cursor of 30 alone drops both, while 30 with the row id of b2
  // drops b2 and keeps a2. Naming b twice does not repeat its posts.
  const Case cases[] = {
      {"two_authors_one_twice", {"b", "a", "b"}, 50, std::nullopt, std::nullopt, {"b2", "a2", "b1", "a1"}},
      {"limit", {"a", "b"}, 2, std::nullopt, std::nullopt, {"b2", "a2"}},
      {"before_is_strict", {"a", "b"}, 50, 30, std::nullopt, {"b1", "a1"}},
      {"before_with_id", {"a", "b"}, 50, 30, "b2", {"a2", "b1", "a1"}},
      {"no_authors", {}, 50, std::nullopt, std::nullopt, {}},
      {"unknown_author", {"z"}, 50, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::int64_t> before_id;
    // Row ids are known once the posts are stored, so the table names a post and its id is looked
    // up here.
    if (c.before_post) before_id = row_id(*c.before_post);
    EXPECT_EQ(ids(list_feed_posts(*db_, c.authors, c.limit, c.before, before_id)), c.expected);
  }
}

// 30 authors, 600 posts stored out of time order, four to a second, every
// 50th deleted; each author set is read page by page and compared with the
// same posts sorted here. Followed authors that wrote most posts are read by
// the walk alone; a few of them by the per-author merge.
TEST_F(PostsRepoTest, feed_pages_match_a_plain_sort_whichever_way_they_are_read) {
  // Holds what the sort needs, the time and the row id, beside the author to filter by and the
  // post id to compare.
  struct Entry {
    std::int64_t created_at;
    std::int64_t id;
    std::string post_id;
    std::string author;
  };
  std::vector<Entry> standing;
  for (int i = 0; i < 600; ++i) {
    const std::string id = "p" + std::to_string(i);
    // 7 shares no factor with 30, so each author gets 20 posts, spread over the whole run: i = 1
    // goes to a7, i = 2 to a14.
    const std::string author = "a" + std::to_string(i * 7 % 30);
    // 37 shares no factor with 600, so the remainders run through 0 to 599 once each, out of
    // order. Divided by 4 they fill 150 seconds with four posts each: i = 1 gives 1000 + 37 / 4 =
    // 1009.
    const std::int64_t created_at = 1000 + (i * 37 % 600) / 4;
    add(post(id, author, created_at), false);
    // Twelve posts go, i = 0, 50 and so on to 550, and 588 stay. They are stored first and then
    // deleted, so the reads have to step over them.
    if (i % 50 == 0) {
      ASSERT_TRUE(*soft_delete_post(*db_, 5000, id));
    } else {
      standing.push_back({created_at, row_id(id), id, author});
    }
  }
  // Newest first, and within a second the higher row id first, the same order the feed promises.
  // Ids are unique, so no two entries tie.
  std::sort(standing.begin(), standing.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id);
  });
  std::vector<std::string> everyone;
  for (int a = 0; a < 30; ++a) everyone.push_back("a" + std::to_string(a));

  struct Case {
    const char* name;
    std::vector<std::string> authors;
    bool merges;  // whether the first page needs the per-author merge
  };
  // The authors wrote equal shares, so the part of them followed sets how far a walk goes for 25
  // posts: about 38 rows for two thirds of them, about 75 for a third. A single author would take
  // far more, which is where reading by author pays.
  const Case cases[] = {
      {"all_authors", everyone, false},
      {"all_and_strangers", {everyone.begin(), everyone.end() - 1}, false},
      {"one_author", {"a3"}, true},
      {"two_and_one_without_posts", {"a11", "a29", "nobody"}, true},
      {"two_thirds", {everyone.begin(), everyone.begin() + 20}, false},
      // The walk gives up part way through the page and the merge goes on below it.
      {"a_third", {everyone.begin(), everyone.begin() + 10}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    // standing is sorted already, so filtering it keeps the expected order.
    for (const auto& e : standing) {
      if (std::find(c.authors.begin(), c.authors.end(), e.author) != c.authors.end()) expected.push_back(e.post_id);
    }
    std::vector<std::string> read;
    std::optional<std::int64_t> before, before_id;
    // The largest set needs 24 pages and an empty one to end. The bound of 100 turns a cursor that
    // does not move into a failed comparison instead of an endless loop.
    for (int page = 0; page < 100; ++page) {
      FeedReadCost cost;
      auto rows = list_feed_posts(*db_, c.authors, 25, before, before_id, &cost);
      ASSERT_TRUE(rows) << rows.error().display();
      if (page == 0) {
        // A read that made no seeks was done by the walk alone. Later pages are not checked for
        // this, as merges speaks of the first page.
        EXPECT_EQ(cost.seeks > 0, c.merges) << cost.rows_walked << " walked, " << cost.seeks << " seeks";
      }
      // The end is an empty page, not a short one, and back() below needs a row.
      if (rows->empty()) break;
      for (const auto& p : *rows) read.push_back(p.post_id);
      // Both halves are needed: with four posts to a second, a page often ends inside one, and the
      // time alone would lose the rest of it.
      before = rows->back().created_at;
      before_id = rows->back().id;
    }
    // Comparing the whole run at once catches a gap, a repeat or a wrong order at any page border.
    EXPECT_EQ(read, expected);
  }
  // A cursor of a time alone skips the rest of that second, whichever way is taken.
  for (const auto& authors : {everyone, std::vector<std::string>{"a3"}}) {
    std::vector<std::string> expected;
    for (const auto& e : standing) {
      const bool followed = std::find(authors.begin(), authors.end(), e.author) != authors.end();
      // Second 1100 holds posts of its own, and none of them may appear: the newest expected post
      // is from 1099 or earlier.
      if (followed && e.created_at < 1100 && expected.size() < 5) expected.push_back(e.post_id);
    }
    EXPECT_EQ(ids(list_feed_posts(*db_, authors, 5, 1100)), expected);
  }
}

TEST_F(PostsRepoTest, feed_takes_any_number_of_authors_each_once) {
  add(post("p1", "a", 10));
  add(post("p2", "b", 20));
  // Past the largest parameter count SQLite builds allow, and repeated.
  std::vector<std::string> authors(300000, "a");
  // b stands last, so a list cut short at some parameter limit would lose p2.
  authors.push_back("b");
  auto r = list_feed_posts(*db_, authors, 10, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  // p1 comes once although its author was named 300000 times.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"p2", "p1"}));
}

TEST_F(PostsRepoTest, page_statements_walk_their_index_without_sorting) {
  for (auto sql : post_page_statements()) {
    SCOPED_TRACE(std::string(sql));
    const std::string plan = query_plan(sql);
    // The statement's own text tells which index it should use: reads of local posts have one,
    // reads by author another.
    const bool own = sql.find("is_local = 1") != std::string_view::npos;
    EXPECT_NE(plan.find(own ? "idx_posts_local_created" : "idx_posts_author_created"), std::string::npos) << plan;
    // SQLite names a temporary B-tree in its plan when it has to sort, which would mean reading
    // the whole range before the first row of a page.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    // The cursor bounds the index range instead of filtering every entry.
    if (sql.find("created_at <") != std::string_view::npos) {
      // The plan writes the bound without a space, unlike the statement. It is shown there when
      // the index search itself uses it.
      EXPECT_NE(plan.find("created_at<"), std::string::npos) << plan;
    }
  }
}

// The feed's walk by time: the time index bounded by the cursor; posts of
// one second are put in id order, never the whole range.
TEST_F(PostsRepoTest, feed_walk_reads_the_time_index_below_its_cursor) {
  for (auto sql : feed_walk_statements()) {
    SCOPED_TRACE(std::string(sql));
    const std::string plan = query_plan(sql);
    // This name is not part of the author or local index names, so a walk through one of those
    // does not pass.
    EXPECT_NE(plan.find("idx_posts_created"), std::string::npos) << plan;
    if (plan.find("TEMP B-TREE") != std::string::npos) {
      // This is how the plan says that the index already gives the order by time and just the ids
      // within a second are sorted. The wording is SQLite's own and can differ between its
      // releases.
      EXPECT_NE(plan.find("RIGHT PART OF ORDER BY"), std::string::npos) << plan;
    }
    if (sql.find("created_at <") != std::string_view::npos) {
      EXPECT_NE(plan.find("created_at<"), std::string::npos) << plan;
    }
  }
}

TEST_F(PostsRepoTest, wall_preview_filters_by_visibility_text) {
  add(post("pub1", "a", 10, PostVisibility::Public));
  add(post("con1", "a", 20));
  add(post("pub2", "a", 30, PostVisibility::Public));
  add(post("odd", "a", 40));
  add(post("else", "b", 50, PostVisibility::Public));
  // Matches neither spelling the filter compares with, so "odd" is in the unfiltered list and in
  // neither filtered one, even though such text reads back as Contacts.
  exec_sql(*db_, "UPDATE posts SET visibility = 'PUBLIC' WHERE post_id = 'odd'");

  struct Case {
    const char* name;
    // No value means no filter, which is different from asking for either kind.
    std::optional<PostVisibility> visibility;
    std::optional<std::int64_t> before;
    std::optional<std::string> before_post;
    std::vector<std::string> expected;
  };
  // With the cursor at 30 and the id of pub2, pub2 itself is left out: the post the cursor stands
  // on belongs to the page before.
  const Case cases[] = {
      {"all", std::nullopt, std::nullopt, std::nullopt, {"odd", "pub2", "con1", "pub1"}},
      {"public", PostVisibility::Public, std::nullopt, std::nullopt, {"pub2", "pub1"}},
      {"contacts", PostVisibility::Contacts, std::nullopt, std::nullopt, {"con1"}},
      {"public_before", PostVisibility::Public, 30, std::nullopt, {"pub1"}},
      {"public_before_id", PostVisibility::Public, 30, "pub2", {"pub1"}},
      {"all_before", std::nullopt, 30, std::nullopt, {"con1", "pub1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::int64_t> before_id;
    if (c.before_post) before_id = row_id(*c.before_post);
    EXPECT_EQ(ids(list_posts_by_author_and_visibility(*db_, "a", c.visibility, c.before, 10, before_id)), c.expected);
  }
}

TEST_F(PostsRepoTest, post_events_dedup_by_author_post_and_clock) {
  NewPostEvent e{.event_id = "e1",
                 .event_type = "created",
                 .post_id = "p",
                 .author_peer_id = "a",
                 .lamport_clock = 1,
                 .timestamp = 5,
                 .payload_cbor = Bytes{1},
                 .signature = Bytes{2}};
  ASSERT_TRUE(insert_post_event(*db_, e));
  // The event has no such field to pass in: the store fills in the time of receipt itself, and it
  // is not the author's timestamp of 5.
  EXPECT_GT(query_int(*db_, "SELECT received_at FROM post_events"), 5);
  // A fresh event id does not help while author, post and clock are the same: those three decide
  // what is a duplicate.
  e.event_id = "e2";
  auto dup = insert_post_event(*db_, e);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_constraint_violation(dup.error()));
  e.lamport_clock = 2;
  // "e2" is free to use again, as the refused insert left no row behind.
  EXPECT_TRUE(insert_post_event(*db_, e));
}

TEST_F(PostsRepoTest, media_rows_list_by_sort_order_and_need_their_post) {
  add(post("p", "a", 1));
  add(post("q", "b", 2));
  auto media = [](const std::string& post_id, const std::string& hash, const std::string& type, std::int32_t order) {
    return NewPostMedia{.post_id = post_id,
                        .media_hash = hash,
                        .media_type = type,
                        .mime_type = "image/png",
                        .file_name = hash + ".png",
                        .file_size = 1234,
                        .width = std::nullopt,
                        .height = std::nullopt,
                        .duration_seconds = std::nullopt,
                        .sort_order = order};
  };
  // Stored in the order 2, 0, 1, so that a list in order of insertion would fail.
  ASSERT_TRUE(insert_post_media(*db_, media("p", "h2", "image", 2)));
  auto with_size = media("p", "h0", "image", 0);
  with_size.width = 640;
  with_size.height = 480;
  ASSERT_TRUE(insert_post_media(*db_, with_size));
  ASSERT_TRUE(insert_post_media(*db_, media("p", "h1", "video", 1)));
  // The same file may be attached twice. Each row has its own id, and both the list and the hashes
  // show it twice.
  ASSERT_TRUE(insert_post_media(*db_, media("p", "h1", "video", 1)));  // the same media twice
  ASSERT_TRUE(insert_post_media(*db_, media("q", "h0", "image", 0)));
  // The capital letter matters: this type is not one of the exact names, so hx is missing from the
  // fetchable list below.
  ASSERT_TRUE(insert_post_media(*db_, media("q", "hx", "Image", 1)));

  auto orphan = insert_post_media(*db_, media("nope", "h", "image", 0));
  ASSERT_FALSE(orphan);
  // The database itself refuses media without a post, so a post has to be stored before its media.
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");

  auto list = *list_post_media(*db_, "p");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].media_hash, "h0");
  EXPECT_EQ(list[0].width, 640);
  EXPECT_EQ(list[3].media_hash, "h2");
  // Sizes not given stay empty and are not read as 0.
  EXPECT_EQ(list[3].width, std::nullopt);
  EXPECT_NE(list[1].id, list[2].id);
  EXPECT_EQ(*list_post_media_hashes(*db_, "p"), (std::vector<std::string>{"h0", "h1", "h1", "h2"}));
  EXPECT_TRUE(list_post_media(*db_, "none")->empty());

  // Deleting the post does not take its media off the fetchable list: the rows of author a are
  // still expected.
  ASSERT_TRUE(*soft_delete_post(*db_, 9, "p"));
  auto fetchable = *list_fetchable_media_with_author(*db_);
  // Sorted here by hash and then author, so the check does not depend on the order in which the
  // rows are read.
  std::sort(fetchable.begin(), fetchable.end(),
            [](const auto& x, const auto& y) { return x.media_hash + x.author_peer_id < y.media_hash + y.author_peer_id; });
  EXPECT_EQ(fetchable, (std::vector<PostMediaRef>{{"h0", "image", "a"},
                                                  {"h0", "image", "b"},
                                                  {"h1", "video", "a"},
                                                  {"h1", "video", "a"},
                                                  {"h2", "image", "a"}}));
}

TEST_F(PostsRepoTest, rows_listed_by_hash_take_their_type_from_the_file) {
  // The post says "video", which makes it tempting to type its files the same way. The empty types
  // checked below show that this is not done.
  auto video_post = post("v", "a", 1);
  video_post.content_type = "video";
  add(video_post);
  add(post("w", "a", 2));
  const std::string clip(64, 'c'), tune(64, 'd');
  // Lists two files by hash alone, with no type given for either.
  ASSERT_TRUE(*add_listed_post_media(*db_, "v", "a", std::vector<std::string>{clip, tune}));
  // Typed by the author: kept as stated.
  ASSERT_TRUE(insert_post_media(*db_, {"w", tune, "audio", "audio/wav", "tune.wav", 10, {}, {}, {}, 0}));
  // A row listed before kinds were known named a wildcard type.
  ASSERT_TRUE(insert_post_media(*db_, {"w", clip, "image", "image/*", clip, 0, {}, {}, {}, 1}));
  auto listed = *list_post_media(*db_, "v");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].media_type, "") << "never guessed from the post's type";
  EXPECT_EQ(listed[0].mime_type, "");
  // Gives type and MIME type of each row, post v before w and by sort order within a post. A row
  // with an empty type therefore begins with a space.
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto* id : {"v", "w"}) {
      for (const auto& m : *list_post_media(*db_, id)) out.push_back(m.media_type + " " + m.mime_type);
    }
    return out;
  };
  auto fetchable = *list_fetchable_media_with_author(*db_);
  // Three of the four rows: both of v, and the wildcard row of w. The audio row has its type from
  // the author.
  EXPECT_EQ(std::count_if(fetchable.begin(), fetchable.end(), [](const auto& r) { return r.type_unknown; }), 3);

  // Works by hash across posts: the clip's row in v and its wildcard row in w are settled
  // together, hence 2.
  EXPECT_EQ(*settle_listed_media_type(*db_, clip, "video", "video/webm"), 2);
  EXPECT_EQ(*settle_listed_media_type(*db_, clip, "image", "image/png"), 0) << "settled once";
  // An empty type settles a row too: the MIME type is no longer empty, so the row counts as looked
  // at. The tune in w keeps its stated type, hence 1 and not 2.
  EXPECT_EQ(*settle_listed_media_type(*db_, tune, "", "application/octet-stream"), 1);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"video video/webm", " application/octet-stream", "audio audio/wav",
                                               "video video/webm"}));
  // A file of no known kind is asked for no more.
  fetchable = *list_fetchable_media_with_author(*db_);
  // Of the four rows the tune in v has dropped out, while the same file stays listed for w, where
  // its author called it audio.
  EXPECT_EQ(fetchable.size(), 3u);
  EXPECT_EQ(std::count_if(fetchable.begin(), fetchable.end(), [](const auto& r) { return r.type_unknown; }), 0);
}

}  // namespace
}  // namespace ostrel::db
