// The posts service: signed creation, edits and deletions, each with its
// event in one transaction, the reads and their permission checks, media rows.
#include "src/services/posts_service.h"

#include <gtest/gtest.h>

#include "src/db/repositories/identity_repo.h"
#include "src/records/signed_record.h"
#include "tests/services/posts_test_util.h"
#include "tests/support/expect_app_error.h"

namespace ostrel::services {
namespace {

using test::add_contact;
using test::add_remote_post;
using test::count_rows;

// Fixture in which both services work on one fresh in-memory database, so a test can change state
// through a service and check it with plain SQL. No identity exists until a test calls
// create_identity(); tests that skip the call see the services of an empty profile.
class PostsServiceTest : public ::testing::Test {
 protected:
  PostsServiceTest()
      : db_(db::test::open_memory_db()),
        identity_(std::make_shared<IdentityService>(db_)),
        posts_(std::make_shared<PostsService>(db_, identity_)) {}

  // Keeps the peer id and public key so that later checks can verify signatures without asking the
  // identity service again. The ASSERT ends only this helper, not the test that called it.
  void create_identity() {
    auto info = identity_->create_identity(test::identity_request());
    ASSERT_TRUE(info) << info.error().debug();
    me_ = info->peer_id;
    public_key_ = identity_->get_keys().value().public_key();
  }

  // Reads the highest Lamport value, or 0 when the table has no rows, without advancing it. Tests
  // compare two readings to tell whether a call took a clock value.
  std::int64_t clock() { return db::test::query_int(*db_, "SELECT COALESCE(MAX(current_value), 0) FROM lamport_clocks"); }

  // The stored post's signature verifies over the PostSignable rebuilt from its row.
  bool row_signature_holds(const std::string& post_id) {
    // The first value() unwraps the query's result and the second the optional row, so the post
    // must exist.
    auto row = db::get_post(*db_, post_id).value().value();
    // The empty braces are the media hashes, which created posts leave empty. The clock and
    // created_at are signed but updated_at is not, so an edit has to sign again with its new clock
    // while keeping the creation time.
    records::PostSignable s{row.post_id, row.author_peer_id, row.content_type, row.content_text, {},
                            std::string(db::post_visibility_text(row.visibility)),
                            static_cast<std::uint64_t>(row.lamport_clock), row.created_at};
    auto key = crypto::Ed25519VerifyingKey::from_bytes(public_key_).value();
    return records::verify_record(key, s, row.signature).value();
  }

  // Every event's payload is what its signature covers.
  void expect_events_verify() {
    auto key = crypto::Ed25519VerifyingKey::from_bytes(public_key_).value();
    auto guard = db_->conn();
    auto st = guard->prepare("SELECT payload_cbor, signature FROM post_events").value();
    auto rows = db::query_list(st, [](db::Row& r) {
      auto payload = r.get<db::Bytes>(0);
      auto sig = r.get<db::Bytes>(1);
      return r.finish(std::make_pair(payload, sig));
    });
    ASSERT_TRUE(rows);
    // The signature is checked over the stored bytes as they are, without encoding them again. An
    // empty table would pass, so tests that need an event to exist count the rows as well.
    for (const auto& [payload, sig] : *rows) EXPECT_TRUE(records::verify_bytes(key, payload, sig).value());
  }

  // Members are initialised in the order declared here, and both services are built from db_,
  // posts_ also from identity_. Moving db_ or identity_ below its users would hand them an unset
  // pointer.
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  std::shared_ptr<PostsService> posts_;
  std::string me_;
  crypto::Ed25519PublicKey public_key_{};
};

// Without a cursor this asks for the first page. A time alone continues before that time; a time
// with a post id continues after one exact row.
PostPage page(std::int64_t limit, std::optional<std::int64_t> before = std::nullopt,
              std::optional<std::string> before_post_id = std::nullopt) {
  return PostPage{limit, before, std::move(before_post_id)};
}

using ostrel::test::expect_error;

// ---- creation ----

TEST_F(PostsServiceTest, creation_stores_a_signed_row_and_its_event_together) {
  create_identity();
  // One post has no text and the other an empty string; the checks below require the two to stay
  // distinct, as null and "" in the rows.
  auto a = posts_->create_post("text", std::nullopt, db::PostVisibility::Contacts).value();
  auto b = posts_->create_post("text", "", db::PostVisibility::Public).value();
  EXPECT_NE(a.post.post_id, b.post.post_id);
  // The id has the 36-character UUID form 8-4-4-4-12. Index 14 follows 8 digits, a hyphen, 4
  // digits and a hyphen, so it is the version digit, 4 for a random UUID.
  EXPECT_EQ(a.post.post_id.size(), 36u);
  EXPECT_EQ(a.post.post_id[14], '4');
  EXPECT_LT(a.post.lamport_clock, b.post.lamport_clock);
  EXPECT_TRUE(a.post.media_hashes.empty());

  auto row = posts_->get_post(a.post.post_id).value().value();
  EXPECT_EQ(row.author_peer_id, me_);
  EXPECT_FALSE(row.content_text.has_value());
  EXPECT_EQ(row.updated_at, row.created_at);
  EXPECT_TRUE(row.is_local);
  EXPECT_EQ(row.signature, a.signature);
  EXPECT_EQ(posts_->get_post(b.post.post_id).value()->content_text, "");
  EXPECT_TRUE(row_signature_holds(a.post.post_id));
  EXPECT_TRUE(row_signature_holds(b.post.post_id));

  // A creation event's id is built from the post id alone, so a given post has one possible
  // creation event id.
  EXPECT_EQ(db::test::query_int(*db_, "SELECT COUNT(*) FROM post_events WHERE event_id = 'created:" + a.post.post_id +
                                          "' AND event_type = 'created'"),
            1);
  expect_events_verify();
}

TEST_F(PostsServiceTest, locked_identity_creates_nothing_but_the_clock_stays_taken) {
  create_identity();
  identity_->lock();
  const auto before = clock();
  expect_error(posts_->create_post("text", "x", db::PostVisibility::Public).error(), ErrorKind::IdentityLocked,
               "Identity is locked");
  EXPECT_EQ(count_rows(*db_, "posts"), 0);
  EXPECT_EQ(count_rows(*db_, "post_events"), 0);
  // The clock value is taken before signing fails and is not given back, so clock values may have
  // gaps and must not be read as a count of posts.
  EXPECT_EQ(clock(), before + 1);
}

TEST_F(PostsServiceTest, text_bounds_refuse_before_anything_is_written) {
  create_identity();
  // Both limits are inclusive: a post with text and content type exactly at their maximum is
  // accepted, and one byte more in either is refused.
  const std::string longest(kMaxPostTextBytes, 'a');
  EXPECT_TRUE(posts_->create_post(std::string(kMaxContentTypeBytes, 't'), longest, db::PostVisibility::Public));
  expect_error(posts_->create_post("text", longest + "a", db::PostVisibility::Public).error(), ErrorKind::Validation,
               "Post text is too long");
  expect_error(posts_->create_post(std::string(kMaxContentTypeBytes + 1, 't'), "x", db::PostVisibility::Public).error(),
               ErrorKind::Validation, "Content type is too long");
  auto id = posts_->create_post("text", "x", db::PostVisibility::Public).value().post.post_id;
  const auto before = clock();
  expect_error(posts_->update_post(id, longest + "a").error(), ErrorKind::Validation, "Post text is too long");
  // The length check on an edit comes before the clock is advanced, so an overlong text costs no
  // clock value.
  EXPECT_EQ(clock(), before);
  // The two rows are the post at the limits and the short one; neither refused creation left a
  // row.
  EXPECT_EQ(count_rows(*db_, "posts"), 2);
}

TEST_F(PostsServiceTest, no_identity_is_refused_except_by_the_plain_reads) {
  expect_error(posts_->create_post("text", "x", db::PostVisibility::Public).error(), ErrorKind::IdentityNotFound,
               "No identity");
  expect_error(posts_->get_my_posts({}).error(), ErrorKind::IdentityNotFound, "No identity");
  expect_error(posts_->get_posts_by_author("someone", {}).error(), ErrorKind::IdentityNotFound, "No identity");
  // The post does not exist either, yet the answer is about the identity: that check comes before
  // the lookup of the post.
  expect_error(posts_->delete_post("p").error(), ErrorKind::IdentityNotFound, "No identity");
  // For these two reads an unknown post is a successful empty answer, not a NotFound error.
  EXPECT_FALSE(posts_->get_post("p").value().has_value());
  EXPECT_TRUE(posts_->get_post_media("p").value().empty());
}

// ---- edits ----

TEST_F(PostsServiceTest, an_edit_re_signs_the_post_and_records_its_own_event) {
  create_identity();
  auto created = posts_->create_post("text", "first", db::PostVisibility::Public).value();
  const auto& id = created.post.post_id;
  auto edit = posts_->update_post(id, "second").value();
  EXPECT_GT(edit.update.lamport_clock, created.post.lamport_clock);

  auto row = posts_->get_post(id).value().value();
  EXPECT_EQ(row.content_text, "second");
  // The row must carry the same clock as the returned update, because the signature covers it; a
  // stale clock would make the row's signature fail.
  EXPECT_EQ(row.lamport_clock, static_cast<std::int64_t>(edit.update.lamport_clock));
  EXPECT_EQ(row.created_at, created.post.created_at);
  EXPECT_NE(row.signature, created.signature);
  EXPECT_TRUE(row_signature_holds(id));
  // An edit's event id ends in its clock value, which keeps the ids of several edits to one post
  // apart.
  const auto event_id = "updated:" + id + ":" + std::to_string(edit.update.lamport_clock);
  EXPECT_EQ(db::test::query_int(*db_, "SELECT COUNT(*) FROM post_events WHERE event_id = '" + event_id + "'"), 1);

  // Without text the post's text becomes null; each edit has its own event.
  posts_->update_post(id, std::nullopt).value();
  EXPECT_FALSE(posts_->get_post(id).value()->content_text.has_value());
  EXPECT_TRUE(row_signature_holds(id));
  // One creation and two edits make three events.
  EXPECT_EQ(count_rows(*db_, "post_events"), 3);
  expect_events_verify();
}

TEST_F(PostsServiceTest, refused_changes_take_no_clock_and_write_nothing) {
  create_identity();
  // This helper stores the post without an event, so the single event counted below belongs to the
  // local post.
  add_remote_post(*db_, "theirs", "peer-b", 10);
  auto mine = posts_->create_post("text", "x", db::PostVisibility::Public).value().post.post_id;
  const auto before = clock();
  expect_error(posts_->update_post("unknown", "y").error(), ErrorKind::NotFound, "Post not found");
  expect_error(posts_->delete_post("unknown").error(), ErrorKind::NotFound, "Post not found");
  expect_error(posts_->update_post("theirs", "y").error(), ErrorKind::PermissionDenied,
               "Cannot update another user's post");
  expect_error(posts_->delete_post("theirs").error(), ErrorKind::PermissionDenied, "Cannot delete another user's post");
  EXPECT_EQ(clock(), before);
  EXPECT_EQ(posts_->get_post("theirs").value()->content_text, "from peer-b");
  EXPECT_FALSE(posts_->get_post("theirs").value()->deleted_at.has_value());
  EXPECT_EQ(count_rows(*db_, "post_events"), 1);

  // Locking comes last because creating the local post needs the unlocked identity. The refused
  // edit must leave both the text and the event count as they were.
  identity_->lock();
  expect_error(posts_->update_post(mine, "y").error(), ErrorKind::IdentityLocked, "Identity is locked");
  EXPECT_EQ(posts_->get_post(mine).value()->content_text, "x");
  EXPECT_EQ(count_rows(*db_, "post_events"), 1);
}

// ---- deletion ----

TEST_F(PostsServiceTest, deleting_twice_deletes_once_and_the_second_call_succeeds_writing_nothing) {
  create_identity();
  auto id = posts_->create_post("text", "x", db::PostVisibility::Public).value().post.post_id;
  auto first = posts_->delete_post(id).value();
  // The outer result says whether the call succeeded, the inner optional whether this call did the
  // deleting. The second call below succeeds with an empty optional.
  ASSERT_TRUE(first.has_value());
  const auto deleted_at = posts_->get_post(id).value()->deleted_at;
  ASSERT_TRUE(deleted_at.has_value());
  EXPECT_EQ(*deleted_at, first->deletion.deleted_at);
  const auto before = clock();

  auto second = posts_->delete_post(id);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(clock(), before);
  EXPECT_EQ(posts_->get_post(id).value()->deleted_at, deleted_at);
  EXPECT_EQ(count_rows(*db_, "post_events"), 2);
  // Unlike an edit's event id, a deletion's has no clock part, so a second deletion event for the
  // same post would need the same id.
  EXPECT_EQ(db::test::query_int(*db_, "SELECT COUNT(*) FROM post_events WHERE event_id = 'deleted:" + id + "'"), 1);
  expect_events_verify();

  // A deleted post leaves the lists but can still be edited, and stays deleted.
  EXPECT_TRUE(posts_->get_my_posts({}).value().empty());
  EXPECT_TRUE(posts_->update_post(id, "later"));
  EXPECT_EQ(posts_->get_post(id).value()->deleted_at, deleted_at);
}

TEST_F(PostsServiceTest, a_failed_event_insert_leaves_no_post_row) {
  create_identity();
  // An event row whose id the next edit would need makes that edit fail whole.
  auto id = posts_->create_post("text", "x", db::PostVisibility::Public).value().post.post_id;
  // The edit will take the next clock value: with the clock at 1, the planted id ends in ":2".
  // Nothing may advance the clock between this reading and the edit, or the ids would not collide.
  const auto next = clock() + 1;
  // Only event_id matters here; the other columns are filler. The empty signature would not
  // verify, so this test does not call expect_events_verify().
  db::test::exec_sql(*db_, "INSERT INTO post_events (event_id, event_type, post_id, author_peer_id, lamport_clock, "
                           "timestamp, payload_cbor, signature, received_at) VALUES ('updated:" +
                               id + ":" + std::to_string(next) + "', 'updated', 'x', 'y', 1, 0, x'', x'', 0)");
  auto edit = posts_->update_post(id, "changed");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().kind(), ErrorKind::DatabaseString);
  EXPECT_EQ(posts_->get_post(id).value()->content_text, "x");
  // Text, clock and signature must all have stayed those of the creation. If only some of the row
  // had been kept from the failed edit, this check would fail.
  EXPECT_TRUE(row_signature_holds(id));
}

// ---- reads ----

TEST_F(PostsServiceTest, own_posts_page_newest_first_with_an_exclusive_cursor) {
  create_identity();
  add_remote_post(*db_, "remote", "peer-b", 50);
  for (int i = 0; i < 3; ++i) posts_->create_post("text", std::to_string(i), db::PostVisibility::Public).value();
  // Posts created in quick succession can share a timestamp, so the test sets distinct ones that
  // rise with the row id: ids 2, 3 and 4 give 102, 103 and 104. This changes a signed field, so
  // signatures are not checked afterwards.
  db::test::exec_sql(*db_, "UPDATE posts SET created_at = 100 + id WHERE is_local = 1");
  auto all = posts_->get_my_posts({}).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].content_text, "2");
  EXPECT_EQ(all[2].content_text, "0");
  // A limit of 0 gives an empty page, while a negative one gives all three posts.
  EXPECT_EQ(posts_->get_my_posts(page(0)).value().size(), 0u);
  EXPECT_EQ(posts_->get_my_posts(page(-1)).value().size(), 3u);
  // The cursor is the newest post's own time, and that post is left out, leaving the two older
  // ones.
  auto older = posts_->get_my_posts(page(50, all[0].created_at)).value();
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0].post_id, all[1].post_id);
}

TEST_F(PostsServiceTest, paging_by_time_and_post_id_skips_nothing_within_one_second) {
  create_identity();
  for (int i = 0; i < 5; ++i) posts_->create_post("text", std::to_string(i), db::PostVisibility::Public).value();
  // With every time equal, only the post id can tell rows apart, which is the case the two-part
  // cursor exists for.
  db::test::exec_sql(*db_, "UPDATE posts SET created_at = 1000");
  std::vector<std::string> seen;
  PostPage next = page(2);
  // Pages of two over five posts come back as 2, 2 and 1 rows, then an empty page ends the loop.
  // Each cursor is taken from the last row of the page before it.
  for (;;) {
    auto rows = posts_->get_my_posts(next).value();
    if (rows.empty()) break;
    for (const auto& r : rows) seen.push_back(r.post_id);
    next = page(2, rows.back().created_at, rows.back().post_id);
  }
  EXPECT_EQ(seen.size(), 5u);
  std::sort(seen.begin(), seen.end());
  // std::unique finds only neighbouring duplicates, hence the sort. Five ids with no repeats mean
  // that no post was skipped or returned twice.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  // Without the post id the page is the plain "created before" page.
  EXPECT_TRUE(posts_->get_my_posts(page(2, 1000)).value().empty());
}

TEST_F(PostsServiceTest, another_authors_posts_need_an_unblocked_contact) {
  create_identity();
  add_remote_post(*db_, "c1", "peer-c", 10, db::PostVisibility::Contacts);
  add_remote_post(*db_, "p1", "peer-c", 20, db::PostVisibility::Public);
  add_remote_post(*db_, "s1", "stranger", 30, db::PostVisibility::Public);
  add_contact(*db_, "peer-c", "Carol");
  add_contact(*db_, "peer-x", "Blocked", true);
  add_remote_post(*db_, "x1", "peer-x", 30, db::PostVisibility::Public);

  auto carol = posts_->get_posts_by_author("peer-c", {}).value();
  ASSERT_EQ(carol.size(), 2u);
  EXPECT_EQ(carol[0].post_id, "p1");
  // Both authors have a public post, so public visibility alone does not open a wall. A stranger
  // and a blocked contact get the same error.
  for (const char* who : {"stranger", "peer-x"}) {
    expect_error(posts_->get_posts_by_author(who, {}).error(), ErrorKind::PermissionDenied,
                 "No permission to view this user's wall");
  }
  // The own wall needs nothing and holds both visibilities.
  posts_->create_post("text", "c", db::PostVisibility::Contacts).value();
  posts_->create_post("text", "p", db::PostVisibility::Public).value();
  EXPECT_EQ(posts_->get_posts_by_author(me_, {}).value().size(), 2u);
}

// ---- media ----

TEST_F(PostsServiceTest, media_rows_attach_to_own_posts_with_a_lowercase_hash) {
  create_identity();
  add_remote_post(*db_, "theirs", "peer-b", 10);
  auto id = posts_->create_post("text", "x", db::PostVisibility::Public).value().post.post_id;
  const std::string upper(64, 'A');
  // The final 1 is the sort order. This row is added first but read back last, which shows that
  // media is ordered by that field and not by insertion.
  db::NewPostMedia m{id, upper, "image", "image/png", "a.png", 10, std::nullopt, std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(posts_->add_post_media(m));
  m.sort_order = 0;
  m.media_hash = std::string(64, 'b');
  ASSERT_TRUE(posts_->add_post_media(m));
  ASSERT_TRUE(posts_->add_post_media(m));  // the same file twice is two rows
  auto media = posts_->get_post_media(id).value();
  ASSERT_EQ(media.size(), 3u);
  // The hash was passed in as uppercase and is stored in lowercase.
  EXPECT_EQ(media.back().media_hash, std::string(64, 'a'));
  EXPECT_EQ(media.back().sort_order, 1);

  struct Case {
    std::string post_id;
    std::string hash;
    ErrorKind kind;
    std::string text;
  };
  // The first hash is too short, and the second has the right length but holds a non-hex "g". The
  // last two cases use a valid hash so that the refusal comes from the post itself.
  const Case cases[] = {
      {id, "abc", ErrorKind::Validation, "Invalid media hash: abc"},
      {id, std::string(63, 'a') + "g", ErrorKind::Validation, "Invalid media hash: " + std::string(63, 'a') + "g"},
      {"unknown", std::string(64, 'a'), ErrorKind::NotFound, "Post not found"},
      {"theirs", std::string(64, 'a'), ErrorKind::PermissionDenied, "Cannot add media to another user's post"},
  };
  for (const auto& c : cases) {
    m.post_id = c.post_id;
    m.media_hash = c.hash;
    expect_error(posts_->add_post_media(m).error(), c.kind, c.text);
  }
  EXPECT_EQ(count_rows(*db_, "post_media"), 3);

  // A deleted own post still takes media; its signature is untouched.
  const auto signature = posts_->get_post(id).value()->signature;
  posts_->delete_post(id).value();
  // The loop left m pointing at another author's post, so the id has to be set back first.
  m.post_id = id;
  m.media_hash = std::string(64, 'c');
  EXPECT_TRUE(posts_->add_post_media(m));
  EXPECT_EQ(posts_->get_post(id).value()->signature, signature);
}

}  // namespace
}  // namespace ostrel::services
