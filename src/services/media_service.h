// The media store: files named by the lowercase hexadecimal SHA-256 of their
// bytes, under MEDIA/HH/HASH.EXT in the folder "media" beside the database.
// The file system is its only state.
//
// A store writes a temporary file in the sub-folder, flushes it to disk and
// renames it into place, so a file under a hash name is always whole; an
// existing file is replaced only when its size differs from the bytes being
// stored. Temporary files left by an interrupted store are removed when the
// service is created. Lookups take a hash in either letter case, look for the
// lowercase name and find regular files only.
//
// Thread safety: every member may be called from any thread. File work is
// blocking; callers on the command or network threads move it onto
// `file_executor()` (see run_file_work).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/services/run_on.h"

namespace ostrel::db {
class Database;
}

namespace ostrel::services {

inline constexpr std::string_view kMediaLogTarget = "ostrel_lib::services::media_service";
// Largest media file the store takes, in bytes.
inline constexpr std::size_t kMaxMediaBytes = 10'485'760;
// Name prefix of the store's temporary files.
inline constexpr std::string_view kMediaTempPrefix = ".tmp-";

// The extension a MIME type is stored under ("bin" for any text not in the
// table, compared exactly).
std::string_view media_extension_for_mime(std::string_view mime_type);
// The MIME type a stored file's extension is shown as
// ("application/octet-stream" for any other text).
std::string_view mime_type_for_extension(std::string_view extension);
// 64 hexadecimal digits in either letter case.
bool is_hex_media_hash(std::string_view hash);
// 64 lowercase hexadecimal digits: the only form taken from outside.
bool is_lowercase_media_hash(std::string_view hash);
// The stored file of `hash` in a media folder (this profile's or another's),
// probing the extensions in their fixed order; the errors of get_media_path.
Result<std::filesystem::path> find_media_file(const std::filesystem::path& media_dir, std::string_view hash);

class MediaService {
 public:
  // Creates the folder "media" in `data_dir` (with missing parents) and
  // removes temporary files an interrupted store left behind. Io on failure.
  static Result<std::shared_ptr<MediaService>> create(const std::filesystem::path& data_dir,
                                                      std::shared_ptr<db::Database> db);
  ~MediaService();
  MediaService(const MediaService&) = delete;
  MediaService& operator=(const MediaService&) = delete;

  // Stores the bytes under their hash with the extension of `mime_type` and
  // returns the hash (a failed fetch kept for it is forgotten). Validation "Media too large" past kMaxMediaBytes
  // (nothing written); Io when a folder or the file cannot be written (no
  // temporary file stays).
  Result<std::string> store_media(std::span<const std::uint8_t> data, std::string_view mime_type);
  // The stored file of a hash, probing the extensions in their fixed order.
  // InvalidData "Invalid media hash: {hash}" unless 64 hexadecimal digits;
  // NotFound "Media file not found for hash: {hash}".
  Result<std::filesystem::path> get_media_path(std::string_view hash) const;
  // The whole stored file; the lookup's errors, or Io when it cannot be read.
  Result<std::vector<std::uint8_t>> get_media_bytes(std::string_view hash) const;

  // Whether `hash` is attached to a standing post of `author_peer_id` (the
  // files the media server hands out). DatabaseString on a store failure.
  Result<bool> is_attached_to_standing_post(std::string_view hash, std::string_view author_peer_id) const;
  // Whether a stored message the local identity sent to `recipient_peer_id`
  // names `hash` as an attachment. DatabaseString on a store failure.
  Result<bool> is_attached_to_message_sent_to(std::string_view hash, std::string_view recipient_peer_id) const;

  // Post media rows of `hash` whose type is not known yet take the type of
  // the file's bytes (media_file_type); bytes of no known kind leave them
  // without a kind, as "application/octet-stream". DatabaseString on a
  // store failure.
  Result<void> settle_listed_type(std::string_view hash, std::span<const std::uint8_t> bytes) const;

  // Keeps that fetching `hash` (64 lowercase hexadecimal digits) from a peer
  // failed for good, with the peer's reason, until the file is stored;
  // nothing for another hash or a file already here. DatabaseString on a
  // store failure.
  Result<void> remember_fetch_failure(std::string_view hash, std::string_view error) const;
  // The kept reason of a failed fetch of `hash` (either letter case), if any.
  // DatabaseString on a store failure.
  Result<std::optional<std::string>> fetch_failure(std::string_view hash) const;

  const std::filesystem::path& media_dir() const { return media_dir_; }
  // Where blocking file work runs.
  boost::asio::any_io_executor file_executor() { return files_.get_executor(); }

 private:
  MediaService(std::filesystem::path media_dir, std::shared_ptr<db::Database> db);
  void remove_leftover_temp_files() const;

  std::filesystem::path media_dir_;
  std::shared_ptr<db::Database> db_;
  boost::asio::thread_pool files_{4};
};

// Runs `work` on the media service's file threads and resumes the caller on
// its own executor with the result.
template <class F>
auto run_file_work(MediaService& media, F work) -> boost::asio::awaitable<decltype(work())> {
  return run_on(media.file_executor(), std::move(work));
}

}  // namespace ostrel::services
