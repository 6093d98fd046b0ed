// What the media protocol decides: who is served, what a served answer
// holds, and which fetched answers are stored.
#include "src/p2p/media_exchange.h"

#include <algorithm>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "src/codec/cbor_writer.h"
#include "src/crypto/sha256.h"
#include "src/db/repositories/messages_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/db/repositories/sent_media_repo.h"
#include "src/services/contacts_service.h"
#include "src/services/media_service.h"
#include "tests/db/db_test_util.h"
#include "tests/services/posts_test_util.h"

namespace ostrel::p2p {
namespace {

namespace fs = std::filesystem;
using Kind = FetchedMedia::Kind;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
PeerId new_peer() { return PeerId::from_public_key(netstack::IdentityKey::generate().public_key()); }

// Ann's node over an in-memory database that all three services share, with media files in a
// temporary directory. Each test starts with one contact, one blocked contact and one stranger.
class MediaExchangeTest : public ::testing::Test {
 protected:
  MediaExchangeTest()
      : db_(db::test::open_memory_db()),
        identity_(std::make_shared<services::IdentityService>(db_)),
        contacts_(std::make_shared<services::ContactsService>(db_, identity_)),
        media_(services::MediaService::create(dir_.path(), db_).value()) {
    // The peer IDs have initializers of their own, so friend_ and blocked_ are set before this
    // body runs although they are declared last.
    me_ = identity_->create_identity(services::test::identity_request("Ann")).value().peer_id;
    services::test::add_contact(*db_, friend_.to_base58(), "Friend");
    services::test::add_contact(*db_, blocked_.to_base58(), "Blocked", true);
  }

  // Stores `data` and attaches it to a post of `author` (deleted when asked).
  std::string attach(std::string_view data, std::string_view mime, const std::string& author, bool deleted = false) {
    const std::string hash = media_->store_media(bytes_of(data), mime).value();
    // The counter gives every call its own post ID, so one test can attach several files.
    const std::string post = "post-" + std::to_string(++posts_);
    services::test::add_remote_post(*db_, post, author, 100);
    EXPECT_TRUE(db::insert_post_media(*db_, {post, hash, "image", std::string(mime), "f", 1, {}, {}, {}, 0}));
    // Only the post is marked; its media row and the file stay, so a refusal can come only from
    // the deletion mark.
    if (deleted) db::test::exec_sql(*db_, "UPDATE posts SET deleted_at = 1 WHERE post_id = '" + post + "'");
    return hash;
  }
  // Empty when the request would be served. The connection's peer and the peer named in the
  // request are passed separately so that a test can make them differ.
  std::optional<std::string> refusal(const PeerId& sender, const std::string& named, const std::string& hash) {
    records::MediaFetchRequest r{hash, named, 1, std::vector<std::uint8_t>(64, 1)};
    return media_request_refusal(sender, r, contacts_.get(), media_.get(), me_);
  }
  // Goes through the encoded bytes and back, so the tests compare what a peer would read.
  records::MediaFetchResponse answer_for(const std::string& hash) {
    return records::decode_media_fetch_response(prepare_media_answer(*media_, hash).encoded).value();
  }

  // Members are built in this order and destroyed in reverse: the directory and the database must
  // come before the services that use them.
  db::test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<services::IdentityService> identity_;
  std::shared_ptr<services::ContactsService> contacts_;
  std::shared_ptr<services::MediaService> media_;
  std::string me_;
  PeerId friend_ = new_peer();
  PeerId blocked_ = new_peer();
  PeerId stranger_ = new_peer();
  int posts_ = 0;
};

TEST_F(MediaExchangeTest, only_unblocked_contacts_get_files_of_standing_own_posts) {
  const std::string own = attach("own picture", "image/png", me_);
  const std::string gone = attach("deleted picture", "image/png", me_, /*deleted=*/true);
  const std::string others = attach("their picture", "image/png", "someone-else");
  // The file is in the store but no post lists it, so being stored is not enough to be served.
  const std::string loose = media_->store_media(bytes_of("never attached"), "image/png").value();
  std::string upper = own;
  // The cast matters: toupper is undefined for negative values, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string f = friend_.to_base58();
  // The rows also fix the order of the checks. A stranger naming a contact gets the mismatch and
  // not "Not a contact", so the names are compared first. A missing attachment, a deleted post and
  // a malformed hash all get the same text.
  struct Case {
    const char* name;
    PeerId sender;
    std::string named;
    std::string hash;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"contact, own standing post", friend_, f, own, std::nullopt},
      {"names another peer", friend_, blocked_.to_base58(), own, "peer_id mismatch"},
      {"stranger naming a contact", stranger_, f, own, "peer_id mismatch"},
      {"stranger", stranger_, stranger_.to_base58(), own, "Not a contact"},
      {"blocked contact", blocked_, blocked_.to_base58(), own, "Not a contact"},
      {"stored but not attached", friend_, f, loose, "Media not found"},
      {"deleted post", friend_, f, gone, "Media not found"},
      {"another author's post", friend_, f, others, "Media not found"},
      {"upper case", friend_, f, upper, "Media not found"},
      {"not a hash", friend_, f, "../../etc/passwd", "Media not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.sender, c.named, c.hash), c.refusal);
  }
  // This request would be served with both services present, so each answer below is due to the
  // missing service alone.
  records::MediaFetchRequest r{own, f, 1, {}};
  EXPECT_EQ(media_request_refusal(friend_, r, nullptr, media_.get(), me_), "Internal error");
  EXPECT_EQ(media_request_refusal(friend_, r, contacts_.get(), nullptr, me_), "Media service unavailable");
}

// No post lists this file, so whether it is served rests on the record of the sent message alone.
TEST_F(MediaExchangeTest, a_chat_attachment_goes_only_to_the_contact_it_was_sent_to) {
  const PeerId other = new_peer();
  services::test::add_contact(*db_, other.to_base58(), "Other");
  const std::string hash = media_->store_media(bytes_of("chat picture"), "image/png").value();
  // A message to the friend naming the hash, and one received from the other contact naming it too.
  auto add_message = [&](const std::string& id, const std::string& from, const std::string& to) {
    db::NewMessage m;
    m.message_id = id;
    m.conversation_id = "c";
    m.sender_peer_id = from;
    m.recipient_peer_id = to;
    m.content_encrypted = {1};
    m.content_type = "image";
    ASSERT_TRUE(db::insert_message(*db_, m));
  };
  add_message("to-friend", me_, friend_.to_base58());
  add_message("from-other", other.to_base58(), me_);
  {
    // The block ends the guard's life before the checks below go to the database again.
    auto guard = db_->conn();
    // The hash is given twice on purpose: a repeated attachment must not make the insert fail.
    ASSERT_TRUE(db::insert_sent_message_media_on(*guard, "to-friend", friend_.to_base58(), {hash, hash}));
  }
  EXPECT_EQ(refusal(friend_, friend_.to_base58(), hash), std::nullopt);
  // The other peer is an unblocked contact too, so being a contact does not open a file that was
  // sent to someone else.
  EXPECT_EQ(refusal(other, other.to_base58(), hash), "Media not found");
  EXPECT_EQ(refusal(blocked_, blocked_.to_base58(), hash), "Not a contact");

  // Gone with its message.
  db::test::exec_sql(*db_, "DELETE FROM messages WHERE message_id = 'to-friend'");
  // Only the message was deleted by hand, yet the file is refused from then on, although it is
  // still in the store.
  EXPECT_EQ(refusal(friend_, friend_.to_base58(), hash), "Media not found");
}

TEST_F(MediaExchangeTest, answers_carry_the_file_or_say_why_not) {
  const std::string png = attach("png bytes", "image/png", me_);
  EXPECT_EQ(answer_for(png), records::MediaFetchResponse(records::MediaData{png, "image/png", bytes_of("png bytes")}));
  // Types beyond the four images travel as octet streams.
  const std::string svg = attach("<svg/>", "image/svg+xml", me_);
  EXPECT_EQ(std::get<records::MediaData>(answer_for(svg)).mime_type, "application/octet-stream");

  // A file whose bytes no longer match its name is not served.
  std::ofstream(media_->get_media_path(png).value(), std::ios::trunc) << "png bytez";
  // The new content has the same nine bytes in length, so only hashing the file can reveal the
  // change.
  EXPECT_EQ(answer_for(png), records::MediaFetchResponse(records::MediaError{"Media not found"}));

  // Every file the store takes is served, whatever its bytes: as an array
  // of integers while the answer then fits what older readers take, as a
  // byte string beyond. A larger file is not.
  const auto place = [&](const std::vector<std::uint8_t>& bytes) {
    // Writes straight into the store's layout, a directory named by the first two hash digits, and
    // so gets round the store's own size limit for the last case. No database row is made; the
    // .jpg ending is what leads to the image/jpeg expected below.
    const std::string hash = crypto::sha256_hex(bytes);
    const fs::path path = media_->media_dir() / hash.substr(0, 2) / (hash + ".jpg");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return hash;
  };
  std::vector<std::uint8_t> noise(services::kMaxMediaBytes);
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(5);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int data_major;  // CBOR major type of the data: 4 an array, 2 a byte string; -1 not served
  };
  // CBOR writes an integer below 24 in one byte and one from 24 to 255 in two. As an array, 6 MiB
  // of 23 stays about 6 MiB, while 6 MiB of 200 would grow to 12 MiB and so travels as a byte
  // string. In the last case the data alone equals the answer limit, leaving no room for the other
  // fields.
  const Case cases[] = {
      {"6 MiB under 24", std::vector<std::uint8_t>(6 * 1024 * 1024, 23), 4},
      {"6 MiB from 24 up", std::vector<std::uint8_t>(6 * 1024 * 1024, 200), 2},
      {"10 MiB of noise", noise, 2},
      {"past the largest file", std::vector<std::uint8_t>(records::kMaxMediaAnswerBytes, 0), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = place(c.bytes);
    const auto answer = prepare_media_answer(*media_, hash);
    EXPECT_LE(answer.encoded.size(), records::kMaxMediaAnswerBytes);
    const auto decoded = records::decode_media_fetch_response(answer.encoded).value();
    // A file too large still yields a well-formed answer, and the same text is in its error field.
    if (c.data_major < 0) {
      EXPECT_EQ(decoded, records::MediaFetchResponse(records::MediaError{"Media too large"}));
      EXPECT_EQ(answer.error, "Media too large");
      continue;
    }
    EXPECT_EQ(decoded, records::MediaFetchResponse(records::MediaData{hash, "image/jpeg", c.bytes}));
    // The key as CBOR writes it: 0x64 is a text string of four bytes. That leading byte also keeps
    // the search from stopping at the "data" inside "media_data", which follows an underscore.
    constexpr std::uint8_t kDataKey[] = {0x64, 'd', 'a', 't', 'a'};
    const auto key = std::search(answer.encoded.begin(), answer.encoded.end(), std::begin(kDataKey), std::end(kDataKey));
    ASSERT_NE(key, answer.encoded.end());
    // The byte after the five of the key opens the value, and its top three bits are the major
    // type: 0x9a >> 5 is 4, an array, and 0x5a >> 5 is 2, a byte string.
    EXPECT_EQ(key[sizeof kDataKey] >> 5, c.data_major);
  }
}

// What counts is the hash of the bytes received, compared with the hash that was asked for; the
// hash and type the answer states do not decide it.
TEST_F(MediaExchangeTest, a_fetched_file_is_stored_only_under_the_requested_hash) {
  const auto file = bytes_of("picture");
  const std::string hash = crypto::sha256_hex(file);
  const auto other = bytes_of("another intact file");
  auto encode = [](const records::MediaFetchResponse& r) {
    std::vector<std::uint8_t> out;
    records::encode_media_fetch_response(r, out);
    return out;
  };
  auto altered = file;
  // One flipped bit keeps the length, so only the hash differs.
  altered[0] ^= 1;
  // An answer whose data is a byte string, as large files travel.
  auto as_byte_string = [](const std::string& h, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    codec::CborWriter w(out);
    // Written by hand to force the byte string form for a small file. The head carries major type
    // 2 and the length, and the raw bytes must follow it directly.
    w.map(4), w.key("type"), w.text("media_data"), w.key("media_hash"), w.text(h), w.key("mime_type"),
        w.text("image/png"), w.key("data"), w.head(2, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  auto cut = as_byte_string(hash, file);
  // The head still promises the seven bytes of "picture" but only six follow, so decoding must
  // fail before any hash is compared.
  cut.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
    Kind kind;
    // Empty means that no file may be left in the store.
    std::string stored_as;  // extension, when stored
  };
  // The intact file named otherwise is stored, since its bytes match the request even though the
  // answer names another hash. The intact other file is refused although its own name and bytes
  // agree.
  const Case cases[] = {
      {"altered bytes", encode(records::MediaData{hash, "image/png", altered}), Kind::mismatch, ""},
      {"another intact file", encode(records::MediaData{crypto::sha256_hex(other), "image/png", other}), Kind::mismatch,
       ""},
      {"intact file named otherwise", encode(records::MediaData{crypto::sha256_hex(other), "image/png", file}),
       Kind::stored, "png"},
      {"svg lands as bin", encode(records::MediaData{hash, "image/svg+xml", file}), Kind::stored, "bin"},
      {"refusal", encode(records::MediaError{"Not a contact"}), Kind::refused, ""},
      {"byte string", as_byte_string(hash, file), Kind::stored, "png"},
      {"byte string cut short", cut, Kind::undecodable, ""},
      {"altered byte string", as_byte_string(hash, altered), Kind::mismatch, ""},
      {"past the largest file", as_byte_string(hash, std::vector<std::uint8_t>(services::kMaxMediaBytes + 1)),
       Kind::undecodable, ""},
      {"unknown type", {0xa1, 0x64, 't', 'y', 'p', 'e', 0x61, 'x'}, Kind::undecodable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case stored under the same hash; otherwise a later refused case would
    // still find a file.
    fs::remove_all(media_->media_dir() / hash.substr(0, 2));
    const auto outcome = take_media_answer(media_.get(), hash, c.answer);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
    auto path = media_->get_media_path(hash);
    // Checks the store itself and not just the reported kind: a file must exist exactly when an
    // extension is expected.
    EXPECT_EQ(path.has_value(), !c.stored_as.empty());
    if (path) {
      EXPECT_EQ(path->extension().string(), "." + c.stored_as);
    }
  }
  // The answer is intact, so the missing store alone decides the outcome.
  EXPECT_EQ(take_media_answer(nullptr, hash, encode(records::MediaData{hash, "image/png", file})).kind, Kind::no_store);
}

TEST_F(MediaExchangeTest, a_stored_file_gives_its_kind_to_the_rows_that_list_it_by_hash) {
  // The smallest header that names a WAVE file, without any sound in it.
  const std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
  const std::string hash = crypto::sha256_hex(wav);
  const std::string author = friend_.to_base58();
  services::test::add_remote_post(*db_, "tune", author, 100);
  // The post lists the hash before the file has arrived, so the row has to get its kind later.
  ASSERT_TRUE(*db::add_listed_post_media(*db_, "tune", author, std::vector<std::string>{hash}));
  std::vector<std::uint8_t> answer;
  // The answer claims only an octet stream, so the audio/wav expected below has to come from the
  // bytes.
  records::encode_media_fetch_response(records::MediaData{hash, "application/octet-stream", wav}, answer);
  ASSERT_EQ(take_media_answer(media_.get(), hash, answer).kind, Kind::stored);
  // Read again after the file was stored: taking the answer must also have updated the row that
  // was already there.
  const auto row = db::list_post_media(*db_, "tune").value().at(0);
  EXPECT_EQ(row.media_type, "audio");
  EXPECT_EQ(row.mime_type, "audio/wav");
}

}  // namespace
}  // namespace ostrel::p2p
