/*
 * Handlers that put media into the media service's store and read it back, with a size-limited
 * file reader beside them. Those that work on the store take their arguments first, pack them with
 * the service into a job and await it through run_file_work; the job owns copies or moved values,
 * so it does not depend on the call. Failures come back as texts, made either inside the job or
 * after the wait. The type query looks at the given bytes alone and needs neither service nor job.
 */
#include "src/commands/media/media_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/crypto/base64.h"
#include "src/platform/unique_fd.h"
#include "src/services/media_kind.h"
#include "src/services/media_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;
using ipc::Call;
using ipc::CommandFailure;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::MediaService;

constexpr std::string_view kMediaKey = "mediaService";

// The "data" argument's bytes: the bridge hands a long byte array over as
// one binary value; anything else is read as a sequence of numbers.
ipc::Extracted<std::vector<std::uint8_t>> data_arg(Call& call) {
  // Each test guards the next: the body may be no Json, no object, or have no binary "data". In
  // those cases call.arg below decides, and also supplies the error for a missing or malformed
  // value.
  if (const auto* body = std::get_if<Json>(&call.body()); body && body->is_object()) {
    if (auto it = body->find("data"); it != body->end() && it->is_binary()) {
      const auto& bytes = it->get_binary();
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
  }
  return call.arg<std::vector<std::uint8_t>>("data");
}

CommandFailure store_failure(const AppError& err) {
  return CommandFailure::text("Failed to store media: " + err.display());
}

// The data URL of a stored file, or the command's failure text.
ipc::Extracted<std::string> media_url(MediaService& media, const std::string& hash) {
  auto path = media.get_media_path(hash);
  if (!path) {
    // Only a file that is not there can have a recorded fetch failure. The two tests on failure
    // differ: the first says that the record could be read, the second that it holds a reason.
    // Without both, the plain lookup error is reported.
    if (path.error().kind() == ErrorKind::NotFound) {
      if (auto failure = media.fetch_failure(hash); failure && *failure) {
        return CommandFailure::text(std::string(kMediaFetchFailedText) + ": " + **failure);
      }
    }
    return CommandFailure::text("Media not found: " + path.error().display());
  }
  auto bytes = media.get_media_bytes(hash);
  if (!bytes) {
    const AppError& err = bytes.error();
    if (err.kind() == ErrorKind::Io) return CommandFailure::text("Failed to read media file: " + err.text());
    // The file went between lookup and read.
    return CommandFailure::text("Media not found: " + err.display());
  }
  // extension() keeps its dot, so ".png" becomes "png" for the type lookup, and a name without an
  // extension stays empty. The type follows the stored file's name, not its bytes.
  std::string ext = path->extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return std::string("data:") + std::string(services::mime_type_for_extension(ext)) + ";base64," +
         crypto::base64_encode(*bytes);
}

asio::awaitable<CommandResult> store_media(Call& call) {
  auto media = call.state<MediaService>(kMediaKey);
  if (!media) co_return media.error();
  auto file_path = call.arg<std::string>("filePath");
  if (!file_path) co_return file_path.error();
  auto mime_type = call.arg<std::string>("mimeType");
  if (!mime_type) co_return mime_type.error();
  auto service = *media;
  // The job is a named local: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto job = [service, path = *file_path, mime = *mime_type]() -> ipc::Extracted<std::string> {
        auto bytes = read_media_file(path, services::kMaxMediaBytes);
        // read_media_file returns a complete text, so it passes unchanged; an error of the service
        // still needs the prefix from store_failure.
        if (!bytes) return CommandFailure::text(bytes.error());
        auto hash = service->store_media(*bytes, mime);
        if (!hash) return store_failure(hash.error());
        return std::move(*hash);
      };
  auto stored = co_await services::run_file_work(*service, std::move(job));
  if (!stored) co_return stored.error();
  co_return Json(*stored);
}

asio::awaitable<CommandResult> store_media_bytes(Call& call) {
  auto media = call.state<MediaService>(kMediaKey);
  if (!media) co_return media.error();
  auto data = data_arg(call);
  if (!data) co_return data.error();
  auto mime_type = call.arg<std::string>("mimeType");
  if (!mime_type) co_return mime_type.error();
  auto service = *media;
  // The bytes are moved into the job because they can be large; data must not be used after this
  // line.
  auto job = [service, bytes = std::move(*data), mime = *mime_type] { return service->store_media(bytes, mime); };
  auto hash = co_await services::run_file_work(*service, std::move(job));
  // This job returns the service's own error, so the text is made here, after the wait, and not
  // inside the job as in store_media.
  if (!hash) co_return store_failure(hash.error());
  co_return Json(*hash);
}

asio::awaitable<CommandResult> get_media_url(Call& call) {
  auto media = call.state<MediaService>(kMediaKey);
  if (!media) co_return media.error();
  auto hash = call.arg<std::string>("hash");
  if (!hash) co_return hash.error();
  auto service = *media;
  auto job = [service, h = *hash] { return media_url(*service, h); };
  auto url = co_await services::run_file_work(*service, std::move(job));
  if (!url) co_return url.error();
  co_return Json(std::move(*url));
}

asio::awaitable<CommandResult> has_media(Call& call) {
  auto media = call.state<MediaService>(kMediaKey);
  if (!media) co_return media.error();
  auto hash = call.arg<std::string>("hash");
  if (!hash) co_return hash.error();
  auto service = *media;
  // A lookup error of whatever kind counts as "not here", so the command answers false and does
  // not fail.
  auto job = [service, h = *hash] { return service->get_media_path(h).has_value(); };
  const bool found = co_await services::run_file_work(*service, std::move(job));
  co_return Json(found);
}

// What the bytes of a file are, read as the store reads them: {kind,
// mimeType}, or null for bytes of no known kind.
asio::awaitable<CommandResult> get_media_file_type(Call& call) {
  auto data = data_arg(call);
  if (!data) co_return data.error();
  // Exactly kMaxMediaBytes is still accepted, the same bound that store_media passes to
  // read_media_file.
  if (data->size() > services::kMaxMediaBytes) co_return CommandFailure::text("Media too large");
  const auto type = services::media_file_type(*data);
  if (!type) co_return Json(nullptr);
  co_return Json{{"kind", type->kind}, {"mimeType", type->mime}};
}

}  // namespace

boost::system::result<std::vector<std::uint8_t>, std::string> read_media_file(const std::string& path,
                                                                                std::size_t limit) {
  // The common form of the read failures. The two "too large" results go round it and carry the
  // prefix of a store failure.
  auto failed = [&](std::string_view why) { return fmt::format("Failed to read file {}: {}", path, why); };
  // Non-blocking, so that opening a FIFO never waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(IoError::from_errno(errno).message);
  // Owns the descriptor from here on, so each return below closes it.
  platform::UniqueFd closer(fd);
  struct stat st{};
  // Asks the open descriptor and not the path, so the checks hold for the file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return failed(IoError::from_errno(errno).message);
  if (S_ISDIR(st.st_mode)) return failed(IoError::from_errno(EISDIR).message);
  if (!S_ISREG(st.st_mode)) return failed("Not a regular file");
  // Refuses by the reported size before a buffer is allocated; with a limit of 10, a size of 10
  // passes and 11 does not.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return "Failed to store media: " + AppError::validation("Media too large").display();
  }
  // The file may grow while it is read: one byte past the limit is enough to know.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  // For a file of 100 bytes the buffer has 101. One read can take the 100, and the next, asking
  // for the spare byte, gets 0 and ends the loop without growing the buffer.
  std::size_t done = 0;
  for (;;) {
    // A full buffer means that the file grew. It is enlarged by 64 KiB but not past limit + 1:
    // with a limit of 100000 and a file that had 50 bytes, the sizes are 51, 65587 and 100001.
    // Once those 100001 are full, the loop stops, as the file is too long.
    if (done == out.size()) {
      if (out.size() > limit) break;
      out.resize(std::min(out.size() + 64 * 1024, limit + 1));
    }
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      // A signal interrupted the call before it read anything; done is unchanged, so the same read
      // is repeated.
      if (errno == EINTR) continue;
      return failed(IoError::from_errno(errno).message);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > limit) return "Failed to store media: " + AppError::validation("Media too large").display();
  // Cuts off the spare byte and whatever else was not filled, also when the file shrank after
  // fstat.
  out.resize(done);
  return out;
}

void register_media_commands(ipc::CommandTable& table) {
  table.add_async("store_media", ErrorForm::Text, store_media);
  table.add_async("store_media_bytes", ErrorForm::Text, store_media_bytes);
  table.add_async("get_media_url", ErrorForm::Text, get_media_url);
  table.add_async("has_media", ErrorForm::Never, has_media);
  table.add_async("get_media_file_type", ErrorForm::Text, get_media_file_type);
}

}  // namespace ostrel::commands
