/*
 * Keeps media files on disk under the SHA-256 of their content and answers questions about them
 * from the database. A file lies in a folder named after the first two hash digits, with an
 * extension taken from its MIME type; look-ups know only the hash and try the extensions in turn.
 * store_media writes through a temporary file and a rename, and create clears temporary files left
 * by an interrupted run. The database may be null: file storage still works, and the database
 * methods then answer false, nothing or plain success.
 */
#include "src/services/media_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "src/codec/hex.h"
#include "src/crypto/random.h"
#include "src/crypto/sha256.h"
#include "src/db/repositories/media_failures_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/db/repositories/sent_media_repo.h"
#include "src/logging/log.h"
#include "src/platform/unique_fd.h"
#include "src/services/media_kind.h"

namespace ostrel::services {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = kMediaLogTarget;

struct MimeExtension {
  std::string_view mime;
  std::string_view extension;
};

// Types not listed, audio among them, are stored as "bin". An extension added here must also go
// into kProbeOrder, or find_media_file will not find the files written with it.
constexpr std::array<MimeExtension, 13> kExtensionForMime{{
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"image/bmp", "bmp"},
    {"image/x-icon", "ico"},
    {"image/vnd.microsoft.icon", "ico"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"video/x-matroska", "mkv"},
}};

constexpr std::array<MimeExtension, 13> kMimeForExtension{{
    {"image/jpeg", "jpg"},
    {"image/jpeg", "jpeg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"image/bmp", "bmp"},
    {"image/x-icon", "ico"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"video/x-matroska", "mkv"},
}};

// Lookups try these in order; "jpeg" is never written but still found.
constexpr std::array<std::string_view, 14> kProbeOrder{"jpg", "jpeg", "png", "gif", "webp", "svg", "bmp",
                                                       "ico", "mp4",  "webm", "mov", "avi", "mkv", "bin"};

bool is_hex_digit(char c, bool upper_allowed) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_allowed && c >= 'A' && c <= 'F');
}

// 64 hex digits are a SHA-256. Since nothing else passes, no slash or dot from a caller gets into
// the paths built from a hash.
bool is_hash(std::string_view hash, bool upper_allowed) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!is_hex_digit(c, upper_allowed)) return false;
  }
  return true;
}

// Changes only A to F, which is enough because callers check with is_hex_media_hash first.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

AppError io_errno(int err) { return AppError::io(IoError::from_errno(err)); }

using Fd = platform::UniqueFd;

Result<void> write_all(int fd, std::span<const std::uint8_t> data) {
  if (const int err = platform::write_fully(fd, data.data(), data.size())) return io_errno(err);
  return {};
}

// Writes `data` to a fresh temporary file in `folder`, flushes it and renames
// it to `target`; the temporary file goes on any failure.
Result<void> write_file_atomically(const fs::path& folder, const fs::path& target, std::span<const std::uint8_t> data) {
  const auto nonce = crypto::random_array<8>();
  // The temporary file lies in the target's own folder because a rename cannot cross file systems.
  // O_EXCL below makes a name clash an error instead of overwriting another write's data.
  const fs::path temp = folder / (std::string(kMediaTempPrefix) + codec::to_hex(nonce));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return io_errno(errno);
  // The error number is passed in before unlink runs, as unlink may change errno.
  auto fail = [&](int err) -> Result<void> {
    ::unlink(temp.c_str());
    return io_errno(err);
  };
  if (auto w = write_all(fd.get(), data); !w) {
    ::unlink(temp.c_str());
    return w.error();
  }
  // The data must reach the disk before the name does; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the file is already in place, so a failure here is not reported.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

std::string_view media_extension_for_mime(std::string_view mime_type) {
  for (const auto& e : kExtensionForMime) {
    if (e.mime == mime_type) return e.extension;
  }
  return "bin";
}

// Expects a lowercase extension without its dot; "JPG" or ".jpg" gives the default.
std::string_view mime_type_for_extension(std::string_view extension) {
  for (const auto& e : kMimeForExtension) {
    if (e.extension == extension) return e.mime;
  }
  return "application/octet-stream";
}

bool is_hex_media_hash(std::string_view hash) { return is_hash(hash, true); }
bool is_lowercase_media_hash(std::string_view hash) { return is_hash(hash, false); }

MediaService::MediaService(fs::path media_dir, std::shared_ptr<db::Database> db)
    : media_dir_(std::move(media_dir)), db_(std::move(db)) {}

// Runs before the members are destroyed, so they are still alive during the join.
MediaService::~MediaService() { files_.join(); }

Result<std::shared_ptr<MediaService>> MediaService::create(const fs::path& data_dir,
                                                           std::shared_ptr<db::Database> db) {
  fs::path media_dir = data_dir / "media";
  std::error_code ec;
  fs::create_directories(media_dir, ec);
  if (ec) return AppError::io(IoError::from(ec));
  std::shared_ptr<MediaService> service(new MediaService(std::move(media_dir), std::move(db)));
  // Done before the service is handed out, so none of its own writes can be under way and lose its
  // temporary file.
  service->remove_leftover_temp_files();
  return service;
}

void MediaService::remove_leftover_temp_files() const {
  std::error_code ec;
  for (fs::directory_iterator sub(media_dir_, ec), end; !ec && sub != end; sub.increment(ec)) {
    if (!sub->is_directory(ec) || sub->is_symlink(ec)) continue;
    // Separate from `ec`, so that one unreadable folder does not end the outer walk.
    std::error_code inner;
    for (fs::directory_iterator f(sub->path(), inner); !inner && f != end; f.increment(inner)) {
      if (f->path().filename().string().starts_with(kMediaTempPrefix)) {
        std::error_code rm;
        fs::remove(f->path(), rm);
      }
    }
  }
}

// The returned hash is the key for all later look-ups. Content whose hash begins with ab, stored
// as image/png, goes to media/ab/ under the full hash plus ".png". The same bytes stored under
// another type may get a second file; find_media_file then returns the one whose extension comes
// first in kProbeOrder.
Result<std::string> MediaService::store_media(std::span<const std::uint8_t> data, std::string_view mime_type) {
  if (data.size() > kMaxMediaBytes) return AppError::validation("Media too large");
  std::string hash = crypto::sha256_hex(data);
  const fs::path folder = media_dir_ / hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return AppError::io(IoError::from(ec));
  const fs::path target = folder / (hash + "." + std::string(media_extension_for_mime(mime_type)));

  struct stat st{};
  // A regular file of the right size counts as already stored, without reading it again. A file of
  // another size is replaced, and so is a symbolic link, since lstat does not follow it and rename
  // replaces the link itself.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == data.size()) {
    if (logging::enabled(logging::Level::Debug, kLog)) {
      logging::write(logging::Level::Debug, kLog, __FILE__, __LINE__, "Media file already exists, skipping write",
                     {{"hash", hash}});
    }
  } else {
    if (auto w = write_file_atomically(folder, target, data); !w) return w.error();
    if (logging::enabled(logging::Level::Info, kLog)) {
      logging::write(logging::Level::Info, kLog, __FILE__, __LINE__, "Stored media file",
                     {{"hash", hash}, {"size", std::to_string(data.size())}, {"mime", std::string(mime_type)}});
    }
  }
  // The file is here: a failed fetch of it says nothing any more.
  if (db_) {
    // A failure here is only logged, because the media itself has been stored.
    if (auto forgot = db::forget_media_fetch_failure(*db_, hash); !forgot) {
      OSTREL_WARN(kLog, "Failed to forget a failed fetch of media {}: {}", hash, forgot.error().display());
    }
  }
  return hash;
}

Result<fs::path> MediaService::get_media_path(std::string_view hash) const { return find_media_file(media_dir_, hash); }

Result<fs::path> find_media_file(const fs::path& media_dir, std::string_view hash) {
  // Must come before substr and the path. A malformed hash gives invalid_data, a missing file
  // not_found, so callers can tell them apart.
  if (!is_hex_media_hash(hash)) return AppError::invalid_data("Invalid media hash: " + std::string(hash));
  const std::string name = lowercase(hash);
  const fs::path folder = media_dir / name.substr(0, 2);
  for (std::string_view ext : kProbeOrder) {
    fs::path candidate = folder / (name + "." + std::string(ext));
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return AppError::not_found("Media file not found for hash: " + std::string(hash));
}

Result<std::vector<std::uint8_t>> MediaService::get_media_bytes(std::string_view hash) const {
  auto path = get_media_path(hash);
  if (!path) return path.error();
  // The file may have gone or changed since the look-up, so the checks below use the open
  // descriptor and not the path.
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return io_errno(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return io_errno(errno);
  // Opening a directory for reading succeeds, so the type has to be tested separately.
  if (!S_ISREG(st.st_mode)) return io_errno(EISDIR);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  for (;;) {
    // The size from fstat is only a first guess; end of file is known when read returns 0. For 100
    // bytes the buffer fills, grows to 65636, the next read gives 0 and the buffer is cut back to
    // 100. Growing also keeps an empty file from asking for zero bytes.
    if (done == out.size()) out.resize(out.size() + 64 * 1024);
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// False means not attached or no database; a failed query is an error, so the two are not
// confused.
Result<bool> MediaService::is_attached_to_standing_post(std::string_view hash, std::string_view author_peer_id) const {
  if (!db_) return false;
  auto attached = db::is_media_of_standing_post(*db_, hash, author_peer_id);
  if (!attached) return AppError::database_string(attached.error().display());
  return *attached;
}

Result<void> MediaService::settle_listed_type(std::string_view hash, std::span<const std::uint8_t> bytes) const {
  if (!db_) return {};
  // Bytes of no known type are settled as well, as application/octet-stream.
  const auto type = media_file_type(bytes);
  auto settled = db::settle_listed_media_type(*db_, hash, type ? type->kind : std::string_view(""),
                                              type ? type->mime : std::string_view("application/octet-stream"));
  if (!settled) return AppError::database_string(settled.error().display());
  return {};
}

Result<bool> MediaService::is_attached_to_message_sent_to(std::string_view hash,
                                                          std::string_view recipient_peer_id) const {
  if (!db_) return false;
  auto attached = db::is_media_of_message_sent_to(*db_, hash, recipient_peer_id);
  if (!attached) return AppError::database_string(attached.error().display());
  return *attached;
}

Result<void> MediaService::remember_fetch_failure(std::string_view hash, std::string_view error) const {
  // Does nothing, and reports success, when the file is already here or the hash is not in
  // lowercase. Only lowercase keys are written because fetch_failure looks them up in that form.
  if (!db_ || !is_lowercase_media_hash(hash) || find_media_file(media_dir_, hash)) return {};
  auto kept = db::remember_media_fetch_failure(*db_, hash, error);
  if (!kept) return AppError::database_string(kept.error().display());
  return {};
}

Result<std::optional<std::string>> MediaService::fetch_failure(std::string_view hash) const {
  // A malformed hash counts as having no recorded failure, not as an error.
  if (!db_ || !is_hex_media_hash(hash)) return std::optional<std::string>{};
  auto failure = db::media_fetch_failure(*db_, lowercase(hash));
  if (!failure) return AppError::database_string(failure.error().display());
  return std::move(*failure);
}

}  // namespace ostrel::services
