/*
 * Fetches an update manifest with libcurl and, on request, downloads the package it names,
 * verifies its signature and leaves it in the download folder. Both commands are blocking bodies
 * that on_transfer_thread moves to a small pool while the calling coroutine waits. A check stores
 * its offer in g_pending under a mutex; a download copies that offer, or runs a check of its own
 * when there is none. Package bytes go to a partial file, with progress events sent from the write
 * callback, and the file gets its final name only after verification.
 */
#include "src/ipc/updater_facility.h"

#include <curl/curl.h>

#include <atomic>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "src/app/app_config.h"
#include "src/crypto/minisign.h"
#include "src/crypto/random.h"
#include "src/logging/log.h"
#include "src/platform/curl_global.h"
#include "src/platform/downloads_folder.h"

namespace ostrel::ipc {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "ostrel_lib::ipc::updater_facility";
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kManifestTimeoutSeconds = 30;
constexpr long kLowSpeedSeconds = 60;  // a download that stalls this long fails

// An environment variable set to the empty string counts as not set.
std::optional<std::string> setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Transfers run on threads of their own: a command's body runs on the thread
// of the connection that asked, and a long transfer there would hold back
// that page's events (the download's progress among them) and its requests.
std::atomic<bool> g_stopping{false};

struct TransferPool {
  boost::asio::thread_pool pool{2};
  // At exit a running transfer is aborted rather than waited for.
  ~TransferPool() {
    // The flag has to be set before the join: abort_when_stopping then ends a running transfer,
    // where join alone would wait for it to finish.
    g_stopping = true;
    pool.join();
  }
};

// Built on first use and destroyed at program exit, which is when ~TransferPool runs. With two
// threads, a third command waits in the queue.
boost::asio::thread_pool& transfer_pool() {
  static TransferPool pool;
  return pool.pool;
}

// libcurl calls this regularly during a transfer, also while no data arrives; a nonzero return
// makes curl_easy_perform fail.
int abort_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_stopping ? 1 : 0; }

// Turns a blocking body into an awaitable handler. The Call is captured by reference, so it must
// outlive the co_await, which completes once Body has returned.
template <CommandResult (*Body)(Call&)>
boost::asio::awaitable<CommandResult> on_transfer_thread(Call& call) {
  co_return co_await boost::asio::co_spawn(
      transfer_pool(), [&call]() -> boost::asio::awaitable<CommandResult> { co_return Body(call); },
      boost::asio::use_awaitable);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Common transfer settings: the URL rule holds for every hop (no
// redirects are followed), and only http and https are spoken.
std::unique_ptr<CURL, CurlDeleter> make_transfer(const std::string& url) {
  platform::ensure_curl_global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would not work with transfers on several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // An HTTP status of 400 or above fails the transfer, so an error page is not taken for a
  // manifest or a package.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Ostrel updater");
  // libcurl leaves the progress callback uncalled unless this is 0, and the abort at exit depends
  // on that callback.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
  return curl;
}

struct ManifestSink {
  std::string body;
  bool too_large = false;
};

std::size_t on_manifest_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<ManifestSink*>(user);
  const std::size_t len = size * n;
  // Tested before appending, so the body never passes the limit: 65536 bytes in total are
  // accepted, one more is refused.
  if (sink->body.size() + len > kMaxManifestBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, len);
  return len;
}

boost::system::result<std::string, UpdateFailure> fetch_manifest(const std::string& url) {
  auto curl = make_transfer(url);
  if (!curl) return UpdateFailure{"no HTTP client"};
  ManifestSink sink;
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kManifestTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_manifest_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl.get());
  // Looked at before rc, because the sink's abort also makes curl fail, with a general write error
  // that would hide the real cause.
  if (sink.too_large) return UpdateFailure{fmt::format("the manifest is larger than {} bytes", kMaxManifestBytes)};
  if (rc != CURLE_OK) return UpdateFailure{curl_easy_strerror(rc)};
  return boost::system::result<std::string, UpdateFailure>(boost::system::in_place_value, std::move(sink.body));
}

// The offered update of the last check.
std::mutex g_pending_mutex;
std::optional<UpdateManifest> g_pending;

Json update_json(const UpdateManifest& m) {
  Json out = Json::object();
  out["currentVersion"] = std::string(app::app_config().version);
  out["version"] = m.version;
  out["date"] = m.pub_date ? Json(*m.pub_date) : Json(nullptr);
  out["body"] = m.notes ? Json(*m.notes) : Json(nullptr);
  return out;
}

// The newer release the endpoint offers, none when there is none. Fails
// with the cause, also when no update source is set: nothing was checked.
boost::system::result<std::optional<UpdateManifest>, UpdateFailure> check_for_update() {
  const auto endpoint = setting("OSTREL_UPDATE_ENDPOINT");
  // The check itself does not use the key, but download_verified cannot accept a package without
  // it, so no offer is made.
  if (!endpoint || !setting("OSTREL_UPDATE_PUBKEY")) return UpdateFailure{"no update source is configured"};
  if (!is_allowed_update_url(*endpoint)) return UpdateFailure{"the update endpoint must use https"};
  auto body = fetch_manifest(*endpoint);
  if (!body) return body.error();
  auto manifest = parse_update_manifest(*body);
  if (!manifest) return manifest.error();
  const auto order = compare_versions(manifest->version, app::app_config().version);
  if (!order) return UpdateFailure{fmt::format("invalid version {}", manifest->version)};
  // An equal or older release is a success with nothing to offer: a manifest at 1.2.0 gives 0 for
  // a program at 1.2.0, and -1 for one at 1.3.0.
  if (*order <= 0) return std::optional<UpdateManifest>();
  return std::optional<UpdateManifest>(std::move(*manifest));
}

CommandResult updater_check(Call&) {
  auto update = check_for_update();
  if (!update) return CommandFailure::text("Failed to check for updates: " + update.error().cause);
  // Locked only after the network work, so a slow check does not hold up a download that is
  // reading the offer. An empty result clears an earlier offer; a failed check has returned above
  // and leaves it in place.
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending = *update;
  if (!*update) return Json(nullptr);
  return update_json(**update);
}

// State shared between download_verified and the write callback, which gets its address through
// CURLOPT_WRITEDATA. The curl pointer does not own the handle.
struct Download {
  AppHandle* app;
  std::ofstream out;
  std::uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  CURL* curl = nullptr;
};

void emit_progress(AppHandle& app, std::string_view event, Json data) {
  Json payload = Json::object();
  payload["event"] = event;
  // Null data leaves the key out altogether, as for "Finished".
  if (!data.is_null()) payload["data"] = std::move(data);
  app.emit(kUpdaterEvent, payload);
}

// Called for each chunk and once more after the transfer; the flag lets only the first call emit.
// The late call covers an empty package, so "Started" still comes before "Finished".
void announce_start(Download& d) {
  if (d.started) return;
  d.started = true;
  // libcurl reports -1 when the server gave no length; the page then gets null.
  curl_off_t length = -1;
  curl_easy_getinfo(d.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  Json data = Json::object();
  data["contentLength"] = length >= 0 ? Json(static_cast<std::uint64_t>(length)) : Json(nullptr);
  emit_progress(*d.app, "Started", data);
}

std::size_t on_package_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t len = size * n;
  announce_start(*d);
  // Counts the bytes already written plus this chunk, so the partial file cannot grow past the
  // limit. Returning less than len makes curl stop.
  if (d->received + len > kMaxPackageBytes) {
    d->too_large = true;
    return 0;
  }
  d->out.write(data, static_cast<std::streamsize>(len));
  if (!d->out) return 0;
  d->received += len;
  emit_progress(*d->app, "Progress", Json{{"chunkLength", len}});
  return len;
}

// The package's file name from its URL, reduced to a safe one.
std::string package_name(const UpdateManifest& m) {
  std::string_view path = m.url;
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  // With no slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole text. A path
  // ending in "/app 1.deb" yields "app 1.deb", and the loop below turns it into "app_1.deb".
  std::string name(path.substr(path.rfind('/') + 1));
  std::string safe;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    safe += ok ? c : '_';
  }
  while (!safe.empty() && safe.front() == '.') safe.erase(safe.begin());
  // Reached when the address ends in a slash or its last part is nothing but dots, since leading
  // dots are stripped.
  if (safe.empty()) safe = "ostrel-update-" + m.version;
  return safe;
}

// A path in `folder` named `name`, or with "-1", "-2"... before the
// extension when that one exists.
fs::path free_path(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::path candidate = folder / name;
  // Splits at the first dot, so "app.tar.gz" is followed by "app-1.tar.gz" and "app-2.tar.gz"; a
  // name without a dot gets the number at its end.
  const auto dot = name.find('.');
  const std::string stem = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int i = 1; fs::exists(candidate, ec); ++i) candidate = folder / fmt::format("{}-{}{}", stem, i, ext);
  return candidate;
}

// Checks key, signature format and address before it touches the disk, then downloads, verifies
// and renames. Each failure returns its cause, and the Remove guard clears the partial file.
boost::system::result<fs::path, UpdateFailure> download_verified(AppHandle& app, const UpdateManifest& m) {
  const auto pubkey_text = setting("OSTREL_UPDATE_PUBKEY");
  if (!pubkey_text) return UpdateFailure{"no update key is configured"};
  auto key = crypto::parse_minisign_public_key(*pubkey_text);
  if (!key) return UpdateFailure{"the update key is invalid: " + key.error()};
  auto signature = crypto::parse_minisign_signature(m.signature);
  if (!signature) return UpdateFailure{"the package signature is invalid: " + signature.error()};
  if (!is_allowed_update_url(m.url)) return UpdateFailure{"the package address must use https"};

  const auto folder = platform::choose_download_folder(platform::download_candidates(app.app_data_dir()));
  if (!folder) return UpdateFailure{"Could not find a writable directory"};
  std::array<std::uint8_t, 6> tag{};
  crypto::random_bytes(tag);
  // Lies in the target folder itself, so the final rename stays within one directory; the random
  // tag keeps simultaneous downloads apart.
  const fs::path partial =
      *folder / fmt::format(".ostrel-update-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.part", tag[0], tag[1], tag[2],
                            tag[3], tag[4], tag[5]);
  // The partial file goes on every failure.
  struct Remove {
    fs::path path;
    bool keep = false;
    ~Remove() {
      std::error_code ec;
      if (!keep) fs::remove(path, ec);
    }
  } remove{partial};

  auto curl = make_transfer(m.url);
  if (!curl) return UpdateFailure{"no HTTP client"};
  Download d{&app, std::ofstream(partial, std::ios::binary | std::ios::trunc)};
  if (!d.out) return UpdateFailure{fmt::format("cannot write {}", partial.string())};
  d.curl = curl.get();
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_package_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &d);
  // Together with the next option this fails a transfer that stays below 1 byte per second for 60
  // seconds. There is no total time limit, so a large package on a slow line can still finish.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  const CURLcode rc = curl_easy_perform(curl.get());
  // Flushes the buffered bytes, which must be in the file before verification reads it. A failure
  // here shows only in the stream state, which is why d.out is tested again after rc.
  d.out.close();
  if (d.too_large) return UpdateFailure{fmt::format("the package is larger than {} bytes", kMaxPackageBytes)};
  if (rc != CURLE_OK) return UpdateFailure{curl_easy_strerror(rc)};
  if (!d.out) return UpdateFailure{fmt::format("cannot write {}", partial.string())};
  announce_start(d);
  // Tells the page that the transfer is over, not that the package was accepted; verification and
  // the rename can still fail, and the command's result reports that.
  emit_progress(app, "Finished", Json(nullptr));

  if (auto verified = crypto::verify_minisign_file(partial, *key, *signature); !verified) {
    return UpdateFailure{"signature verification failed: " + verified.error()};
  }
  const fs::path target = free_path(*folder, package_name(m));
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) return UpdateFailure{fmt::format("cannot move the package to {}: {}", target.string(), ec.message())};
  remove.keep = true;
  return boost::system::result<fs::path, UpdateFailure>(boost::system::in_place_value, target);
}

CommandResult updater_download_and_install(Call& call) {
  std::optional<UpdateManifest> update;
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    // Copied so that the mutex is not held during the download. The stored offer stays, so a
    // repeated command fetches the same release again.
    update = g_pending;
  }
  if (!update) {
    auto checked = check_for_update();
    if (!checked) return CommandFailure::text("Failed to install update: " + checked.error().cause);
    if (!*checked) return CommandFailure::text("Failed to install update: no update is available");
    update = **checked;
  }
  auto path = download_verified(call.app(), *update);
  if (!path) {
    OSTREL_WARN(kTarget, "Update {} not downloaded: {}", update->version, path.error().cause);
    return CommandFailure::text("Failed to install update: " + path.error().cause);
  }
  OSTREL_INFO(kTarget, "Update {} downloaded and verified: {}", update->version, path->string());
  Json out = Json::object();
  out["installed"] = false;
  out["path"] = path->string();
  out["version"] = update->version;
  return out;
}

// A value of another type is treated like a missing key: a numeric "notes" is ignored, a numeric
// "version" fails the manifest.
std::optional<std::string> optional_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "1.2.3-beta" -> {1,2,3} and whether a pre-release follows.
std::optional<std::pair<std::vector<std::uint64_t>, bool>> version_parts(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Build metadata is cut before the search for a dash, since it may contain one: "1.2.3+a-b" is
  // not a pre-release.
  const auto plus = v.find('+');
  if (plus != std::string_view::npos) v = v.substr(0, plus);
  bool pre = false;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    pre = true;
    v = v.substr(0, dash);
  }
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = v.find('.');
    const std::string_view piece = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The number must fill the whole piece, which refuses "1..2", "1.2x", an empty version and
    // numbers too large for 64 bits.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return std::nullopt;
  // Pads short versions with zeros, so "1.2" becomes {1,2,0} and equals "1.2.0".
  parts.resize(3, 0);
  return std::make_pair(parts, pre);
}

}  // namespace

boost::system::result<UpdateManifest, UpdateFailure> parse_update_manifest(std::string_view text) {
  // The false argument turns parse exceptions off; invalid text gives a discarded value, tested
  // next.
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return UpdateFailure{"the manifest is not a JSON object"};
  UpdateManifest m;
  auto version = optional_text(j, "version");
  if (!version) return UpdateFailure{"the manifest has no version"};
  m.version = *version;
  m.notes = optional_text(j, "notes");
  m.pub_date = optional_text(j, "pub_date");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return UpdateFailure{"the manifest has no platforms"};
  auto entry = platforms->find(std::string(kUpdatePlatform));
  if (entry == platforms->end() || !entry->is_object()) {
    return UpdateFailure{fmt::format("the manifest offers nothing for {}", kUpdatePlatform)};
  }
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  // Only presence is required here; download_verified checks the address rule and the signature's
  // format.
  if (!url || !signature) return UpdateFailure{fmt::format("the {} entry needs url and signature", kUpdatePlatform)};
  m.url = *url;
  m.signature = *signature;
  return m;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  if (!pa || !pb) return std::nullopt;
  if (pa->first != pb->first) return pa->first < pb->first ? -1 : 1;
  // Reached with equal numbers: "1.2.0-rc" against "1.2.0" gives -1. The pre-release text is not
  // compared, so "1.2.0-a" and "1.2.0-b" are equal.
  if (pa->second != pb->second) return pa->second ? -1 : 1;
  return 0;
}

bool is_allowed_update_url(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  // Each prefix ends in ":" or "/", so a host that merely begins with "localhost" does not match.
  for (const std::string_view host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                      "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
    if (url.starts_with(host)) return true;
  }
  return false;
}

void register_updater_facility(CommandTable& table) {
  table.add_async("plugin:updater|check", ErrorForm::Text, on_transfer_thread<updater_check>);
  table.add_async("plugin:updater|download_and_install", ErrorForm::Text,
                  on_transfer_thread<updater_download_and_install>);
}

}  // namespace ostrel::ipc
