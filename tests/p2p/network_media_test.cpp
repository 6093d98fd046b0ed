// Media between two network services on loopback: a contact fetches an
// attached file by its hash, up to the largest the store takes, and hears of
// it once it is stored, or that it cannot be had; requests are not sent twice
// while open or just stored, and not more than eight to one peer at once.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "src/crypto/sha256.h"
#include "src/db/repositories/posts_repo.h"
#include "src/p2p/swarm.h"
#include "src/records/messaging_records.h"
#include "src/services/contacts_service.h"
#include "src/services/media_service.h"
#include "tests/p2p/p2p_test_util.h"
#include "tests/services/messaging_fixture.h"
#include "tests/services/posts_test_util.h"

namespace ostrel::p2p {
namespace {

using services::test::Party;
using test::loopback_address;
using test::run_test;
namespace asio = boost::asio;

// Runs pairs of network services against each other, where a MediaParty joins one installation to
// a media store on the same database. Each two-party test first stores files on the author's side,
// then passes their hashes to a coroutine that starts both services, connects them, sends commands
// through the handles and waits for the events each service reports. The loopback address can be
// asked for once the service runs, so starting comes before dialling. What arrived is then
// compared with the author's copy, and both services are stopped, the reader's first. The limit on
// open fetches is tested without a second service, by calling the command handler directly.
struct MediaParty {
  Party party;
  std::shared_ptr<services::MediaService> media;
};

// The network key is made from the seed of the party's own identity, so the other side meets the
// peer it has as a contact and not an unknown one.
asio::awaitable<test::RunningService> start_as(MediaParty& p) {
  auto keys = p.party.identity->get_keys().value();
  test::ServiceIdentity who{keypair_from_secret(keys.ed25519_seed()).value(), p.party.identity};
  auto contacts = std::make_shared<services::ContactsService>(p.party.db, p.party.identity);
  // The shared pointers are captured by value, so the callback holds the services itself and does
  // not depend on p or on the locals here.
  std::function<void(NetworkService&)> prepare = [contacts, media = p.media,
                                                  messaging = p.party.messaging](NetworkService& s) {
    s.set_contacts_service(contacts);
    s.set_media_service(media);
    s.set_messaging_service(messaging);
  };
  NetworkConfig config;
  // All three arguments are named objects that are moved in, for the g++ 12 reason given at
  // send_all below.
  auto running = co_await test::start_service_as(std::move(config), std::move(who), std::move(prepare));
  co_return running;
}

// Each shutdown is requested and then waited out before the next one starts, so b has ended while
// a is still running.
asio::awaitable<void> stop_both(test::RunningService& a, test::RunningService& b) {
  EXPECT_TRUE(co_await b.handle.shutdown());
  co_await b.wait_ended();
  EXPECT_TRUE(co_await a.handle.shutdown());
  co_await a.wait_ended();
}

// The hashes are taken by value and so live in the coroutine's frame. The parties are references
// and must outlive the run, which the calling test sees to by holding them in its MediaFriends.
asio::awaitable<void> fetch_from_author(MediaParty& author, MediaParty& reader, std::string hash, std::string later) {
  auto a = co_await start_as(author);
  auto b = co_await start_as(reader);
  const Multiaddr a_address = co_await loopback_address(a);
  std::vector<Multiaddr> addresses{a_address};
  EXPECT_TRUE(co_await b.handle.dial_peer(a.peer, std::move(addresses)));

  std::string upper = hash;
  // The cast to unsigned char matters because std::toupper is undefined for negative values, which
  // a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto refused = co_await b.handle.fetch_media(a.peer, upper);
  // The call itself refuses the uppercase spelling and repeats it as given, so no event has to be
  // awaited for it.
  EXPECT_EQ(refused.error().display(), "Network error: Invalid media hash: " + upper);

  EXPECT_TRUE(co_await b.handle.fetch_media(a.peer, hash));
  auto fetched = co_await b.wait_event([&](const NetworkEvent& e) {
    auto* m = std::get_if<events::MediaFetched>(&e);
    return m && m->media_hash == hash && m->peer_id == a.peer.to_base58();
  });
  EXPECT_TRUE(fetched);
  auto path = reader.media->get_media_path(hash);
  // The ASSERT macros of gtest contain a plain return, which a coroutine may not use. The check
  // has to stop here, as path is dereferenced next.
  CO_ASSERT(path.has_value());
  // The store names the file by its hash and an extension that fits the image/png it was stored
  // with.
  EXPECT_EQ(path->filename().string(), hash + ".png");
  EXPECT_EQ(reader.media->get_media_bytes(hash).value(), author.media->get_media_bytes(hash).value());

  // A caller that looked for missing files before that store asks again:
  // nothing is sent, so only the larger file asked for after it arrives.
  EXPECT_TRUE(co_await b.handle.fetch_media(a.peer, hash));
  EXPECT_TRUE(co_await b.handle.fetch_media(a.peer, later));
  std::function<bool(const NetworkEvent&)> any_fetched = [](const NetworkEvent& e) {
    return std::holds_alternative<events::MediaFetched>(e);
  };
  auto later_fetched = co_await b.wait_event([&](const NetworkEvent& e) {
    auto* m = std::get_if<events::MediaFetched>(&e);
    return m && m->media_hash == later;
  });
  EXPECT_TRUE(later_fetched);
  // One event for hash and one for later make two. A repeated transfer of the first file, 1000
  // bytes against 307,200, would have added a third.
  EXPECT_EQ(std::count_if(b.events->begin(), b.events->end(), any_fetched), 2);

  co_await stop_both(a, b);
}

// The store's directory is dir/name, so parties that share a TempDir need different names.
MediaParty make_media_party(const std::string& name, const db::test::TempDir& dir) {
  MediaParty p{services::test::make_party(name), nullptr};
  p.media = services::MediaService::create(dir.path() / name, p.party.db).value();
  return p;
}

// An author and a reader who are each other's contacts, each with a media store.
struct MediaFriends {
  // Must stay the first member: the initializers of both parties use it, and since members are
  // destroyed in reverse order, the directory outlasts the parties whose files lie in it.
  db::test::TempDir dir;
  MediaParty author = make_media_party("Author", dir);
  MediaParty reader = make_media_party("Reader", dir);
  MediaFriends() { services::test::befriend(author.party, reader.party); }
};

TEST(NetworkMedia, a_contact_fetches_an_attached_file_and_hears_when_it_is_stored) {
  MediaFriends f;
  MediaParty& author = f.author;
  MediaParty& reader = f.reader;
  const std::vector<std::uint8_t> picture(1000, 201);
  // The fill value differs from the one above, as does the length, so the two files have different
  // hashes.
  const std::vector<std::uint8_t> larger(300 * 1024, 202);
  const std::string hash = author.media->store_media(picture, "image/png").value();
  const std::string later = author.media->store_media(larger, "image/png").value();
  // The post and its attachment rows go into the author's database alone. The reader learns the
  // hashes from the test, not from a post of its own.
  services::test::add_remote_post(*author.party.db, "post-1", author.party.peer_id, 100);
  ASSERT_TRUE(db::insert_post_media(*author.party.db, {"post-1", hash, "image", "image/png", "p.png", 1, {}, {}, {}, 0}));
  ASSERT_TRUE(db::insert_post_media(*author.party.db, {"post-1", later, "image", "image/png", "q.png", 1, {}, {}, {}, 1}));

  asio::io_context io;
  run_test(io, fetch_from_author(author, reader, hash, later));
}

asio::awaitable<void> fetch_large_and_damaged(MediaParty& author, MediaParty& reader, std::string large,
                                               std::string damaged) {
  auto a = co_await start_as(author);
  auto b = co_await start_as(reader);
  const Multiaddr a_address = co_await loopback_address(a);
  std::vector<Multiaddr> addresses{a_address};
  EXPECT_TRUE(co_await b.handle.dial_peer(a.peer, std::move(addresses)));
  EXPECT_TRUE(co_await b.handle.fetch_media(a.peer, large));
  // Asked for before the large file has been awaited, so a failed fetch must not disturb another
  // one open to the same peer.
  EXPECT_TRUE(co_await b.handle.fetch_media(a.peer, damaged));
  auto fetched = co_await b.wait_event([&](const NetworkEvent& e) {
    auto* m = std::get_if<events::MediaFetched>(&e);
    return m && m->media_hash == large;
  });
  EXPECT_TRUE(fetched);
  EXPECT_EQ(reader.media->get_media_bytes(large).value(), author.media->get_media_bytes(large).value());
  // The refusal may well come before the large file is complete. The order of these two waits says
  // nothing about the order of the events.
  auto failed = co_await b.wait_event([&](const NetworkEvent& e) {
    auto* m = std::get_if<events::MediaFetchFailed>(&e);
    return m && m->media_hash == damaged && m->peer_id == a.peer.to_base58() && m->error == "Media not found";
  });
  EXPECT_TRUE(failed);
  EXPECT_FALSE(reader.media->get_media_path(damaged).has_value());
  // fetch_failure returns a result around an optional: value() unwraps the result, and the
  // optional holds the error text, or is empty for a file that arrived, as on the next line.
  EXPECT_EQ(reader.media->fetch_failure(damaged).value(), std::optional<std::string>("Media not found"));
  EXPECT_FALSE(reader.media->fetch_failure(large).value());
  // The author's page hears of it too, once however often it is asked.
  auto unserved = [&](const NetworkEvent& e) {
    auto* m = std::get_if<events::MediaServeFailed>(&e);
    return m && m->media_hash == damaged && m->peer_id == b.peer.to_base58();
  };
  EXPECT_TRUE(co_await a.wait_event(unserved));
  auto count = [](const test::RunningService& s, auto pred) { return std::ranges::count_if(*s.events, pred); };
  auto fetch_failed = [&](const NetworkEvent& e) {
    auto* m = std::get_if<events::MediaFetchFailed>(&e);
    return m && m->media_hash == damaged;
  };
  EXPECT_TRUE(co_await b.handle.fetch_media(a.peer, damaged));
  // The first failure would already satisfy a wait for a match, so the events are counted instead
  // until there are two, for at most 2000 times 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && count(b, fetch_failed) < 2; ++i) co_await test::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count(b, fetch_failed), 2);
  // Read after the reader's second failure has come in, so that a second announcement on the
  // author's side would have had its chance to appear.
  EXPECT_EQ(count(a, unserved), 1);

  co_await stop_both(a, b);
}

TEST(NetworkMedia, a_file_of_noise_near_the_largest_arrives_and_one_that_cannot_be_served_is_said_so) {
  MediaFriends f;
  MediaParty& author = f.author;
  MediaParty& reader = f.reader;
  // 9.5 MB of noise: as an array of integers it would pass what older readers take.
  std::vector<std::uint8_t> noise(9'500'000);
  // A fixed seed gives the same bytes, and so the same hash, on each run. The cast below keeps the
  // low eight bits of each number. Written in decimal, a random byte takes about 2.6 digits and a
  // comma, which turns 9.5 million bytes into about 34 million characters.
  std::mt19937 rng(11);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // These three bytes open a JPEG file and agree with the image/jpeg given below. They are set
  // after the loop, which would otherwise overwrite them.
  noise[0] = 0xff, noise[1] = 0xd8, noise[2] = 0xff;
  const std::string large = author.media->store_media(noise, "image/jpeg").value();
  const std::string damaged = author.media->store_media(std::vector<std::uint8_t>(100, 5), "image/png").value();
  services::test::add_remote_post(*author.party.db, "post-1", author.party.peer_id, 100);
  ASSERT_TRUE(db::insert_post_media(*author.party.db, {"post-1", large, "image", "image/jpeg", "p.jpg", 1, {}, {}, {}, 0}));
  ASSERT_TRUE(db::insert_post_media(*author.party.db, {"post-1", damaged, "image", "image/png", "q.png", 1, {}, {}, {}, 1}));
  // Stored properly first, so the hash and the attachment row are in order, and then overwritten:
  // 15 bytes now stand where 100 were, and they no longer match the hash. The temporary stream
  // closes at the end of the statement, so the text is written before a service starts.
  std::ofstream(author.media->get_media_path(damaged).value(), std::ios::trunc) << "not those bytes";

  asio::io_context io;
  run_test(io, fetch_large_and_damaged(author, reader, large, damaged));
}

// A sends B two messages: the first names a picture B lacks, the second
// that one again (now held) and a new one; then an edit names a third.
asio::awaitable<void> fetch_chat_attachments(MediaParty& author, MediaParty& reader, std::string first,
                                             std::string second, std::string third) {
  // Here the author dials and the reader never does, nor does the test call fetch_media: the
  // reader's service starts each fetch itself when a message or edit names a file.
  auto a = co_await start_as(author);
  auto b = co_await start_as(reader);
  const Multiaddr b_address = co_await loopback_address(b);
  std::vector<Multiaddr> addresses{b_address};
  EXPECT_TRUE(co_await a.handle.dial_peer(b.peer, std::move(addresses)));
  auto fetched = [&](const std::string& hash) {
    // The returned predicate keeps its own copy of the hash but reaches a by reference, so it must
    // not be used after this coroutine has ended.
    return [&, hash](const NetworkEvent& e) {
      auto* m = std::get_if<events::MediaFetched>(&e);
      return m && m->media_hash == hash && m->peer_id == a.peer.to_base58();
    };
  };
  const std::string to = reader.party.peer_id;
  // The attachment travels as a marker in the message text, made of the hash and the media type.
  // The bytes are fetched separately.
  auto one = author.party.messaging->send_message(to, "[media:" + first + ":image/png]", "image", std::nullopt);
  CO_ASSERT(one.has_value());
  EXPECT_TRUE(co_await a.handle.send_message(b.peer, records::encode_request_for(*one)));
  std::function<bool(const NetworkEvent&)> first_fetched = fetched(first);
  EXPECT_TRUE(co_await b.wait_event(first_fetched));
  EXPECT_EQ(reader.media->get_media_bytes(first).value(), author.media->get_media_bytes(first).value());

  const std::string both = "again [media:" + first + ":image/png] and [media:" + second + ":image/webp]";
  auto two = author.party.messaging->send_message(to, both, "image", std::nullopt);
  CO_ASSERT(two.has_value());
  EXPECT_TRUE(co_await a.handle.send_message(b.peer, records::encode_request_for(*two)));
  std::function<bool(const NetworkEvent&)> second_fetched = fetched(second);
  EXPECT_TRUE(co_await b.wait_event(second_fetched));
  // The second message names the first picture again, but the reader holds it by then, so its
  // count stays at one.
  EXPECT_EQ(std::count_if(b.events->begin(), b.events->end(), first_fetched), 1);

  // An edit of the first message that names a third picture brings that one too.
  auto edit = author.party.messaging->edit_message(one->message_id, "[media:" + third + ":image/gif]", to);
  CO_ASSERT(edit.has_value());
  // An edit leaves through the same call as a message, since encode_request_for takes either.
  EXPECT_TRUE(co_await a.handle.send_message(b.peer, records::encode_request_for(*edit)));
  std::function<bool(const NetworkEvent&)> third_fetched = fetched(third);
  EXPECT_TRUE(co_await b.wait_event(third_fetched));
  EXPECT_EQ(reader.media->get_media_bytes(third).value(), author.media->get_media_bytes(third).value());

  co_await stop_both(a, b);
}

TEST(NetworkMedia, a_received_chat_attachment_or_edit_is_fetched_from_its_sender_unless_held) {
  MediaFriends f;
  MediaParty& author = f.author;
  MediaParty& reader = f.reader;
  // Different fill values and lengths keep the three hashes apart, so each event can be matched to
  // one file.
  const std::string first = author.media->store_media(std::vector<std::uint8_t>(200 * 1024, 7), "image/png").value();
  const std::string second = author.media->store_media(std::vector<std::uint8_t>(1000, 9), "image/webp").value();
  const std::string third = author.media->store_media(std::vector<std::uint8_t>(2000, 3), "image/gif").value();

  asio::io_context io;
  run_test(io, fetch_chat_attachments(author, reader, first, second, third));
}

// Nobody answers at peer, so accepted fetches stay open and add up towards the limit.
asio::awaitable<void> limit_open_fetches(test::ServiceIdentity who, PeerId peer) {
  NetworkConfig config;
  auto idle = co_await test::make_idle_service_as(std::move(config), std::move(who));
  std::vector<NetworkResponse> answers;
  // Named, not temporaries in the co_await: g++ 12 destroys those twice.
  auto send_all = [&](NetworkService& s) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      // The first hash twice: an open request is not sent again.
      NetworkCommand fetch = cmd::FetchMedia{peer, crypto::sha256_hex(std::to_string(i == 1 ? 0 : i))};
      auto answer = co_await s.handle_command(std::move(fetch));
      answers.push_back(std::move(answer));
    }
  };
  // The handler is called directly and not through a handle, so the calls are run on the service's
  // own strand. They go one after another, which keeps answers in the order of i.
  co_await idle.on_strand(send_all);
  co_await idle.stop();
  std::vector<std::string> texts;
  // Ok and Error are the two answers expected. std::get throws on another kind, so it could not
  // pass for either.
  for (const auto& a : answers) texts.push_back(std::holds_alternative<resp::Ok>(a) ? "ok" : std::get<resp::Error>(a).text);
  const std::string busy = "Too many media fetches in progress";
  // Ten calls carry nine different hashes. Call 0 opens the first, call 1 repeats it and is
  // accepted without taking a place, and calls 2 to 8 open seven more, which makes eight. Call 9
  // would be the ninth and is turned away.
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", busy}));
}

TEST(NetworkMedia, at_most_eight_fetches_are_open_to_one_peer) {
  Party me = services::test::make_party("Me");
  auto keys = me.identity->get_keys().value();
  test::ServiceIdentity who{keypair_from_secret(keys.ed25519_seed()).value(), me.identity};
  asio::io_context io;
  // The peer id comes from a key made on the spot, for which no service is started.
  const PeerId peer = PeerId::from_public_key(netstack::IdentityKey::generate().public_key());
  run_test(io, limit_open_fetches(std::move(who), peer));
}

}  // namespace
}  // namespace ostrel::p2p
