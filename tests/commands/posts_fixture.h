// A dispatcher with the post, like, comment and feed commands over a fresh
// profile (in-memory database, identity service, posts and feed services,
// an empty network state and the wall relay queue).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/commands/comments/comments_commands.h"
#include "src/commands/feed/feed_commands.h"
#include "src/commands/likes/likes_commands.h"
#include "src/commands/network/network_state.h"
#include "src/commands/posts/posts_commands.h"
#include "src/commands/posts/wall_relay_queue.h"
#include "src/ipc/dispatcher.h"
#include "src/services/feed_service.h"
#include "src/services/posts_service.h"
#include "tests/services/posts_test_util.h"

namespace ostrel::commands::test {

using ipc::Json;

// Runs commands against real services and hands the test their JSON answers. call() passes a name
// and arguments to the dispatcher, then runs ioc_ until no work is left; ok(), fail() and
// error_of() build on it and add the expected outcome. Tests and services share db_ and identity_,
// so a test can write rows or lock the identity behind the commands' back. The relay queue is
// added last, in SetUp(), unless a derived class has already chosen an executor for it.
class PostsFixture : public ::testing::Test {
 protected:
  PostsFixture()
      : app_(state_, events_),
        dispatcher_(table_, app_, ioc_.get_executor()),
        db_(db::test::open_memory_db()),
        identity_(std::make_shared<services::IdentityService>(db_)),
        network_(std::make_shared<NetworkState>(ioc_.get_executor())) {
    register_posts_commands(table_);
    register_likes_commands(table_);
    register_feed_commands(table_);
    register_comments_commands(table_);
    state_.manage(db_, {"db"});
    state_.manage(identity_, {"identityService"});
    state_.manage(std::make_shared<services::PostsService>(db_, identity_), {"postsService"});
    state_.manage(std::make_shared<services::FeedService>(db_), {"feedService"});
    state_.manage(network_, {"networkState"});
  }

  // Registers the relay queue on `ex` (the test's own runtime by default).
  void use_queue(boost::asio::any_io_executor ex) {
    queue_ = std::make_shared<WallRelayQueue>(std::move(ex), network_, db_);
    state_.manage(queue_, {"wallRelayQueue"});
  }
  void SetUp() override {
    if (!queue_) use_queue(ioc_.get_executor());
  }

  void create_identity(std::string name = "Alice") {
    // ASSERT_TRUE leaves only this function, and it needs a void one, so the peer id is handed
    // over through me_. After a failure me_ stays empty and the test goes on.
    auto info = identity_->create_identity(services::test::identity_request(std::move(name)));
    ASSERT_TRUE(info) << info.error().debug();
    me_ = info->peer_id;
  }

  ipc::Reply call(std::string_view name, const Json& args = Json::object()) {
    // Stays empty until the resolver runs, which tells a command that never answered from one that
    // answered with a default reply.
    std::optional<ipc::Reply> out;
    ipc::Resolver resolve = [&](ipc::Reply r) { out = std::move(r); };
    EXPECT_TRUE(dispatcher_.invoke(name, ipc::RequestBody(args), resolve)) << name;
    // Once run() has returned for lack of work the context counts as stopped, and without
    // restart() the next run() would return at once.
    ioc_.restart();
    ioc_.run();
    EXPECT_TRUE(out.has_value()) << name;
    return out.value_or(ipc::Reply{});
  }
  Json ok(std::string_view name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << ": " << r.value.dump();
    return r.value;
  }
  // The rejection of a command that must fail.
  Json fail(std::string_view name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args.dump() << ": " << r.value.dump();
    return r.value;
  }
  // "CODE: details" of a failure answered with an error object.
  std::string error_of(std::string_view name, const Json& args = Json::object()) {
    auto v = fail(name, args);
    // Refused arguments arrive as a plain string and come back here as quoted JSON. An error
    // object with code NOT_FOUND and details "Not found: Post not found" gives "NOT_FOUND: Not
    // found: Post not found".
    if (!v.is_object()) return v.dump();
    return v.value("code", "") + ": " + v.value("details", "");
  }
  // Posts are for contacts unless the test asks for "public", which the relay tests have to do.
  std::string create_post(const std::string& text, const std::string& visibility = "contacts") {
    return ok("create_post", {{"contentType", "text"}, {"contentText", text}, {"visibility", visibility}})["postId"];
  }

  // Members are built in this order, so what app_, dispatcher_ and identity_ are constructed from
  // has to stand above them.
  boost::asio::io_context ioc_;
  ipc::AppState state_;
  ipc::EventHub events_;
  ipc::AppHandle app_;
  ipc::CommandTable table_;
  ipc::Dispatcher dispatcher_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<services::IdentityService> identity_;
  std::shared_ptr<NetworkState> network_;
  std::shared_ptr<WallRelayQueue> queue_;
  std::string me_;
};

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

}  // namespace ostrel::commands::test
