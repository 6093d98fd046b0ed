// The media store and its commands: names by hash and type, whole files only,
// lookups in either letter case, the bounds on what is stored, and the texts
// the page receives.
#include <sys/stat.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/commands/media/media_commands.h"
#include "src/crypto/sha256.h"
#include "src/db/repositories/media_failures_repo.h"
#include "src/ipc/dispatcher.h"
#include "src/services/media_service.h"
#include "tests/db/db_test_util.h"

namespace ostrel::commands::test {
namespace {

namespace fs = std::filesystem;
using ipc::Json;
using services::MediaService;

// The SHA-256 of "abc", used as the expected file name; its first two characters, "ba", name the
// subfolder.
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The SHA-256 of empty input, stored under "e3".
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Lists everything that is not a folder, as paths relative to dir. Sorting is needed because
// directory iteration has no fixed order. The folder must exist, or the iterator throws.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a real MediaService on a temporary folder and the media commands on a real dispatcher. Both
// work on the same service object, so a test can store through a command and look at the result
// through media_, or the other way round. Without a database argument the service runs with no
// place to keep fetch failures.
class MediaTest : public ::testing::Test {
 protected:
  explicit MediaTest(std::shared_ptr<db::Database> db = nullptr)
      : db_(std::move(db)), app_(state_, events_), dispatcher_(table_, app_, ioc_.get_executor()) {
    auto media = MediaService::create(dir_.path(), db_);
    EXPECT_TRUE(media) << media.error().display();
    media_ = *media;
    register_media_commands(table_);
    state_.manage(media_, {"mediaService"});
  }

  fs::path media_dir() const { return dir_.path() / "media"; }
  // Stores and returns the hash. On failure the test is marked failed and goes on with an empty
  // string.
  std::string store(std::string_view data, std::string_view mime) {
    auto hash = media_->store_media(bytes_of(data), mime);
    EXPECT_TRUE(hash) << hash.error().display();
    return hash ? *hash : std::string();
  }
  // Runs one command to its end: invoke starts it, the loop works off whatever it posted, and the
  // resolver puts the reply in out. The resolver refers to a local variable, so the loop must be
  // drained before returning.
  ipc::Reply call(std::string_view name, const Json& args) {
    std::optional<ipc::Reply> out;
    ipc::Resolver resolve = [&](ipc::Reply r) { out = std::move(r); };
    EXPECT_TRUE(dispatcher_.invoke(name, ipc::RequestBody(args), resolve)) << name;
    // An io_context that has run out of work stays stopped, and run would return at once on the
    // second call without this restart.
    ioc_.restart();
    ioc_.run();
    EXPECT_TRUE(out.has_value()) << name;
    return out.value_or(ipc::Reply{});
  }
  Json ok(std::string_view name, const Json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.value;
  }
  // The plain text of a failure.
  std::string fail(std::string_view name, const Json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << ": " << r.value.dump();
    // Failures are expected as plain strings. Any other value is dumped, so that a mismatch shows
    // what arrived.
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  // Members are built in this order and destroyed in reverse. app_ takes state_ and events_, and
  // dispatcher_ takes table_, app_ and the executor of ioc_, so it has to come last.
  db::test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<MediaService> media_;
  boost::asio::io_context ioc_;
  ipc::AppState state_;
  ipc::EventHub events_;
  ipc::AppHandle app_;
  ipc::CommandTable table_;
  ipc::Dispatcher dispatcher_;
};

TEST_F(MediaTest, files_are_named_by_hash_with_the_extension_of_their_type) {
  struct Case {
    std::string mime;
    std::string ext;
    std::string shown_as;
  };
  // shown_as is found from the extension, so the way back need not give the type that was stored:
  // "image/vnd.microsoft.icon" becomes "ico" and returns as "image/x-icon". Types outside the
  // table share "bin".
  const Case cases[] = {
      {"image/jpeg", "jpg", "image/jpeg"},          {"image/png", "png", "image/png"},
      {"image/gif", "gif", "image/gif"},            {"image/webp", "webp", "image/webp"},
      {"image/svg+xml", "svg", "image/svg+xml"},    {"image/bmp", "bmp", "image/bmp"},
      {"image/x-icon", "ico", "image/x-icon"},      {"image/vnd.microsoft.icon", "ico", "image/x-icon"},
      {"video/mp4", "mp4", "video/mp4"},            {"video/webm", "webm", "video/webm"},
      {"video/quicktime", "mov", "video/quicktime"}, {"video/x-msvideo", "avi", "video/x-msvideo"},
      {"video/x-matroska", "mkv", "video/x-matroska"},
      // Only exact table entries count.
      {"image/jpg", "bin", "application/octet-stream"}, {"IMAGE/PNG", "bin", "application/octet-stream"},
      {"image/png; charset=x", "bin", "application/octet-stream"}, {"", "bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(services::media_extension_for_mime(c.mime), c.ext);
    EXPECT_EQ(services::mime_type_for_extension(c.ext), c.shown_as);
  }
  // "jpeg" is understood when read, although image/jpeg is stored as "jpg".
  EXPECT_EQ(services::mime_type_for_extension("jpeg"), "image/jpeg");

  const std::string hash = store("abc", "image/png");
  EXPECT_EQ(hash, kAbcHash);
  // The path is the first two characters of the hash, then the whole hash with the extension.
  EXPECT_EQ(files_under(media_dir()), std::vector<std::string>{"ba/" + kAbcHash + ".png"});
  // Empty data is valid and gives a file of zero bytes. Plain text is not in the type table, so it
  // ends in .bin.
  EXPECT_EQ(store("", "text/plain"), kEmptyHash);
  EXPECT_TRUE(fs::exists(media_dir() / "e3" / (kEmptyHash + ".bin")));
  EXPECT_EQ(fs::file_size(media_dir() / "e3" / (kEmptyHash + ".bin")), 0u);
}

TEST_F(MediaTest, a_store_keeps_whole_files_and_replaces_a_torn_one) {
  const fs::path png = media_dir() / "ba" / (kAbcHash + ".png");
  store("abc", "image/png");
  // Kept to show that storing the same bytes again does not rewrite the file.
  const auto first_write = fs::last_write_time(png);
  EXPECT_EQ(store("abc", "image/png"), kAbcHash);  // same size: left alone
  EXPECT_EQ(fs::last_write_time(png), first_write);

  // A file cut short by a crash is replaced by the whole bytes.
  std::ofstream(png, std::ios::trunc) << "ab";
  store("abc", "image/png");
  EXPECT_EQ(fs::file_size(png), 3u);

  // The same bytes under another type: a second file; lookups prefer jpg.
  store("abc", "image/jpeg");
  EXPECT_EQ(media_->get_media_path(kAbcHash)->filename(), kAbcHash + ".jpg");
  EXPECT_EQ(files_under(media_dir()),
            (std::vector<std::string>{"ba/" + kAbcHash + ".jpg", "ba/" + kAbcHash + ".png"}));

  // The media folder removed while running: the next store makes it again.
  fs::remove_all(media_dir());
  // A lookup fails while the folder is gone; it does not make the folder again.
  EXPECT_FALSE(media_->get_media_path(kAbcHash));
  store("abc", "image/gif");
  EXPECT_TRUE(media_->get_media_path(kAbcHash));
}

TEST_F(MediaTest, failed_or_oversize_stores_leave_nothing_behind) {
  // One byte above the limit is refused; the vector of exactly the limit below must pass.
  const std::vector<std::uint8_t> big(services::kMaxMediaBytes + 1, 7);
  auto refused = media_->store_media(big, "image/png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Validation error: Media too large");
  const std::vector<std::uint8_t> limit(services::kMaxMediaBytes, 7);
  EXPECT_TRUE(media_->store_media(limit, "image/png"));

  // A folder standing under the file's name: the store fails, no temporary file stays.
  fs::create_directories(media_dir() / "ba" / (kAbcHash + ".jpg"));
  auto blocked = media_->store_media(bytes_of("abc"), "image/jpeg");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  // The whole media folder is searched, because a left temporary file could lie in any subfolder.
  for (const auto& f : files_under(media_dir())) EXPECT_EQ(f.find(services::kMediaTempPrefix), std::string::npos) << f;

  // Temporary files an interrupted store left are removed at start.
  std::ofstream(media_dir() / "ba" / ".tmp-0011223344556677") << "half";
  ASSERT_TRUE(MediaService::create(dir_.path(), nullptr));
  EXPECT_FALSE(fs::exists(media_dir() / "ba" / ".tmp-0011223344556677"));
}

TEST_F(MediaTest, lookups_check_the_hash_and_find_regular_files_in_either_case) {
  store("abc", "image/png");
  std::string upper = kAbcHash;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An uppercase hash leads to the file under its lowercase name.
  EXPECT_EQ(media_->get_media_path(upper)->filename(), kAbcHash + ".png");
  EXPECT_EQ(*media_->get_media_bytes(upper), bytes_of("abc"));

  // Some entries are wrong in length and others only in content. "../" with the remaining 61
  // characters is 64 long, and so are 62 characters with a two-byte letter; a check of the length
  // alone would let both through to the path.
  const std::string bad[] = {"xyz", kAbcHash.substr(0, 63), kAbcHash + "0", "../" + kAbcHash.substr(3),
                             kAbcHash.substr(0, 63) + "g", kAbcHash.substr(0, 63) + " ",
                             kAbcHash.substr(0, 62) + "\xc3\xa9"};
  for (const auto& h : bad) {
    SCOPED_TRACE(h);
    auto path = media_->get_media_path(h);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().display(), "Invalid data: Invalid media hash: " + h);
  }
  // A well-formed hash without a file is a different failure: not found, where the ones above are
  // invalid data.
  const std::string absent(64, 'a');
  EXPECT_EQ(media_->get_media_path(absent).error().display(), "Not found: Media file not found for hash: " + absent);

  // Only regular files with a probed extension count.
  fs::create_directories(media_dir() / "aa" / (absent + ".jpg"));
  std::ofstream(media_dir() / "aa" / (absent + ".txt")) << "x";
  EXPECT_EQ(media_->get_media_path(absent).error().kind(), ErrorKind::NotFound);
}

TEST_F(MediaTest, commands_store_bytes_and_files_and_answer_data_urls) {
  // 97, 98 and 99 are the bytes of "abc". Their type is not in the table, so the URL below names
  // application/octet-stream.
  EXPECT_EQ(ok("store_media_bytes", {{"data", {97, 98, 99}}, {"mimeType", "text/plain"}}), kAbcHash);
  EXPECT_EQ(ok("get_media_url", {{"hash", kAbcHash}}), "data:application/octet-stream;base64,YWJj");
  EXPECT_EQ(ok("has_media", {{"hash", kAbcHash}}), true);
  // has_media answers false for a malformed hash, where get_media_url fails with a text.
  EXPECT_EQ(ok("has_media", {{"hash", "xyz"}}), false);

  struct UrlCase {
    std::string data;
    std::string mime;
    std::string url;
  };
  // Lengths 3, 2, 1 and 0 cover the base64 endings: no padding, one "=", two "=" and nothing at
  // all after the comma.
  const UrlCase urls[] = {
      {"abc", "image/png", "data:image/png;base64,YWJj"},
      {"ab", "image/gif", "data:image/gif;base64,YWI="},
      {"a", "image/webp", "data:image/webp;base64,YQ=="},
      {"", "video/mp4", "data:video/mp4;base64,"},
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u.mime);
    Json data = Json::array();
    for (unsigned char c : u.data) data.push_back(c);
    const Json hash = ok("store_media_bytes", {{"data", data}, {"mimeType", u.mime}});
    // "abc" is held as .bin too; png comes first in the probe.
    EXPECT_EQ(ok("get_media_url", {{"hash", hash}}), u.url);
  }

  // The command puts "Media not found: " before the service's own text, so a malformed hash and a
  // missing file can still be told apart.
  EXPECT_EQ(fail("get_media_url", {{"hash", "xyz"}}), "Media not found: Invalid data: Invalid media hash: xyz");
  const std::string absent(64, 'c');
  EXPECT_EQ(fail("get_media_url", {{"hash", absent}}),
            "Media not found: Not found: Media file not found for hash: " + absent);

  const fs::path file = dir_.path() / "picture.png";
  std::ofstream(file) << "png bytes";
  // The answer is the hash of the file's content; its name and place play no part.
  EXPECT_EQ(ok("store_media", {{"filePath", file.string()}, {"mimeType", "image/png"}}),
            crypto::sha256_hex(std::string_view("png bytes")));
}

// A fetch that failed for good is kept in the profile's store until the file
// is here, and get_media_url says so; the oldest failures go past the bound.
class MediaWithStoreTest : public MediaTest {
 protected:
  // Hands an in-memory database to the base constructor, which passes it on to the service. If
  // opening failed, the pointer is null and the test's first assertion stops it.
  MediaWithStoreTest() : MediaTest(db::test::open_memory_db()) {}
};

// Follows a failure through its whole life: recorded, replaced, shown by get_media_url, dropped
// when the file arrives, and pushed out by newer ones.
TEST_F(MediaWithStoreTest, a_failed_fetch_is_kept_until_the_file_is_stored) {
  ASSERT_TRUE(db_);
  auto count = [&] { return db::test::query_int(*db_, "SELECT COUNT(*) FROM media_fetch_failures"); };
  const std::string absent(64, 'c');
  const std::string not_found = "Media not found: Not found: Media file not found for hash: " + absent;
  EXPECT_EQ(fail("get_media_url", {{"hash", absent}}), not_found);

  ASSERT_TRUE(media_->remember_fetch_failure(kAbcHash, "Media hash mismatch"));
  // A second failure for the same hash replaces the text of the first and adds no row, as the
  // count of 1 further down confirms.
  ASSERT_TRUE(media_->remember_fetch_failure(kAbcHash, "Media not found"));
  EXPECT_EQ(media_->fetch_failure(kAbcHash).value(), std::optional<std::string>("Media not found"));
  std::string upper = kAbcHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The failure was kept under the lowercase hash and is found with the uppercase one. The absent
  // hash has no record and keeps the usual text.
  EXPECT_EQ(fail("get_media_url", {{"hash", upper}}), "Media not found: Media could not be fetched: Media not found");
  EXPECT_EQ(fail("get_media_url", {{"hash", absent}}), not_found);
  EXPECT_EQ(ok("has_media", {{"hash", kAbcHash}}), false);

  // Only lowercase hashes of files not here are kept.
  store("", "image/png");
  // These three calls report success and keep nothing: the first file is already here, the second
  // hash is uppercase and the third is no hash. The one row left is that of "abc".
  ASSERT_TRUE(media_->remember_fetch_failure(kEmptyHash, "late"));
  ASSERT_TRUE(media_->remember_fetch_failure(upper, "upper"));
  ASSERT_TRUE(media_->remember_fetch_failure("xyz", "bad"));
  EXPECT_EQ(count(), 1);

  // The file arriving any way drops the failure.
  EXPECT_EQ(ok("store_media_bytes", {{"data", {97, 98, 99}}, {"mimeType", "image/png"}}), kAbcHash);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(ok("get_media_url", {{"hash", kAbcHash}}), "data:image/png;base64,YWJj");
  // A store of a file already here drops a failure kept meanwhile.
  ASSERT_TRUE(db::remember_media_fetch_failure(*db_, kAbcHash, "Media not found"));
  // The file itself needs no writing this time, but the store must still clear the record.
  store("abc", "image/png");
  EXPECT_EQ(count(), 0);

  // Past the bound the oldest failures go; one failing again is the newest.
  auto hash_of = [](std::size_t i) { return crypto::sha256_hex(std::to_string(i)); };
  // With N as the bound, 0 to N-1 fill the table and N pushes out 0. Adding 0 again pushes out 1,
  // and the last two entries push out 2 and 3. That leaves 4 to N+2 and the renewed 0, which is N
  // rows.
  const std::size_t total = db::kMaxMediaFetchFailures + 3;
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(db::remember_media_fetch_failure(*db_, hash_of(i), "Media not found"));
    if (i == db::kMaxMediaFetchFailures) {
      ASSERT_TRUE(db::remember_media_fetch_failure(*db_, hash_of(0), "again"));
    }
  }
  EXPECT_EQ(count(), static_cast<int>(db::kMaxMediaFetchFailures));
  EXPECT_EQ(media_->fetch_failure(hash_of(0)).value(), std::optional<std::string>("again"));
  for (std::size_t i : {1, 2, 3}) EXPECT_FALSE(media_->fetch_failure(hash_of(i)).value()) << i;
  EXPECT_TRUE(media_->fetch_failure(hash_of(4)).value());
  EXPECT_TRUE(media_->fetch_failure(hash_of(total - 1)).value());
}

// The path comes from the caller, so store_media has to deal with whatever stands there. Each
// refusal must name its cause, and nothing may reach the store.
TEST_F(MediaTest, commands_refuse_what_is_not_a_small_regular_file) {
  const fs::path fifo = dir_.path() / "fifo";
  // Opening a fifo for reading normally waits for a writer. None ever comes here, so the command
  // must refuse it without that wait or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir_.path() / "big";
  std::ofstream(big).put('x');
  // Growing the file by resizing gives it the size without writing all its bytes.
  fs::resize_file(big, services::kMaxMediaBytes + 1);
  const fs::path missing = dir_.path() / "missing.png";
  struct Case {
    std::string path;
    std::string text;
  };
  // What cannot be read fails under "Failed to read file" with the path, while the oversize file
  // gets the same "Failed to store media" text as oversize bytes. /dev/zero never ends, so it has
  // to be refused by its kind and not by counting bytes.
  const Case cases[] = {
      {dir_.path().string(), "Failed to read file " + dir_.path().string() + ": Is a directory (os error 21)"},
      {fifo.string(), "Failed to read file " + fifo.string() + ": Not a regular file"},
      {"/dev/zero", "Failed to read file /dev/zero: Not a regular file"},
      {missing.string(), "Failed to read file " + missing.string() + ": No such file or directory (os error 2)"},
      {big.string(), "Failed to store media: Validation error: Media too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fail("store_media", {{"filePath", c.path}, {"mimeType", "image/png"}}), c.text);
  }
  // A long byte array arrives from the bridge as one binary value.
  EXPECT_EQ(fail("store_media_bytes", {{"data", Json::binary(std::vector<std::uint8_t>(services::kMaxMediaBytes + 1))},
                                       {"mimeType", "image/png"}}),
            "Failed to store media: Validation error: Media too large");

  std::vector<std::uint8_t> picture(100'000, 42);
  const std::string picture_hash = crypto::sha256_hex(picture);
  // The binary form must be stored byte for byte like the array form, which the hash and the bytes
  // read back confirm.
  EXPECT_EQ(ok("store_media_bytes", {{"data", Json::binary(picture)}, {"mimeType", "image/png"}}), picture_hash);
  EXPECT_EQ(media_->get_media_bytes(picture_hash).value(), picture);
  // Removes the only successful store, so that the empty check at the end covers the refused calls
  // alone.
  fs::remove_all(media_dir() / picture_hash.substr(0, 2));

  // Elements must be whole numbers from 0 to 255: 256, -1 and 1.5 are refused while the arguments
  // are read, as is a string in place of the array.
  for (const Json& data : {Json({1, 256}), Json({-1}), Json({1.5}), Json("abc")}) {
    SCOPED_TRACE(data.dump());
    const std::string text = fail("store_media_bytes", {{"data", data}, {"mimeType", "image/png"}});
    EXPECT_TRUE(text.starts_with("invalid args `data` for command `store_media_bytes`")) << text;
  }
  EXPECT_FALSE(fs::exists(media_dir() / "00"));
  std::vector<std::string> stored = files_under(media_dir());
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(stored.empty()) << stored.front();
}

TEST_F(MediaTest, file_type_reads_what_the_bytes_are_and_stores_nothing) {
  using namespace std::literals;
  // Turns the opening bytes into a JSON array and adds 32 zero bytes, so that each sample has some
  // length after its signature. Reading as unsigned char matters for \x89, which must become 137
  // and not a negative number.
  auto with = [](std::string_view head) {
    Json data = Json::array();
    for (unsigned char c : head) data.push_back(c);
    for (int i = 0; i < 32; ++i) data.push_back(0);
    return data;
  };
  struct Case {
    std::string_view head;
    Json answer;
  };
  // The sv suffix keeps the zero bytes inside the RIFF samples; a plain C string would end at the
  // first one. Both samples begin with RIFF, and the four characters at offset 8 decide between
  // audio and video.
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n"sv, Json{{"kind", "image"}, {"mimeType", "image/png"}}},
      {"RIFF\x24\0\0\0WAVE"sv, Json{{"kind", "audio"}, {"mimeType", "audio/wav"}}},
      {"RIFF\x24\0\0\0AVI "sv, Json{{"kind", "video"}, {"mimeType", "video/x-msvideo"}}},
      {"plain text, no media"sv, Json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    EXPECT_EQ(ok("get_media_file_type", {{"data", with(c.head)}}), c.answer);
    // The same bytes go in once more as one binary value and must get the same answer.
    EXPECT_EQ(ok("get_media_file_type", {{"data", Json::binary(with(c.head).get<std::vector<std::uint8_t>>())}}), c.answer);
  }
  // The size limit holds here too, though nothing would be stored, and the text comes without the
  // prefix that the store commands add.
  EXPECT_EQ(fail("get_media_file_type", {{"data", Json::binary(std::vector<std::uint8_t>(services::kMaxMediaBytes + 1))}}),
            "Media too large");
  EXPECT_TRUE(files_under(media_dir()).empty());
}

}  // namespace
}  // namespace ostrel::commands::test
