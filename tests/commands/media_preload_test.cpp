// preload_missing_media: which images are asked for, from whom and how, and
// what ends a run early.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/commands/media/preload_command.h"
#include "src/crypto/sha256.h"
#include "src/services/media_service.h"
#include "tests/commands/posts_fixture.h"

namespace ostrel::commands::test {
namespace {

using services::test::add_contact;
using services::test::add_remote_post;

// A network service double on its own thread: reports `connected` peers and
// `relays`, fails the first relay dial, refuses fetches past `fetch_limit`
// with the open-fetch text, and records every fetch and dial.
class ScriptedNetwork {
 public:
  // The runtime outlives the fixture's network state, which holds the channel.
  ScriptedNetwork() : io_(runtime()), channel_(std::make_shared<p2p::CommandChannel>(io_.get_executor())) {
    // The context is shared by the doubles of successive tests, and a run that finished for lack
    // of work leaves it stopped; without this reset the next run would return at once.
    io_.restart();
    // This only queues the coroutine: nothing is served until start() or the destructor runs the
    // context, so a test can fill the public fields first.
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
  }
  ~ScriptedNetwork() {
    // The close is posted so that it runs on the thread that runs the context, where serve() uses
    // the channel, instead of on the test's thread.
    boost::asio::post(io_, [this] { channel_->close(); });
    // Either branch waits for serve() to return before the members it uses are destroyed. Its
    // return also leaves the context without work, which is what lets run() and so the join
    // finish.
    if (thread_.joinable()) {
      thread_.join();
    } else {
      io_.run();  // lets the server see the close and end
    }
  }
  // Set `connected`, `relays` and `fetch_limit` before calling this: serve() reads them on the new
  // thread without taking the mutex.
  void start() { thread_ = std::thread([this] { io_.run(); }); }
  p2p::NetworkHandle handle() const { return p2p::NetworkHandle(channel_); }
  // Returns a copy taken under the lock, because serve() may still be appending from its own
  // thread.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::vector<p2p::PeerInfo> connected;
  std::vector<std::string> relays;
  std::size_t fetch_limit = 100;

 private:
  boost::asio::awaitable<void> serve() {
    std::size_t fetches = 0;
    bool dial_failed = false;
    for (;;) {
      auto item = co_await channel_->receive();
      if (!item) co_return;
      // Ok is the answer unless a branch below replaces it, so accepted fetches, dials after the
      // first and other commands all get it.
      p2p::NetworkResponse reply = p2p::resp::Ok{};
      if (std::holds_alternative<p2p::cmd::GetConnectedPeers>(item->command)) {
        reply = p2p::resp::Peers{connected};
      } else if (std::holds_alternative<p2p::cmd::GetStats>(item->command)) {
        p2p::NetworkStats stats;
        stats.relay_addresses = relays;
        reply = p2p::resp::Stats{stats};
      } else if (auto* f = std::get_if<p2p::cmd::FetchMedia>(&item->command)) {
        record("fetch " + f->peer_id.to_base58() + " " + f->media_hash);
        // The refused fetch is recorded and counted as well. With a limit of 2, fetches 1 and 2
        // get Ok, and the third is refused but still shows up in seen().
        if (++fetches > fetch_limit) reply = p2p::resp::Error{"Too many media fetches in progress"};
      } else if (auto* d = std::get_if<p2p::cmd::DialPeer>(&item->command)) {
        record("dial " + d->addresses.at(0).to_string());
        // The flag is set after the test, so just the first dial is refused; that forces the
        // command to go on to its next relay.
        if (!dial_failed) reply = p2p::resp::Error{"unreachable"};
        dial_failed = true;
      }
      if (item->reply) item->reply->send(std::move(reply));
    }
  }
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(line));
  }

  static boost::asio::io_context& runtime() {
    // A function-local static is destroyed at program exit, after the fixture's base class, whose
    // stored handle still refers to a channel built on this context.
    static boost::asio::io_context io;
    return io;
  }

  boost::asio::io_context& io_;
  std::shared_ptr<p2p::CommandChannel> channel_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Gives a well-formed hash from a small number. It hashes the decimal text, so hash_of(3) is also
// the hash of a one-byte file holding '3'.
std::string hash_of(int n) { return crypto::sha256_hex(std::to_string(n)); }

class MediaPreloadTest : public PostsFixture {
 protected:
  // The service is created inside dir_, so dir_ has to stay declared before media_.
  MediaPreloadTest() : media_(services::MediaService::create(dir_.path(), db_).value()) {
    register_preload_command(table_);
    state_.manage(media_, {"mediaService"});
  }
  // A post of `author` with one file of this type ("" and "": listed by hash alone).
  std::string attach(const std::string& author, const std::string& hash, const std::string& type = "image",
                     const std::string& mime = "image/png") {
    // The counter gives each call a post of its own, so attaching one hash twice makes two posts
    // that share an image.
    const std::string post = "post-" + std::to_string(++posts_);
    add_remote_post(*db_, post, author, 100);
    EXPECT_TRUE(db::insert_post_media(*db_, {post, hash, type, mime, "f", 1, {}, {}, {}, 0}));
    return post;
  }
  // Until this stores the handle, the command finds no network. Fill in the fields of net_ first,
  // since the server thread starts here.
  void use_network() {
    net_.start();
    network_->store(net_.handle());
  }

  db::test::TempDir dir_;
  std::shared_ptr<services::MediaService> media_;
  ScriptedNetwork net_;
  int posts_ = 0;
  const std::string connected_ = netstack::PeerId::random().to_base58();
  const std::string away_ = netstack::PeerId::random().to_base58();
  const std::string blocked_ = netstack::PeerId::random().to_base58();
  const std::string relay_ = netstack::PeerId::random().to_base58();
};

TEST_F(MediaPreloadTest, asks_connected_authors_once_per_hash_and_dials_the_others_through_a_relay) {
  create_identity();
  add_contact(*db_, connected_, "Connected");
  add_contact(*db_, away_, "Away");
  add_contact(*db_, blocked_, "Blocked", true);
  attach(connected_, hash_of(1));
  attach(connected_, hash_of(2));
  attach(connected_, hash_of(1));                 // a second post with the same image
  attach(connected_, "XYZ");                      // malformed: never asked for
  attach(connected_, hash_of(3));
  // The stored byte '3' hashes to hash_of(3), the image attached just above, so that one needs no
  // fetch.
  ASSERT_TRUE(media_->store_media(std::vector<std::uint8_t>{'3'}, "image/png"));  // already here
  attach(away_, hash_of(4));
  attach(blocked_, hash_of(5));
  attach(me_, hash_of(6));                        // own post
  attach("not a peer id", hash_of(7));            // counted, never asked

  // Nothing is asked while the network is stopped.
  EXPECT_EQ(ok("preload_missing_media"), 0);

  net_.connected = {p2p::PeerInfo{}, p2p::PeerInfo{}};
  net_.connected[0].peer_id = connected_;
  net_.connected[1].peer_id = away_;
  // This author is in the peer list but marked as not connected, which must lead to a dial and not
  // to a fetch.
  net_.connected[1].is_connected = false;
  // The two relay forms must give the same kind of address: the first already ends in a circuit
  // part, whose target is replaced by the absent author, while the second gets the circuit part
  // appended.
  net_.relays = {"/ip4/127.0.0.1/tcp/4001/p2p/" + relay_ + "/p2p-circuit/p2p/" + relay_,
                 "/ip4/127.0.0.2/tcp/4002/p2p/" + relay_};
  use_network();
  // The result counts the two fetches that were accepted; the dials for the absent author add
  // nothing to it.
  EXPECT_EQ(ok("preload_missing_media"), 2);
  // The order matters too: fetches come before dials, and the second relay is tried because the
  // double refuses the first dial.
  EXPECT_EQ(net_.seen(), (std::vector<std::string>{
                             "fetch " + connected_ + " " + hash_of(1),
                             "fetch " + connected_ + " " + hash_of(2),
                             "dial /ip4/127.0.0.1/tcp/4001/p2p/" + relay_ + "/p2p-circuit/p2p/" + away_,
                             "dial /ip4/127.0.0.2/tcp/4002/p2p/" + relay_ + "/p2p-circuit/p2p/" + away_,
                         }));
}

TEST_F(MediaPreloadTest, an_author_with_too_many_open_fetches_is_asked_again_on_a_later_run) {
  create_identity();
  for (int i = 1; i <= 4; ++i) attach(connected_, hash_of(i));
  net_.connected = {p2p::PeerInfo{}};
  net_.connected[0].peer_id = connected_;
  net_.fetch_limit = 2;
  use_network();
  // Of four images, two are accepted, the third is refused and the fourth is never sent, so the
  // refused one is left out of the result.
  EXPECT_EQ(ok("preload_missing_media"), 2);
  EXPECT_EQ(net_.seen().size(), 3u);  // the third was refused and ended the list
}

TEST_F(MediaPreloadTest, videos_audio_and_files_of_unknown_kind_are_asked_for_and_a_file_here_gives_its_kind) {
  create_identity();
  add_contact(*db_, connected_, "Connected");
  attach(connected_, hash_of(1), "video", "video/webm");
  attach(connected_, hash_of(2), "audio", "audio/wav");
  attach(connected_, hash_of(3), "", "");
  attach(connected_, hash_of(4), "document", "application/pdf");  // no kind that is drawn
  // Listed by hash alone, its file already here (a WAV header): typed, not asked for.
  const std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // The hash is taken from the bytes themselves, so the post's entry and the stored file below
  // meet under one hash.
  const std::string here = crypto::sha256_hex(wav);
  // Stored under a generic type on purpose: the audio type expected at the end can then come only
  // from the file's bytes.
  ASSERT_TRUE(media_->store_media(wav, "application/octet-stream"));
  const std::string post = attach(connected_, here, "", "");
  net_.connected = {p2p::PeerInfo{}};
  net_.connected[0].peer_id = connected_;
  use_network();
  // Three are asked for: the video, the audio and the file of unknown kind. The PDF and the file
  // already here are left out.
  EXPECT_EQ(ok("preload_missing_media"), 3);
  EXPECT_EQ(net_.seen(), (std::vector<std::string>{"fetch " + connected_ + " " + hash_of(1),
                                                   "fetch " + connected_ + " " + hash_of(2),
                                                   "fetch " + connected_ + " " + hash_of(3)}));
  // The row is read back from the database, since the run is expected to have filled in the kind
  // that was empty when the post was attached.
  const auto row = db::list_post_media(*db_, post).value().at(0);
  EXPECT_EQ(row.media_type, "audio");
  EXPECT_EQ(row.mime_type, "audio/wav");
}

TEST_F(MediaPreloadTest, a_failed_query_is_the_only_failure) {
  // No network is stored here either. That alone would give 0, as in the first test, so the error
  // must come from the query.
  db::test::exec_sql(*db_, "DROP TABLE post_media");
  auto r = call("preload_missing_media");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to query post_media: no such table: post_media");
}

}  // namespace
}  // namespace ostrel::commands::test
