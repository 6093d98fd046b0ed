// Content synchronisation between two installations in one process: B serves
// its wall, A checks B's manifests, fetches and stores B's posts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/db/repositories/permissions_repo.h"
#include "src/db/repositories/post_deletions_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/records/signed_record.h"
#include "src/services/content_sync_service.h"
#include "src/services/posts_service.h"
#include "tests/services/messaging_fixture.h"
#include "tests/services/posts_test_util.h"

namespace ostrel::services {
namespace {

using namespace records;
using test::Party;

// One installation: a party together with the post and sync services that work on its database.
struct Side {
  Party party;
  std::shared_ptr<PostsService> posts;
  std::shared_ptr<ContentSyncService> sync;
};

// The services are built on the party's own database and identity, so a contact, grant or lock set
// through the party takes effect in the sync service too.
Side make_side(const std::string& name) {
  Side s{test::make_party(name), nullptr, nullptr};
  auto contacts = std::make_shared<ContactsService>(s.party.db, s.party.identity);
  auto permissions = std::make_shared<PermissionsService>(s.party.db, s.party.identity);
  s.posts = std::make_shared<PostsService>(s.party.db, s.party.identity);
  s.sync = std::make_shared<ContentSyncService>(s.party.db, s.party.identity, contacts, permissions);
  return s;
}

// A is the requester and B the responder throughout. The tests carry requests and answers between
// them by hand, which lets a test alter a message on the way.
class ContentSync : public ::testing::Test {
 protected:
  // Both sides know each other, but only B grants wall_read. A may therefore read B's wall while a
  // request from B to A is refused, which the deletions test relies on.
  void SetUp() override {
    test::add_contact(a.party, b.party);
    test::add_contact(b.party, a.party);
    test::grant(b.party, a.party, "wall_read");
  }

  std::string post(Side& s, const std::string& text, db::PostVisibility v = db::PostVisibility::Contacts) {
    return s.posts->create_post("text", text, v).value().post.post_id;
  }

  // A asks B, B answers, A checks the answer.
  Result<ManifestCheck> sync_once(std::uint32_t limit = 50) {
    // The request starts from A's stored cursor, so calling this again without raising the cursor
    // asks for the same page. Refusals by B and rejections by A are both returned to the test.
    auto cursor = a.sync->load_sync_cursor(b.party.peer_id).value();
    auto request = a.sync->create_manifest_request(cursor, limit).value();
    auto manifest = b.sync->handle_manifest_request(request);
    if (!manifest) return manifest.error();
    return a.sync->handle_manifest_response(*manifest);
  }

  // A fetches each wanted post from B and stores it.
  void fetch_all(const ManifestCheck& check) {
    // Stores the posts but leaves the cursor where it is. The test has to raise it afterwards,
    // just as a real caller must once the posts are held.
    for (const auto& w : check.wanted) {
      auto request = a.sync->create_fetch_request(w.post_id, false).value();
      auto answer = b.sync->handle_fetch_request(request).value();
      ASSERT_TRUE(a.sync->store_remote_post(remote_post_of(answer)));
    }
  }

  // Looking up a missing entry with operator[] creates it as 0 in the temporary map, so a cursor
  // that was never stored reads as 0.
  std::uint64_t cursor_of_b() { return a.sync->load_sync_cursor(b.party.peer_id).value()[b.party.peer_id]; }

  // A remote post of B signed by B as it stands.
  RemotePost signed_by_b(const std::string& id, std::uint64_t clock, std::optional<std::string> text = "t",
                         std::string visibility = "contacts") {
    // The post need not exist in B's store, which lets tests choose ids, clocks and visibility
    // texts that B's own service would not produce.
    RemotePost p{id, b.party.peer_id, "text", visibility, {}, std::move(text), clock, 100};
    // Signed with an empty list of media hashes, the form in which the receiver verifies a post.
    // The visibility is signed as the text given here, even when the receiver does not know it.
    p.signature = b.party.identity
                      ->sign_with_identity(PostSignable{p.post_id, p.author_peer_id, p.content_type, p.content_text,
                                                        {}, p.visibility, p.lamport_clock, p.created_at})
                      .value();
    return p;
  }

  // Builds a validly signed manifest with contents chosen by the test. A refusal then comes from
  // those contents and not from the signature, unless the test changes the manifest afterwards.
  content_response::Manifest signed_manifest_of_b(std::vector<PostSummaryProto> posts, CursorMap next) {
    content_response::Manifest m{b.party.peer_id, std::move(posts), false, std::move(next), 1, {}};
    m.signature = b.party.identity->sign_with_identity(signable_of(m)).value();
    return m;
  }

  Side a = make_side("A");
  Side b = make_side("B");
};

TEST_F(ContentSync, pages_of_a_wall_arrive_with_their_signatures_and_edits_follow) {
  std::vector<std::string> ids;
  // Posts with an even index are for contacts and those with an odd one are public. A holds the
  // grant and must receive both kinds.
  for (int i = 0; i < 5; ++i) ids.push_back(post(b, "post " + std::to_string(i), i % 2 ? db::PostVisibility::Public
                                                                                      : db::PostVisibility::Contacts));
  // With five posts at clocks 1 to 5 and a limit of 3, the first page lists clocks 1 to 3, oldest
  // first. The second page brings the remaining two.
  auto first = sync_once(3).value();
  ASSERT_EQ(first.wanted.size(), 3u);
  EXPECT_EQ(first.wanted[0].post_id, ids[0]);
  EXPECT_EQ(cursor_of_b(), 0u) << "nothing settled yet";
  fetch_all(first);
  // The cursor rises as far as the check allows, once the posts are held.
  ASSERT_TRUE(a.sync->raise_sync_cursor(b.party.peer_id, b.party.peer_id, first.settled_clock));
  // This value decides where the next page starts. Had it been raised before the posts were
  // stored, a failed fetch would leave posts that no later manifest lists.
  EXPECT_EQ(cursor_of_b(), 3u);
  auto second = sync_once(3).value();
  ASSERT_EQ(second.wanted.size(), 2u);
  fetch_all(second);
  for (const auto& id : ids) {
    auto held = db::get_post(*a.party.db, id).value();
    auto original = db::get_post(*b.party.db, id).value();
    ASSERT_TRUE(held && original);
    // The author's signature is kept unchanged, so the stored copy can still be verified later.
    // The copy differs in is_local, which marks it as not written here.
    EXPECT_EQ(held->signature, original->signature);
    EXPECT_EQ(held->content_text, original->content_text);
    EXPECT_EQ(held->visibility, original->visibility);
    EXPECT_FALSE(held->is_local);
  }

  // An edit raises the post's clock, so the next manifest lists it again.
  ASSERT_TRUE(a.sync->raise_sync_cursor(b.party.peer_id, b.party.peer_id, second.settled_clock));
  // The cursor already stands at 5, so the edited post can only appear again because its clock
  // rose above that. The four untouched posts stay out of the manifest.
  ASSERT_TRUE(b.posts->update_post(ids[1], "edited"));
  auto third = sync_once().value();
  ASSERT_EQ(third.wanted.size(), 1u);
  EXPECT_EQ(third.wanted[0].post_id, ids[1]);
  fetch_all(third);
  auto held = db::get_post(*a.party.db, ids[1]).value();
  EXPECT_EQ(held->content_text, "edited");
  EXPECT_EQ(held->signature, db::get_post(*b.party.db, ids[1]).value()->signature);
  // Storing a remote post also lifts A's record of B's clock, to no less than the clock of the
  // post just stored.
  EXPECT_GE(db::test::query_int(*a.party.db, "SELECT current_value FROM lamport_clocks WHERE author_peer_id = '" +
                                                   b.party.peer_id + "'"),
            held->lamport_clock);
}

TEST_F(ContentSync, manifests_follow_the_cursor_and_the_limit) {
  for (int i = 0; i < 4; ++i) post(b, "p" + std::to_string(i));
  // Created after the four posts and then deleted. It lies above a cursor of 4, yet must not be
  // listed or make has_more true.
  const auto deleted = post(b, "gone");
  ASSERT_TRUE(b.posts->delete_post(deleted));
  const std::string me = b.party.peer_id;
  struct Case {
    CursorMap cursor;
    std::uint32_t limit;
    // The clocks expected on the page. They are above the cursor's entry for B, in rising order
    // and no more than the limit.
    std::vector<std::uint64_t> clocks;
    // True in these cases exactly when the page is full. From cursor 2 with limit 2, the page
    // holds 3 and 4 and says true although nothing is left, and limit 0 gives an empty page that
    // also says true. A requester finds the end with one more, empty page.
    bool has_more;
  } cases[] = {
      {{}, 50, {1, 2, 3, 4}, false},
      {{}, 0, {}, true},
      {{{me, 2}}, 2, {3, 4}, true},
      {{{me, 4}}, 2, {}, false},
      {{{me, 99}, {"other", 5}, {"zz", 1ull << 40}}, 10, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto request = a.sync->create_manifest_request(c.cursor, c.limit).value();
    auto m = b.sync->handle_manifest_request(request).value();
    std::vector<std::uint64_t> clocks;
    for (const auto& s : m.posts) clocks.push_back(s.lamport_clock);
    EXPECT_EQ(clocks, c.clocks);
    EXPECT_EQ(m.has_more, c.has_more);
    // Only B's own entry moves, and only if the page lists something. The case that starts at 99
    // keeps 99: a cursor ahead of the wall is not pulled back.
    CursorMap expected = c.cursor;
    if (!clocks.empty()) expected[me] = clocks.back();
    EXPECT_EQ(m.next_cursor, expected) << "other authors' entries are kept";
    // The answer verifies on A, cursors of several entries included.
    EXPECT_TRUE(a.sync->handle_manifest_response(m));
  }
}

TEST_F(ContentSync, summaries_carry_each_posts_media_in_attachment_order) {
  const auto plain = post(b, "plain");
  const auto pictured = post(b, "pictured");
  const std::string h1(64, 'a'), h2(64, 'b');
  // The first hash gets order 2 and the second order 1. Sorting by insertion would give h1 first,
  // so the expected h2, h1 proves that the attachment order is used.
  for (auto [hash, order] : {std::pair{h1, 2}, std::pair{h2, 1}}) {
    ASSERT_TRUE(b.posts->add_post_media(db::NewPostMedia{pictured, hash, "image", "image/png", "x.png", 1, {}, {}, {}, order}));
  }
  auto m = b.sync->handle_manifest_request(a.sync->create_manifest_request({}, 10).value()).value();
  ASSERT_EQ(m.posts.size(), 2u);
  EXPECT_EQ(m.posts[0].post_id, plain);
  EXPECT_FALSE(m.posts[0].has_media);
  // A post without media has an empty list and a false flag, so the hashes of the neighbouring
  // post on the same page have not leaked into it.
  EXPECT_TRUE(m.posts[0].media_hashes.empty());
  EXPECT_TRUE(m.posts[1].has_media);
  EXPECT_EQ(m.posts[1].media_hashes, (std::vector<std::string>{h2, h1}));
}

TEST_F(ContentSync, a_responder_refuses_with_the_reasons_texts) {
  const auto own = post(b, "mine");
  // B holds this post but did not write it. It may not pass it on, even to a requester with the
  // grant.
  test::add_remote_post(*b.party.db, "foreign", "someone-else", 5);
  auto request = a.sync->create_manifest_request({}, 10).value();
  auto tampered = request;
  // The limit is part of what the requester signs, so raising it by one on the way makes the
  // request invalid.
  tampered.limit = 11;

  EXPECT_EQ(b.sync->handle_manifest_request(tampered).error().display(),
            "Cryptography error: Invalid manifest request signature");
  // Signs a new request for each call, so the refusals below come from the post or the requester's
  // standing and not from a reused signature.
  auto fetch = [&](const std::string& id) { return b.sync->handle_fetch_request(a.sync->create_fetch_request(id, true).value()); };
  EXPECT_EQ(fetch("nope").error().display(), "Not found: Post nope not found");
  EXPECT_EQ(fetch("foreign").error().display(), "Permission denied: Can only serve own posts");
  auto altered = a.sync->create_fetch_request(own, true).value();
  altered.include_media = false;
  EXPECT_EQ(b.sync->handle_fetch_request(altered).error().display(),
            "Cryptography error: Invalid fetch request signature");
  // A deleted post gets the same answer as one that never existed.
  ASSERT_TRUE(b.posts->delete_post(own));
  EXPECT_EQ(fetch(own).error().display(), "Not found: Post " + own + " not found");

  // Without the grant, and then as a blocked contact.
  db::test::exec_sql(*b.party.db, "DELETE FROM permissions_current");
  EXPECT_EQ(b.sync->handle_manifest_request(request).error().display(),
            "Permission denied: Requester doesn't have WallRead permission");
  // The grant is already gone at this point, yet the error speaks of contacts, so the contact
  // check comes before the permission check. A blocked contact is answered like an unknown one.
  db::test::exec_sql(*b.party.db, "UPDATE contacts SET is_blocked = 1");
  EXPECT_EQ(b.sync->handle_manifest_request(request).error().display(), "Not found: Requester not in contacts");
  db::test::exec_sql(*b.party.db, "DELETE FROM contacts");
  // The post does not exist either, but the requester is checked first, so the answer says nothing
  // about the post.
  EXPECT_EQ(fetch("nope").error().display(), "Not found: Requester not in contacts");
}

TEST_F(ContentSync, a_fetch_is_served_within_three_hundred_seconds_of_its_time) {
  const auto id = post(b, "x");
  auto keys = a.party.identity->get_keys().value();
  auto answer = [&](std::int64_t timestamp) {
    // Built and signed by hand, because create_fetch_request() takes no timestamp and the test has
    // to choose one.
    content_request::FetchPost f{id, false, a.party.peer_id, timestamp, {}};
    // The text to sign starts with the requester and then the post id, while the struct begins
    // with the post id. Mixing up the two orders would break every signature here.
    const auto text = fetch_request_text(f.requester_peer_id, f.post_id, f.include_media, f.timestamp);
    f.signature = sign_bytes(keys.signing_key(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    auto r = b.sync->handle_fetch_request(f);
    // An empty string stands for a served request, so the cases can compare one value for both
    // outcomes.
    return r ? std::string() : r.error().display();
  };
  // Offsets from the current second; a case is taken again if the second
  // turned while it ran.
  struct Case {
    // Seconds added to the current time. The window includes its edges on both sides: 300 is
    // served, 301 refused.
    std::int64_t offset;
    std::string error;
  } cases[] = {
      {-300, ""},
      {300, ""},
      {-301, "Cryptography error: Request timestamp too old or in future: 301 seconds difference"},
      {301, "Cryptography error: Request timestamp too old or in future: 301 seconds difference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    for (;;) {
      const std::int64_t now = db::unix_now();
      const auto got = answer(now + c.offset);
      // If the clock moved on by one second, an offset of -300 may have been judged as 301 and
      // refused. The result is dropped and the case runs again with a fresh time.
      if (db::unix_now() != now) continue;
      EXPECT_EQ(got, c.error);
      break;
    }
  }
  // The distance between now and INT64_MIN does not fit in a signed 64-bit number, so a plain
  // subtraction would overflow. Only the start of the text is compared, as the difference shown is
  // not fixed.
  for (std::int64_t extreme : {INT64_MIN, INT64_MAX}) {
    EXPECT_NE(answer(extreme).find("Request timestamp too old or in future"), std::string::npos);
  }
}

TEST_F(ContentSync, a_requester_refuses_bad_manifests_and_leaves_its_cursor) {
  const std::string me = b.party.peer_id;
  // An empty author stands for B, so the usual case needs no third argument.
  auto summary = [&](std::string id, std::uint64_t clock, std::string author = "") {
    return PostSummaryProto{std::move(id), author.empty() ? me : author, clock, "text", false, {}, 1};
  };
  std::vector<PostSummaryProto> too_many;
  // The clocks run from 1 to 1001 and the manifest is signed, so its size is the only thing wrong
  // with it.
  for (int i = 0; i < 1001; ++i) too_many.push_back(summary("p" + std::to_string(i), i + 1));
  auto forged = signed_manifest_of_b({summary("p", 1)}, {{me, 1}});
  // Changed after signing: the manifest's signature covers the clock of each listed post.
  forged.posts[0].lamport_clock = 2;
  // The oversized and out-of-range manifests carry valid signatures from B. The stranger's is a
  // copy of the forged one, and its error shows that the responder is looked up before the
  // signature is checked. 1ull << 63 is one more than the largest signed 64-bit value.
  struct Case {
    const char* name;
    content_response::Manifest manifest;
    std::string error;
  } cases[] = {
      {"forged", forged, "Cryptography error: Invalid manifest response signature"},
      {"too large", signed_manifest_of_b(too_many, {{me, 1001}}), "Invalid data: Manifest too large"},
      {"clock beyond the store", signed_manifest_of_b({summary("p", 1ull << 63)}, {{me, 1ull << 63}}),
       "Invalid data: Lamport clock out of range"},
      {"cursor beyond the store", signed_manifest_of_b({}, {{me, 1ull << 63}}),
       "Invalid data: Lamport clock out of range"},
      {"stranger", [&] { auto m = forged; m.responder_peer_id = "stranger"; return m; }(),
       "Not found: Responder not in contacts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a.sync->handle_manifest_response(c.manifest);
    EXPECT_EQ(r ? "" : r.error().display(), c.error);
    // The cursor map must be empty, not just zero: a refused manifest may not even record that a
    // sync took place.
    EXPECT_EQ(a.sync->load_sync_cursor(me).value(), CursorMap{});
  }
}

TEST_F(ContentSync, a_checked_manifest_never_moves_the_cursor_past_a_wanted_post) {
  const std::string me = b.party.peer_id;
  // A holds this post at clock 4, so a listing with the same clock gives no reason to fetch it.
  ASSERT_TRUE(a.sync->store_remote_post(signed_by_b("held", 4)));
  auto summary = [&](std::string id, std::uint64_t clock, std::string author = "") {
    return PostSummaryProto{std::move(id), author.empty() ? me : author, clock, "text", false, {}, 1};
  };
  auto check = a.sync
                   ->handle_manifest_response(signed_manifest_of_b(
                       {summary("held", 4), summary("x", 6), summary("y", 5), summary("x", 7), summary("z", 9, "other")},
                       {{me, 50}, {"other", 9}}))
                   .value();
  // Post x is listed at 6 and again at 7. It is wanted once, keeping its first place but taking
  // the higher clock, so it still precedes y. Post z is skipped because B may only list its own
  // posts.
  EXPECT_EQ(check.wanted, (std::vector<WantedPost>{{"x", 7}, {"y", 5}})) << "held, duplicate and foreign skipped";
  // The manifest claims a next cursor of 50, but the highest post listed for B itself has clock 7.
  // Believing 50 would skip posts that B writes later at 8 to 50. The 9 of the foreign post does
  // not count either.
  EXPECT_EQ(check.settled_clock, 7u) << "never past the highest listed post";
  // The lowest wanted clock is 5, so the cursor may rise to 4 and no further. If fetching y fails,
  // the next manifest lists it again. The entry for the other author is dropped, as B cannot speak
  // for it.
  EXPECT_EQ(a.sync->load_sync_cursor(me).value(), (CursorMap{{me, 4}})) << "only the responder's entry, below y";

  // Nothing wanted: the cursor takes the settled clock at once.
  auto idle = a.sync->handle_manifest_response(signed_manifest_of_b({summary("held", 4)}, {{me, 4}})).value();
  EXPECT_TRUE(idle.wanted.empty());
  EXPECT_EQ(a.sync->load_sync_cursor(me).value(), (CursorMap{{me, 4}}));
  // An empty answer records the sync under A's own id.
  auto empty = a.sync->handle_manifest_response(signed_manifest_of_b({}, {}));
  ASSERT_TRUE(empty);
  // The entry under A's id is 0 and only marks that the sync happened. B's entry keeps the 4 it
  // had.
  EXPECT_EQ(a.sync->load_sync_cursor(me).value(), (CursorMap{{a.party.peer_id, 0}, {me, 4}}));
}

TEST_F(ContentSync, received_posts_are_stored_only_when_they_hold) {
  const auto v2 = signed_by_b("p", 2, "second");
  ASSERT_EQ(a.sync->store_remote_post(signed_by_b("p", 1, "first")).value(), RemotePostOutcome::Inserted);
  EXPECT_EQ(a.sync->store_remote_post(v2).value(), RemotePostOutcome::Updated);
  EXPECT_EQ(a.sync->store_remote_post(v2).value(), RemotePostOutcome::Unchanged);
  // An older version arriving late is no error but changes nothing, so copies may come in any
  // order without undoing an edit.
  EXPECT_EQ(a.sync->store_remote_post(signed_by_b("p", 1, "first")).value(), RemotePostOutcome::Unchanged);
  auto held = db::get_post(*a.party.db, "p").value();
  EXPECT_EQ(held->content_text, "second");
  EXPECT_EQ(held->signature, v2.signature) << "the row stays verifiable";
  // The time comes from the post, whose creation time is 100, and not from the moment it was
  // received.
  EXPECT_EQ(held->updated_at, 100);

  // The visibility is not one the store knows in this spelling, so the row falls back to contacts.
  // The signature was made over the text as sent and still verifies.
  EXPECT_EQ(a.sync->store_remote_post(signed_by_b("np", 1, std::nullopt, "Public")).value(),
            RemotePostOutcome::Inserted);
  EXPECT_EQ(db::get_post(*a.party.db, "np").value()->visibility, db::PostVisibility::Contacts);
  // A post without text stays without one. Turning it into an empty string would change what its
  // signature is checked against.
  EXPECT_EQ(db::get_post(*a.party.db, "np").value()->content_text, std::nullopt);

  // Already held from another author at clock 5. B's post with the same id has clock 9, but a
  // higher clock must not let one author replace another's post.
  test::add_remote_post(*a.party.db, "taken", "someone-else", 5);
  auto tampered = signed_by_b("t", 3, "real");
  tampered.content_text = "altered";
  auto stranger = signed_by_b("s", 1);
  // Renamed after signing, yet the expected error is about contacts: without a contact there is no
  // key to check the signature with.
  stranger.author_peer_id = "stranger";
  struct Case {
    const char* name;
    RemotePost post;
    std::string error;
  } cases[] = {
      {"altered text", tampered, "Cryptography error: Invalid post signature"},
      {"signed with media hashes", [&] {
         // The signature is genuine but covers one media hash. A received post is checked with an
         // empty hash list, so the two do not match.
         auto p = signed_by_b("m", 1);
         p.signature = b.party.identity->sign_with_identity(PostSignable{"m", p.author_peer_id, "text", "t", {"h"},
                                                                          "contacts", 1, 100}).value();
         return p;
       }(), "Cryptography error: Invalid post signature"},
      {"short signature", [&] { auto p = signed_by_b("q", 1); p.signature.resize(10); return p; }(),
       "Cryptography error: Invalid signature format: signature error"},
      {"id of another author", signed_by_b("taken", 9), "Permission denied: Post id belongs to another author"},
      {"clock beyond the store", signed_by_b("big", 1ull << 63), "Invalid data: Lamport clock out of range"},
      {"stranger", stranger, "Not found: Author not in contacts"},
  };
  const auto before = db::test::query_int(*a.party.db, "SELECT COUNT(*) FROM posts");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a.sync->store_remote_post(c.post);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // Every failure here lies in the post itself and would repeat on each try. The predicate lets
    // a caller tell this from a failure of its own store.
    EXPECT_TRUE(is_refusal_of_post(r.error()));
  }
  // The count is compared after all cases, so a row that one of them had left behind would show.
  EXPECT_EQ(db::test::query_int(*a.party.db, "SELECT COUNT(*) FROM posts"), before);
  EXPECT_EQ(db::get_post(*a.party.db, "taken").value()->author_peer_id, "someone-else");

  // Blocking also ends the acceptance of new posts, with the same error as for an unknown author.
  db::test::exec_sql(*a.party.db, "UPDATE contacts SET is_blocked = 1");
  EXPECT_EQ(a.sync->store_remote_post(signed_by_b("late", 1)).error().display(), "Not found: Author not in contacts");
}

TEST_F(ContentSync, a_batch_of_posts_keeps_each_posts_own_result) {
  ASSERT_TRUE(a.sync->store_remote_post(signed_by_b("p", 1, "first")));
  test::add_remote_post(*a.party.db, "taken", "someone-else", 5);
  auto tampered = signed_by_b("t", 3, "real");
  tampered.content_text = "altered";
  // Mixes an update, its repeat, a new post, an altered one, a foreign id and an outdated version.
  // Results are matched to posts by position, so a refused post still takes its place in the list.
  const std::vector<RemotePost> batch{signed_by_b("p", 2, "second"), signed_by_b("p", 2, "second"),
                                      signed_by_b("n", 4),          tampered,
                                      signed_by_b("taken", 9),      signed_by_b("p", 1, "first")};
  const auto results = a.sync->store_remote_posts(batch);
  ASSERT_EQ(results.size(), batch.size());
  EXPECT_EQ(results[0].value(), RemotePostOutcome::Updated);
  EXPECT_EQ(results[1].value(), RemotePostOutcome::Unchanged) << "a repeat in one batch sees the first";
  EXPECT_EQ(results[2].value(), RemotePostOutcome::Inserted);
  EXPECT_EQ(results[3].error().display(), "Cryptography error: Invalid post signature");
  EXPECT_EQ(results[4].error().display(), "Permission denied: Post id belongs to another author");
  // The older version comes last in the batch and must not undo the update made by the first
  // entry.
  EXPECT_EQ(results[5].value(), RemotePostOutcome::Unchanged);
  EXPECT_EQ(db::get_post(*a.party.db, "p").value()->content_text, "second");
  EXPECT_TRUE(db::get_post(*a.party.db, "n").value());
  EXPECT_FALSE(db::get_post(*a.party.db, "t").value());
  EXPECT_EQ(db::get_post(*a.party.db, "taken").value()->author_peer_id, "someone-else");
  EXPECT_TRUE(a.sync->store_remote_posts({}).empty());

  // A post the store refuses fails alone; the others of its batch are kept.
  db::test::exec_sql(*a.party.db,
                     "CREATE TRIGGER refuse_bad BEFORE INSERT ON posts WHEN NEW.post_id = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused post stands between two good ones, to show that those before it are not rolled
  // back and those after it are still tried.
  const auto mixed = a.sync->store_remote_posts(
      std::vector<RemotePost>{signed_by_b("g1", 5), signed_by_b("bad", 6), signed_by_b("g2", 7)});
  EXPECT_EQ(mixed[0].value(), RemotePostOutcome::Inserted);
  ASSERT_FALSE(mixed[1]);
  // The post itself is valid and the store failed, so it must not be counted as settled. Treating
  // it as a refusal would let a cursor pass a post that was never kept.
  EXPECT_FALSE(is_refusal_of_post(mixed[1].error()));
  EXPECT_EQ(mixed[2].value(), RemotePostOutcome::Inserted);
  EXPECT_TRUE(db::get_post(*a.party.db, "g1").value());
  EXPECT_FALSE(db::get_post(*a.party.db, "bad").value());
  EXPECT_TRUE(db::get_post(*a.party.db, "g2").value());
}

TEST_F(ContentSync, fetch_requests_built_together_are_each_served) {
  const std::string first = post(b, "one"), second = post(b, "two");
  const std::vector<WantedPost> wanted{{first, 1}, {second, 2}};
  auto requests = a.sync->create_fetch_requests(wanted, false).value();
  ASSERT_EQ(requests.size(), 2u);
  // The requests come in the order of the wanted posts, and each carries a signature of its own
  // that B accepts separately.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].post_id, wanted[i].post_id);
    EXPECT_EQ(b.sync->handle_fetch_request(requests[i]).value().post_id, wanted[i].post_id);
  }
  a.party.identity->lock();
  // Without keys the whole call fails, so a caller never gets a list with some requests missing.
  EXPECT_EQ(a.sync->create_fetch_requests(wanted, false).error().kind(), ErrorKind::IdentityLocked);
}

TEST_F(ContentSync, signing_needs_an_unlocked_identity) {
  a.party.identity->lock();
  EXPECT_EQ(a.sync->create_manifest_request({}, 1).error().display(), "Identity error: Identity is locked");
  EXPECT_EQ(a.sync->create_fetch_request("p", true).error().kind(), ErrorKind::IdentityLocked);
  EXPECT_TRUE(a.sync->load_sync_cursor(b.party.peer_id)) << "cursors need no keys";
}

}  // namespace
}  // namespace ostrel::services

namespace ostrel::services {
namespace {

// A summary of B's post naming media hashes.
PostSummaryProto listing(const std::string& id, std::uint64_t clock, std::vector<std::string> hashes,
                         const std::string& author) {
  // Values in a braced list are evaluated from left to right, so the flag is read from hashes
  // before the next value moves them away. Swapping the two would read a moved-from vector.
  return PostSummaryProto{id, author, clock, "image", !hashes.empty(), std::move(hashes), 100};
}

// Keeps the order in which the store lists the rows, since the tests compare the order as well as
// the hashes.
std::vector<std::string> media_of(Side& s, const std::string& post_id) {
  std::vector<std::string> out;
  for (const auto& m : db::list_post_media(*s.party.db, post_id).value()) out.push_back(m.media_hash);
  return out;
}

TEST_F(ContentSync, media_an_author_lists_become_rows_of_the_stored_post_once) {
  const std::string h1(64, 'a'), h2(64, 'b');
  // Wanted: the hashes of the stored form come with the wanted post, at most 16, each once.
  std::vector<std::string> many{h1, std::string(64, 'A'), "not a hash", h1};
  // Gives the numbers 1 to 20 as 64 lower-case hex digits with leading zeros. Together with h1
  // that makes 21 usable hashes, of which 16 are kept: h1 and the numbers 1 to 15.
  for (int i = 0; i < 20; ++i) many.push_back(fmt::format("{:064x}", i + 1));
  auto check = a.sync->handle_manifest_response(
      signed_manifest_of_b({listing("p1", 1, many, b.party.peer_id)}, {{b.party.peer_id, 1}}));
  ASSERT_TRUE(check);
  ASSERT_EQ(check->wanted.size(), 1u);
  const auto& listed = check->wanted[0].media_hashes;
  ASSERT_EQ(listed.size(), kMaxListedMediaPerPost);
  EXPECT_EQ(listed[0], h1);
  // The number 1 comes directly after h1, so the entries that were dropped leave no gap and do not
  // use up the limit.
  EXPECT_EQ(listed[1], fmt::format("{:064x}", 1));

  // Stored with the listed media: rows in listed order; a second store adds nothing.
  ASSERT_TRUE(a.sync->store_remote_post(signed_by_b("p1", 1), std::vector<std::string>{h1, h2}));
  EXPECT_EQ(media_of(a, "p1"), (std::vector<std::string>{h1, h2}));
  auto rows = db::list_post_media(*a.party.db, "p1").value();
  EXPECT_EQ(rows[0].media_type, "") << "known once the file is here";
  // The position in the given list, counted from 0, so h2 as the second hash has 1.
  EXPECT_EQ(rows[1].sort_order, 1);
  // The post is unchanged and names fewer hashes this time. Rows are only added, so h1 is not
  // removed.
  ASSERT_TRUE(a.sync->store_remote_post(signed_by_b("p1", 1), std::vector<std::string>{h2}));
  EXPECT_EQ(media_of(a, "p1"), (std::vector<std::string>{h1, h2}));

  // A post held without rows gains them from a later listing by its author, not by anyone else's.
  ASSERT_TRUE(a.sync->store_remote_post(signed_by_b("p2", 2)));
  EXPECT_TRUE(media_of(a, "p2").empty());
  auto again = a.sync->handle_manifest_response(
      signed_manifest_of_b({listing("p2", 2, {h2}, b.party.peer_id)}, {{b.party.peer_id, 2}}));
  ASSERT_TRUE(again);
  // The post is held at the listed clock, so nothing is fetched, yet its media row appears. The
  // manifest alone is enough to add it.
  EXPECT_TRUE(again->wanted.empty());
  EXPECT_EQ(media_of(a, "p2"), (std::vector<std::string>{h2}));
}

TEST_F(ContentSync, deletions_travel_signed_and_only_a_verified_one_of_a_held_post_changes_anything) {
  const auto kept = post(b, "kept");
  const auto gone = post(b, "gone");
  const auto other = post(b, "other");
  // A must hold all three posts before B deletes one, as a deletion only marks posts that are
  // held.
  fetch_all(sync_once().value());
  ASSERT_TRUE(b.posts->delete_post(gone));

  // B lists its own deletions above the asked clock, signed as stored.
  auto request = a.sync->create_deletions_request(a.sync->load_deletions_cursor(b.party.peer_id).value()).value();
  // With no deletions cursor stored yet, A asks from 0 and so gets the complete list.
  EXPECT_EQ(request.since_clock, 0u);
  auto answer = b.sync->handle_deletions_request(request).value();
  ASSERT_EQ(answer.deletions.size(), 1u);
  EXPECT_FALSE(answer.has_more);
  EXPECT_EQ(answer.deletions[0].post_id, gone);

  // Forged, foreign, unknown and stale records change no post (the unknown
  // one is only remembered).
  auto forged = answer.deletions[0];
  // The signature belongs to the deletion of another post. Accepting it here would let one
  // deletion be turned against any post of B.
  forged.post_id = other;
  auto foreign = answer.deletions[0];
  // The record names A as the author although B sends it. B may only delete posts of its own.
  foreign.author_peer_id = a.party.peer_id;
  auto unknown = DeletionRecord{"never-held", b.party.peer_id, 1, 1, {}};
  // The signature is genuine; only the post is missing on A. This is the one record of the four
  // that leaves a trace.
  unknown.signature = b.party.identity->sign_with_identity(signable_of(unknown)).value();
  // Signed correctly, but its clock of 0 is below the clock 1 of the post A holds, so the deletion
  // is older than that version and does not apply.
  auto stale = DeletionRecord{kept, b.party.peer_id, 0, 1, {}};
  stale.signature = b.party.identity->sign_with_identity(signable_of(stale)).value();
  content_response::Deletions bad{b.party.peer_id, {forged, foreign, unknown, stale}, false};
  // The page as a whole succeeds even though no record in it deletes anything. Each record is
  // judged on its own, so one bad entry cannot hold up the rest.
  auto refused = a.sync->handle_deletions_response(bad).value();
  EXPECT_TRUE(refused.deleted_post_ids.empty());
  for (const auto& id : {kept, gone, other}) EXPECT_FALSE(db::get_post(*a.party.db, id).value()->deleted_at) << id;
  // No deletion event is kept from the bad page, so A has nothing from it to list among B's
  // deletions.
  EXPECT_TRUE(db::list_deletion_events_after(*a.party.db, b.party.peer_id, 0, 10).value().empty());
  EXPECT_EQ(db::test::query_int(*a.party.db, "SELECT COUNT(*) FROM remembered_deletions"), 1);
  EXPECT_TRUE(db::is_remembered_deletion(*a.party.db, "never-held", b.party.peer_id, 1).value());

  // The real one marks the post deleted, stores the record and raises the cursor.
  auto applied = a.sync->handle_deletions_response(answer).value();
  EXPECT_EQ(applied.deleted_post_ids, std::vector<std::string>{gone});
  EXPECT_TRUE(db::get_post(*a.party.db, gone).value()->deleted_at);
  EXPECT_EQ(db::list_deletion_events_after(*a.party.db, b.party.peer_id, 0, 10).value().size(), 1u);
  EXPECT_EQ(a.sync->load_deletions_cursor(b.party.peer_id).value(), answer.deletions[0].lamport_clock);
  EXPECT_TRUE(a.sync->handle_deletions_response(answer).value().deleted_post_ids.empty()) << "applied once";
  // The clock in a request is exclusive: asking from the clock of the last known deletion does not
  // return that deletion again.
  EXPECT_TRUE(b.sync->handle_deletions_request(a.sync->create_deletions_request(answer.deletions[0].lamport_clock).value())
                  .value()
                  .deletions.empty());

  // A stranger's answer and an oversized page change nothing.
  content_response::Deletions stranger{"12D3KooWStranger", answer.deletions, false};
  EXPECT_FALSE(a.sync->handle_deletions_response(stranger));
  // The records are blank and unsigned, but the error is about their number, so the size is
  // checked before any record is verified.
  content_response::Deletions huge{b.party.peer_id, std::vector<DeletionRecord>(kMaxDeletionsPerPage + 1), false};
  EXPECT_EQ(a.sync->handle_deletions_response(huge).error().display(), "Invalid data: Too many deletions");
  // A requester without the grant is refused.
  auto asked_by_b = b.sync->create_deletions_request(0).value();
  EXPECT_FALSE(a.sync->handle_deletions_request(asked_by_b));
}

TEST_F(ContentSync, a_verified_deletion_of_a_post_not_held_refuses_its_later_copies) {
  // B deleted "w" at clock 5 and "x" at 6; "forged" carries a signature of another record.
  const auto deletion = [&](const std::string& id, std::uint64_t clock) {
    DeletionRecord d{id, b.party.peer_id, clock, 1, {}};
    d.signature = b.party.identity->sign_with_identity(signable_of(d)).value();
    return d;
  };
  // Keeps the signature made for "w" under a different id, so it must neither be remembered nor
  // keep a post with that id out.
  auto forged = deletion("w", 5);
  forged.post_id = "forged";
  const content_response::Deletions page{b.party.peer_id, {deletion("w", 5), deletion("x", 6), forged}, false};
  const auto checked = a.sync->handle_deletions_response(page).value();
  EXPECT_TRUE(checked.deleted_post_ids.empty());
  // The highest clock among the verified records, here 6 from "x". If posts not held were left
  // out, A would ask for the same deletions at every sync.
  EXPECT_EQ(checked.highest, 6u) << "the cursor moves past them";
  EXPECT_EQ(a.sync->load_deletions_cursor(b.party.peer_id).value(), 6u);

  // Copies from a contact's fetch and from a relay's wall page alike.
  const std::string deleted = "Not found: Post was deleted by its author";
  auto one = a.sync->store_remote_post(signed_by_b("w", 1));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().display(), deleted);
  EXPECT_TRUE(is_refusal_of_post(one.error())) << "settles it, so cursors move past it";
  // A copy is refused up to and including the clock of the deletion: "x" arrives at 6 and was
  // deleted at 6, so it stays out. "w" was deleted at 5 and arrives at 7, so it is a later version
  // and goes in.
  const auto batch = a.sync->store_remote_posts(
      std::vector<RemotePost>{signed_by_b("x", 6), signed_by_b("forged", 1), signed_by_b("w", 7)});
  EXPECT_EQ(batch[0].error().display(), deleted);
  EXPECT_EQ(batch[1].value(), RemotePostOutcome::Inserted) << "an unverified deletion is not remembered";
  EXPECT_EQ(batch[2].value(), RemotePostOutcome::Inserted) << "a version newer than the deletion";
  EXPECT_FALSE(db::get_post(*a.party.db, "x").value());

  // Another author's post of the same id is not touched by B's deletion.
  auto c = make_side("C");
  // A needs C as a contact to find the key that verifies C's post. C does not have to know A,
  // since nothing is asked of it.
  test::add_contact(a.party, c.party);
  // Uses the id that B deleted at clock 6, with a lower clock of 1. By the id alone it would be
  // refused, so storing it proves that deletions are remembered for the author and id together.
  RemotePost theirs{"x", c.party.peer_id, "text", "contacts", {}, "c's", 1, 100};
  theirs.signature = c.party.identity
                         ->sign_with_identity(PostSignable{theirs.post_id, theirs.author_peer_id, "text", "c's", {},
                                                           "contacts", 1, 100})
                         .value();
  EXPECT_EQ(a.sync->store_remote_post(theirs).value(), RemotePostOutcome::Inserted);
}

}  // namespace
}  // namespace ostrel::services
