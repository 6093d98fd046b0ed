// The post commands: argument checks, the Post and PostMedia records, the
// visibility rule, and the ordered relay steps behind create and delete.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "src/db/repositories/post_deletions_repo.h"
#include "tests/commands/posts_fixture.h"

namespace ostrel::commands::test {
namespace {

using services::test::add_remote_post;
using services::test::count_rows;

// Sends JSON commands through the fixture's dispatcher and compares the answers, the table rows
// and the traffic to a relay with fixed expectations. PostsCommandsTest leaves the relay queue on
// the fixture's own io_context, which moves only while call() runs it. WallRelayTest puts the
// queue on a second io_context with its own thread, where FakeNetwork answers the queue's requests
// and records them. Relay steps may still be running after a command has answered, so those tests
// wait for pending() to reach zero, or for a number of recorded lines, before they read results.
class PostsCommandsTest : public PostsFixture {};

TEST_F(PostsCommandsTest, records_carry_every_key_in_order_with_nulls) {
  create_identity();
  auto created = ok("create_post", {{"contentType", "text"}});
  // The comparison covers order as well as names, so a moved, renamed or added key fails too.
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"postId", "createdAt"}));
  auto post = ok("get_post", {{"postId", created["postId"]}});
  EXPECT_EQ(keys_of(post), (std::vector<std::string>{"postId", "authorPeerId", "contentType", "contentText",
                                                      "visibility", "lamportClock", "createdAt", "updatedAt",
                                                      "deletedAt", "isLocal"}));
  EXPECT_TRUE(post["contentText"].is_null());
  EXPECT_TRUE(post["deletedAt"].is_null());
  EXPECT_EQ(post["visibility"], "contacts");
  EXPECT_EQ(post["isLocal"], true);
  EXPECT_EQ(post["createdAt"], created["createdAt"]);

  // Sends an explicit null width, an unknown key and no sortOrder. The command has to accept
  // these: the null reads back as null, the unknown key is dropped and sortOrder becomes 0.
  ok("add_post_media", {{"params",
                         {{"postId", created["postId"]},
                          {"mediaHash", std::string(64, 'f')},
                          {"mediaType", "image"},
                          {"mimeType", "image/png"},
                          {"fileName", "media-0"},
                          {"fileSize", 12},
                          {"width", nullptr},
                          {"extra", "ignored"}}}});
  auto media = ok("get_post_media", {{"postId", created["postId"]}});
  ASSERT_EQ(media.size(), 1u);
  // height and durationSeconds were not sent, yet their keys must be present in the record.
  EXPECT_EQ(keys_of(media[0]), (std::vector<std::string>{"id", "postId", "mediaHash", "mediaType", "mimeType",
                                                          "fileName", "fileSize", "width", "height",
                                                          "durationSeconds", "sortOrder"}));
  EXPECT_TRUE(media[0]["width"].is_null());
  EXPECT_TRUE(media[0]["durationSeconds"].is_null());
  EXPECT_EQ(media[0]["sortOrder"], 0);

  // An unknown id is no error here: the single record answers null and the list answers an empty
  // array.
  EXPECT_TRUE(ok("get_post", {{"postId", "unknown"}}).is_null());
  EXPECT_EQ(ok("get_post_media", {{"postId", "unknown"}}), Json::array());
}

TEST_F(PostsCommandsTest, only_exactly_public_makes_a_public_post) {
  create_identity();
  // Anything but the exact lower-case word falls back to contacts without an error, so a misspelt
  // value narrows the audience and never widens it.
  const Json cases[] = {Json("public"), Json("Public"), Json("PUBLIC"), Json("contacts"), Json(nullptr), Json("x")};
  for (const auto& v : cases) {
    Json args = {{"contentType", "text"}, {"visibility", v}};
    auto id = ok("create_post", args)["postId"];
    EXPECT_EQ(ok("get_post", {{"postId", id}})["visibility"], v == "public" ? "public" : "contacts") << v.dump();
  }
  // Leaves the key out altogether, which is a different input from the null in the cases above.
  auto id = ok("create_post", {{"contentType", "text"}})["postId"];
  EXPECT_EQ(ok("get_post", {{"postId", id}})["visibility"], "contacts");
}

TEST_F(PostsCommandsTest, dispatcher_refuses_bad_arguments_and_nothing_runs) {
  create_identity();
  const auto id = create_post("x");
  // Builds valid media params and applies the changes to them. A null in the changes removes the
  // key instead of storing null, so {"fileName", nullptr} tests a missing field.
  auto media = [&](Json changes) {
    Json p = {{"postId", id},           {"mediaHash", std::string(64, 'a')}, {"mediaType", "image"},
              {"mimeType", "image/png"}, {"fileName", "f"},                  {"fileSize", 1}};
    for (auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        p.erase(k);
      } else {
        p[k] = v;
      }
    }
    return Json{{"params", p}};
  };
  // The reason is only the start of the expected message, so a case can stop before wording it
  // does not want to pin down.
  struct Case {
    const char* command;
    Json args;
    const char* reason;
  };
  // The width 2147483648 is one above the largest signed 32-bit integer, so it is refused as an
  // invalid value, while 1.5 and 7 are refused as invalid types.
  const Case cases[] = {
      {"get_my_posts", {{"limit", 1.5}}, "invalid args `limit` for command `get_my_posts`: invalid type: floating"},
      {"get_posts_by_author", {{"limit", 5}}, "invalid args `authorPeerId` for command `get_posts_by_author`: "},
      {"create_post", {{"contentText", "x"}}, "invalid args `contentType` for command `create_post`: "},
      {"create_post", {{"contentType", 5}}, "invalid args `contentType` for command `create_post`: invalid type"},
      {"update_post", {{"contentText", "x"}}, "invalid args `postId` for command `update_post`: "},
      {"add_post_media", media({{"fileSize", 1.5}}), "invalid args `params` for command `add_post_media`: invalid type: floating point `1.5`"},
      {"add_post_media", media({{"width", 2147483648LL}}), "invalid args `params` for command `add_post_media`: invalid value: integer `2147483648`"},
      {"add_post_media", media({{"fileName", nullptr}}), "invalid args `params` for command `add_post_media`: missing field `fileName`"},
      {"add_post_media", media({{"mediaHash", 7}}), "invalid args `params` for command `add_post_media`: invalid type: integer `7`"},
      {"add_post_media", {{"params", "x"}}, "invalid args `params` for command `add_post_media`: invalid type: string"},
  };
  for (const auto& c : cases) {
    auto v = fail(c.command, c.args);
    // Refused arguments are rejected with a plain string, not an error object. The assertion stops
    // the test here because get<std::string>() throws on any other JSON type.
    ASSERT_TRUE(v.is_string()) << c.command << " " << v.dump();
    EXPECT_EQ(v.get<std::string>().rfind(c.reason, 0), 0u) << v.get<std::string>();
  }
  // The one post is the one made at the top of the test; no refused call added a row.
  EXPECT_EQ(count_rows(*db_, "posts"), 1);
  EXPECT_EQ(count_rows(*db_, "post_media"), 0);
}

TEST_F(PostsCommandsTest, failures_reach_the_page_with_their_codes_and_texts) {
  // These two calls must come before create_identity(), since they check the answer for a profile
  // without an identity.
  EXPECT_EQ(error_of("create_post", {{"contentType", "text"}}), "IDENTITY_NOT_FOUND: Identity error: No identity");
  EXPECT_EQ(error_of("get_my_posts"), "IDENTITY_NOT_FOUND: Identity error: No identity");
  create_identity();
  // Stores a post by another author, so the calls below fail on ownership or permission and not
  // because the post is unknown.
  add_remote_post(*db_, "theirs", "peer-b", 10);
  EXPECT_EQ(error_of("update_post", {{"postId", "theirs"}}),
            "PERMISSION_DENIED: Permission denied: Cannot update another user's post");
  EXPECT_EQ(error_of("delete_post", {{"postId", "theirs"}}),
            "PERMISSION_DENIED: Permission denied: Cannot delete another user's post");
  EXPECT_EQ(error_of("delete_post", {{"postId", "nope"}}), "NOT_FOUND: Not found: Post not found");
  EXPECT_EQ(error_of("get_posts_by_author", {{"authorPeerId", "peer-b"}}),
            "PERMISSION_DENIED: Permission denied: No permission to view this user's wall");
  // The text is 256 * 1024 + 1 = 262,145 characters long.
  EXPECT_EQ(error_of("create_post", {{"contentType", "text"}, {"contentText", std::string(262'145, 'a')}}),
            "VALIDATION_ERROR: Validation error: Post text is too long");
  identity_->lock();
  // Uses fail() and not error_of(), because the recovery text is not part of the string error_of()
  // builds. A locked identity has a code of its own, distinct from a missing one.
  auto locked = fail("create_post", {{"contentType", "text"}});
  EXPECT_EQ(locked["code"], "IDENTITY_LOCKED");
  EXPECT_EQ(locked["recovery"], "Go to Settings and unlock your identity");
  // The single row is "theirs": none of the refused creates left a post behind, nor a step in the
  // relay queue.
  EXPECT_EQ(count_rows(*db_, "posts"), 1);
  EXPECT_EQ(queue_->pending(), 0u);
}

TEST_F(PostsCommandsTest, delete_twice_succeeds_and_update_without_text_clears_it) {
  create_identity();
  const auto id = create_post("hello");
  // Leaving contentText out means null, not "keep the old text", so the update erases "hello".
  EXPECT_TRUE(ok("update_post", {{"postId", id}}).is_null());
  EXPECT_TRUE(ok("get_post", {{"postId", id}})["contentText"].is_null());
  EXPECT_TRUE(ok("delete_post", {{"postId", id}}).is_null());
  // Repeating a delete on an own post succeeds, unlike deleting an id that never existed, which
  // answers NOT_FOUND.
  EXPECT_TRUE(ok("delete_post", {{"postId", id}}).is_null());
  // The row survives its deletion: get_post still returns it with deletedAt set, while
  // get_my_posts leaves it out.
  EXPECT_FALSE(ok("get_post", {{"postId", id}})["deletedAt"].is_null());
  EXPECT_EQ(ok("get_my_posts"), Json::array());
}

// ---- the relay steps ----

// A network service double: answers GetStats with one relay address and
// records every wall push and deletion, in the order they arrive.
class FakeNetwork {
 public:
  explicit FakeNetwork(boost::asio::io_context& ioc) : channel_(std::make_shared<p2p::CommandChannel>(ioc.get_executor())) {
    // The coroutine uses this object and nobody awaits it, so the FakeNetwork must stay alive for
    // as long as the io_context runs.
    boost::asio::co_spawn(ioc, serve(), boost::asio::detached);
  }
  p2p::NetworkHandle handle() const { return p2p::NetworkHandle(channel_); }
  void close() { channel_->close(); }

  // Waits until `n` relay requests have arrived.
  std::vector<std::string> wait_for(std::size_t n) {
    // Copies the lines while the mutex is held, since the network thread may be adding more. There
    // is no timeout: a count that is never reached blocks the test. With n = 0 it returns at once
    // with what has arrived so far.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  boost::asio::awaitable<void> serve() {
    // One id is drawn for the life of the double, so the lines it records end in the same relay id
    // and can be compared.
    const auto relay = netstack::PeerId::random().to_base58();
    for (;;) {
      auto item = co_await channel_->receive();
      if (!item) co_return;
      p2p::NetworkResponse reply = p2p::resp::Ok{};
      if (std::holds_alternative<p2p::cmd::GetStats>(item->command)) {
        p2p::NetworkStats stats;
        // The first address does not parse, so the caller has to skip it and take the relay id
        // from the second.
        stats.relay_addresses = {"not an address", "/ip4/127.0.0.1/tcp/4001/p2p/" + relay + "/p2p-circuit"};
        reply = p2p::resp::Stats{stats};
      } else if (auto* push = std::get_if<p2p::cmd::SubmitWallPost>(&item->command)) {
        record("push " + push->post_id + " " + push->visibility + " " + push->relay_peer_id.to_base58());
      } else if (auto* del = std::get_if<p2p::cmd::DeleteWallPostOnRelay>(&item->command)) {
        record("delete " + del->post_id + " " + del->relay_peer_id.to_base58());
      }
      // The line is recorded before the reply goes out, so a sender that has its answer can rely
      // on the request being in seen_. Some requests carry no reply channel.
      if (item->reply) item->reply->send(std::move(reply));
    }
  }
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(line));
    changed_.notify_all();
  }

  std::shared_ptr<p2p::CommandChannel> channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class WallRelayTest : public PostsFixture {
 protected:
  // Setting the queue here makes the fixture's SetUp() keep it instead of making one on ioc_. The
  // thread starts last, when the queue and the double are in place.
  WallRelayTest() : work_(net_ioc_.get_executor()), fake_(net_ioc_) {
    use_queue(net_ioc_.get_executor());
    thread_ = std::thread([this] { net_ioc_.run(); });
  }
  // The thread must be joined before the members go, because it runs net_ioc_ and destroying a
  // joinable std::thread ends the process.
  ~WallRelayTest() override {
    fake_.close();
    work_.reset();
    net_ioc_.stop();
    thread_.join();
    // The stored handle's channel belongs to net_ioc_, which goes before the
    // fixture's shared state does.
    network_->clear_if(fake_.handle());
  }

  // Declaration order matters: work_ and fake_ are built from net_ioc_. work_ keeps run() from
  // returning while the queue is idle.
  boost::asio::io_context net_ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  FakeNetwork fake_;
  std::thread thread_;
};

TEST_F(WallRelayTest, pushes_public_posts_only_and_a_deletion_never_overtakes_its_push) {
  create_identity();
  network_->store(fake_.handle());
  const auto hidden = create_post("contacts only", "contacts");
  ok("delete_post", {{"postId", hidden}});
  // Each round deletes its post right after creating it while the other thread handles the steps,
  // so many rounds give many different interleavings.
  constexpr int kRounds = 1000;
  std::vector<std::string> ids;
  for (int i = 0; i < kRounds; ++i) {
    ids.push_back(create_post("round " + std::to_string(i), "public"));
    ok("delete_post", {{"postId", ids.back()}});
  }
  while (queue_->pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto seen = fake_.wait_for(0);
  // The contacts post never reaches the relay, not even its id in a deletion.
  for (const auto& line : seen) EXPECT_EQ(line.find(hidden), std::string::npos) << line;
  // Each post goes, then its deletion; one deleted before its push ran goes not at all.
  std::size_t at = 0;
  int pushed = 0;
  // Walks the ids in creation order and takes two lines for each post that was pushed. With ids a,
  // b, c and lines "push a", "delete a", "push c", "delete c", at goes from 0 to 2, skips b and
  // ends at 4.
  for (const auto& id : ids) {
    if (at >= seen.size() || seen[at].rfind("push " + id + " public ", 0) != 0) continue;
    ASSERT_LT(at + 1, seen.size());
    EXPECT_EQ(seen[at + 1].rfind("delete " + id + " ", 0), 0u) << seen[at + 1];
    at += 2;
    ++pushed;
  }
  // A deletion ahead of its push matches no id at that position, so at stops there and stays short
  // of the size.
  EXPECT_EQ(at, seen.size()) << "a step out of order: " << (at < seen.size() ? seen[at] : "");
  // Without this the test would pass even if no post had ever been pushed.
  EXPECT_GT(pushed, 0);
  EXPECT_EQ(count_rows(*db_, "relay_sent_posts"), 0);
  // The relay is the first /p2p/ component of the first address that parses.
  if (seen.size() >= 2) {
    EXPECT_EQ(seen[0].substr(seen[0].rfind(' ') + 1), seen[1].substr(seen[1].rfind(' ') + 1));
  }
}

TEST_F(PostsCommandsTest, a_post_that_never_went_to_a_relay_queues_no_relay_deletion) {
  create_identity();
  // Without a network the push finds no relay; contacts posts never go.
  for (const char* visibility : {"public", "contacts"}) {
    const auto id = create_post("x", visibility);
    ok("delete_post", {{"postId", id}});
  }
  while (queue_->pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Two posts, each created and deleted, make four events, so the empty relay tables below are not
  // due to commands that did nothing.
  EXPECT_EQ(count_rows(*db_, "post_events"), 4);
  EXPECT_EQ(count_rows(*db_, "relay_deletions_pending"), 0);
  EXPECT_EQ(count_rows(*db_, "relay_sent_posts"), 0);
}

TEST_F(WallRelayTest, a_deletion_made_without_a_network_goes_when_the_network_starts) {
  create_identity();
  network_->store(fake_.handle());
  const auto id = create_post("x", "public");
  // The push has to arrive before the network is taken away; a post that never went to a relay
  // would owe no deletion.
  fake_.wait_for(1);
  network_->clear_if(fake_.handle());
  ok("delete_post", {{"postId", id}});
  while (queue_->pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const db::RelayDeletionPage all{.after = 0, .up_to = -1, .sent_before = 0, .limit = 100};
  ASSERT_EQ(db::list_due_relay_deletions(*db_, all).value().size(), 1u);
  // The handle is stored before resume(), so the step that resume() starts finds a network to send
  // through.
  network_->store(fake_.handle());
  queue_->resume();
  auto seen = fake_.wait_for(2);
  EXPECT_EQ(seen[1].rfind("delete " + id + " ", 0), 0u) << seen[1];
  // Pending until a relay settles it, and not sent again within its time.
  while (queue_->pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sending does not remove the row, even though the double answers Ok; the deletion is still
  // pending but no longer due.
  EXPECT_EQ(count_rows(*db_, "relay_deletions_pending"), 1);
  EXPECT_TRUE(db::list_due_relay_deletions(*db_, all).value().empty());
  // A refusal by the relay makes it due for the next step.
  ASSERT_TRUE(db::release_relay_deletion(*db_, id));
  create_post("next", "public");
  // The four lines are the push, its deletion, the deletion sent again and the new push. The step
  // for the new post sends the due deletion first.
  seen = fake_.wait_for(4);
  EXPECT_EQ(seen[2].rfind("delete " + id + " ", 0), 0u) << seen[2];
  EXPECT_EQ(seen[3].rfind("push ", 0), 0u) << seen[3];
}

}  // namespace
}  // namespace ostrel::commands::test
