// The content sync commands against a network service double: what each
// command hands the service, its defaults, and its refusals in order (a
// stopped network before a bad peer id; bad arguments before anything).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/commands/content_sync/content_sync_commands.h"
#include "src/services/contacts_service.h"
#include "src/services/content_sync_service.h"
#include "src/services/permissions_service.h"
#include "tests/commands/posts_fixture.h"

namespace ostrel::commands::test {
namespace {

// Records the content commands it receives and answers them Ok; lists
// `peers` as connected, and fails manifest requests to `refused`.
class FakeContentNetwork {
 public:
  // Only queues serve(); it runs once a thread runs the io_context. The detached coroutine uses
  // this object, so the object must stay alive for as long as that context can run.
  explicit FakeContentNetwork(boost::asio::io_context& ioc)
      : channel_(std::make_shared<p2p::CommandChannel>(ioc.get_executor())) {
    boost::asio::co_spawn(ioc, serve(), boost::asio::detached);
  }
  // Every handle wraps the same channel, so one made later still refers to the channel of the
  // handle that was stored.
  p2p::NetworkHandle handle() const { return p2p::NetworkHandle(channel_); }
  void close() { channel_->close(); }
  // Returns a copy made under the lock, because serve() appends on the network thread while the
  // test reads on its own.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Both are set by the test and read by serve() on the network thread without the lock, so change
  // them only while no command is being answered.
  std::vector<std::string> peers;
  std::string refused;

 private:
  // Handles one command at a time and ends when receive() yields nothing, which is how close()
  // stops it.
  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto item = co_await channel_->receive();
      if (!item) co_return;
      // The answer for any command that no branch below changes.
      p2p::NetworkResponse reply = p2p::resp::Ok{};
      if (auto* m = std::get_if<p2p::cmd::RequestContentManifest>(&item->command)) {
        // Recorded before the reply is sent, so once a command has returned, its line is already
        // in seen(). The cursor is written as JSON, which makes an empty one "{}".
        record("manifest " + m->peer_id.to_base58() + " " + std::to_string(m->limit) + " " + Json(m->cursor).dump());
        if (m->peer_id.to_base58() == refused) reply = p2p::resp::Error{"Failed to create manifest request: x"};
      } else if (auto* f = std::get_if<p2p::cmd::RequestContentFetch>(&item->command)) {
        record("fetch " + f->peer_id.to_base58() + " '" + f->post_id + "' " + (f->include_media ? "true" : "false"));
      } else if (auto* s = std::get_if<p2p::cmd::SyncFeed>(&item->command)) {
        record("sync " + std::to_string(s->limit));
      } else if (std::holds_alternative<p2p::cmd::GetConnectedPeers>(item->command)) {
        // This request leaves no line in seen(), so the tests there compare content requests only.
        std::vector<p2p::PeerInfo> list;
        for (const auto& p : peers) {
          p2p::PeerInfo info;
          info.peer_id = p;
          list.push_back(std::move(info));
        }
        reply = p2p::resp::Peers{list};
      }
      // A command may come without a reply channel; then there is nothing to answer.
      if (item->reply) item->reply->send(std::move(reply));
    }
  }
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(line));
  }

  std::shared_ptr<p2p::CommandChannel> channel_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class ContentSyncCommands : public PostsFixture {
 protected:
  // The thread starts last, when the fake and the managed services are all in place. The work
  // guard keeps run() from returning while no command is pending.
  ContentSyncCommands() : work_(net_ioc_.get_executor()), fake_(net_ioc_) {
    register_content_sync_commands(table_);
    state_.manage(network_, {"network"});
    auto contacts = std::make_shared<services::ContactsService>(db_, identity_);
    auto permissions = std::make_shared<services::PermissionsService>(db_, identity_);
    state_.manage(std::make_shared<services::ContentSyncService>(db_, identity_, contacts, permissions),
                  {"contentSyncService"});
    thread_ = std::thread([this] { net_ioc_.run(); });
  }
  ~ContentSyncCommands() override {
    // The stored handle's channel lives on net_ioc_, which goes first.
    network_->clear_if(fake_.handle());
    // Closing lets serve() finish, and dropping the guard and stopping the context make run()
    // return. Only then can join() come back, and it must happen before the members go, since
    // destroying a joinable thread ends the program.
    fake_.close();
    work_.reset();
    net_ioc_.stop();
    thread_.join();
  }

  // Declared before the guard and the fake, which are built from it; members are destroyed in
  // reverse order, so it also outlives them.
  boost::asio::io_context net_ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  FakeContentNetwork fake_;
  std::thread thread_;
  const std::string peer_ = netstack::PeerId::random().to_base58();
};

TEST_F(ContentSyncCommands, requests_reach_the_network_service_with_their_defaults) {
  network_->store(fake_.handle());
  // A missing or null limit becomes 50, while 0 and 5000 go through unchanged, so nothing is
  // clamped here. The largest values are 4294967295 (2^32 - 1) for a limit and
  // 18446744073709551615 (2^64 - 1) for a cursor entry. The cursor given as zz, a is sent as a,
  // zz: its keys arrive sorted.
  struct Case {
    std::string command;
    Json args;
    std::string sent;
  } cases[] = {
      {"request_content_manifest", {{"peerId", peer_}}, "manifest " + peer_ + " 50 {}"},
      {"request_content_manifest", {{"peerId", peer_}, {"limit", nullptr}}, "manifest " + peer_ + " 50 {}"},
      {"request_content_manifest", {{"peerId", peer_}, {"limit", 5000}}, "manifest " + peer_ + " 5000 {}"},
      {"request_content_manifest", {{"peerId", peer_}, {"limit", 0}}, "manifest " + peer_ + " 0 {}"},
      {"request_content_manifest_with_cursor", {{"peerId", peer_}, {"cursor", Json::object()}},
       "manifest " + peer_ + " 50 {}"},
      {"request_content_manifest_with_cursor",
       {{"peerId", peer_}, {"cursor", {{"zz", 1}, {"a", 18446744073709551615ull}}}, {"limit", 7}},
       "manifest " + peer_ + " 7 {\"a\":18446744073709551615,\"zz\":1}"},
      {"request_content_fetch", {{"peerId", peer_}, {"postId", ""}}, "fetch " + peer_ + " '' true"},
      {"request_content_fetch", {{"peerId", peer_}, {"postId", "p"}, {"includeMedia", false}},
       "fetch " + peer_ + " 'p' false"},
      {"sync_feed", Json::object(), "sync 50"},
      {"sync_feed", {{"limit", 4294967295u}}, "sync 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_TRUE(ok(c.command, c.args).is_null());
    // The last line belongs to this case, as the fake records a command before it answers.
    EXPECT_EQ(fake_.seen().back(), c.sent);
  }
}

TEST_F(ContentSyncCommands, refusals_come_in_order_and_send_nothing) {
  // The rows with a stopped network also carry a bad peer id where the command takes one, so their
  // error shows which check comes first.
  struct Case {
    std::string command;
    Json args;
    bool running;
    std::string error;  // "CODE: details", or the dispatcher's text
  } cases[] = {
      {"request_content_manifest", {{"peerId", "abc"}}, false,
       "NETWORK_NOT_INITIALIZED: Network not initialized: Network not initialized"},
      {"request_content_fetch", {{"peerId", "abc"}, {"postId", "p"}}, false,
       "NETWORK_NOT_INITIALIZED: Network not initialized: Network not initialized"},
      {"sync_with_all_peers", Json::object(), false,
       "NETWORK_NOT_INITIALIZED: Network not initialized: Network not initialized"},
      {"request_content_manifest", {{"peerId", "abc"}}, true, "INVALID_DATA: Invalid data: Invalid peer ID"},
      {"request_content_manifest_with_cursor", {{"peerId", "abc"}, {"cursor", Json::object()}}, true,
       "INVALID_DATA: Invalid data: Invalid peer ID"},
      {"request_content_fetch", {{"peerId", ""}, {"postId", "p"}}, true, "INVALID_DATA: Invalid data: Invalid peer ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // A stored handle stays for the rows that follow, so every row with running false must stand
    // before the first with true.
    if (c.running) network_->store(fake_.handle());
    EXPECT_EQ(error_of(c.command, c.args), c.error);
  }
  // Limits must be whole numbers from 0 to 4294967295, so 4294967296 is the first one too large.
  // Cursor entries must be whole and not negative, and the cursor itself may be neither null nor
  // missing.
  const Json refused_args[] = {
      {{"peerId", peer_}, {"limit", -1}},         {{"peerId", peer_}, {"limit", 1.5}},
      {{"peerId", peer_}, {"limit", 4294967296}}, {{"peerId", peer_}, {"limit", "10"}},
      {{"peerId", peer_}, {"cursor", {{"a", -1}}}}, {{"peerId", peer_}, {"cursor", {{"a", 2.5}}}},
      {{"peerId", peer_}, {"cursor", nullptr}},   {{"peerId", peer_}},
  };
  for (const auto& args : refused_args) {
    SCOPED_TRACE(args.dump());
    // Rows with a limit test that argument on sync_feed; the rest have none and test the cursor.
    const auto command = args.contains("limit") ? "sync_feed" : "request_content_manifest_with_cursor";
    EXPECT_TRUE(fail(command, args).is_string());
  }
  // The network has been running since the middle of the first table, so an empty list means that
  // the refusals themselves kept the commands back.
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(ContentSyncCommands, every_connected_peer_is_asked_and_failures_are_left_out) {
  network_->store(fake_.handle());
  // With no peer connected the answer is an empty list, not an error.
  EXPECT_EQ(ok("sync_with_all_peers"), Json::array());
  const std::string other = netstack::PeerId::random().to_base58();
  fake_.peers = {peer_, other};
  fake_.refused = peer_;
  // The answer lists the peers whose request was accepted. The refused one is missing here but
  // still appears in seen() below, so its failure did not stop the loop.
  EXPECT_EQ(ok("sync_with_all_peers"), Json::array({other}));
  EXPECT_EQ(fake_.seen(), (std::vector<std::string>{"manifest " + peer_ + " 50 {}", "manifest " + other + " 50 {}"}));
  // Unlike a refused request, an id that cannot be parsed fails the whole command.
  fake_.peers.push_back("not a peer");
  EXPECT_EQ(error_of("sync_with_all_peers"), "INVALID_DATA: Invalid data: Invalid peer ID");
}

TEST_F(ContentSyncCommands, cursors_are_read_without_a_network) {
  // No handle is stored in this test, and the peer id is not checked: an unknown one has an empty
  // cursor.
  EXPECT_EQ(ok("get_sync_cursor", {{"peerId", "not a peer"}}), Json::object());
  ASSERT_TRUE(db_->upsert_sync_cursor(peer_, "posts", peer_, 42));
  // A row of another kind for the same peer; the answer must hold the "posts" entry alone.
  ASSERT_TRUE(db_->upsert_sync_cursor(peer_, "boards", "x", 1));
  EXPECT_EQ(ok("get_sync_cursor", {{"peerId", peer_}}), Json({{peer_, 42}}));
}

}  // namespace
}  // namespace ostrel::commands::test
