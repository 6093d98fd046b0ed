// The interface's files, compiled into the program: the shell serves the
// page and everything it loads from this table, never from disk.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::ipc {

struct Asset {
  std::string_view path;  // absolute, "/assets/index-abc.js"
  std::span<const unsigned char> bytes;
};

class AssetTable {
 public:
  explicit AssetTable(std::vector<Asset> entries);

  // Exact-path lookup.
  const Asset* find(std::string_view path) const;

  // The asset that answers a request path: one trailing "/" dropped, the empty
  // path meaning "/index.html"; a missing path falls back to path + ".html",
  // then path + "/index.html", then "/index.html", so every route of the
  // interface receives the page shell. Null when even that is missing.
  const Asset* resolve(std::string_view request_path) const;

  // "'sha256-<base64>'" of every script file, in path order.
  const std::vector<std::string>& script_digests() const { return digests_; }
  const std::vector<Asset>& entries() const { return entries_; }

 private:
  std::vector<Asset> entries_;
  std::unordered_map<std::string_view, const Asset*> by_path_;
  std::vector<std::string> digests_;
};

// The table built from the interface's build output (generated at build time).
const AssetTable& embedded_assets();

// The media type served for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

// The content security policy of served pages: scripts only from the shell's
// own origin and the table's digests; `connect_extra` is added to
// connect-src (the loopback WebSocket address when headless).
std::string content_security_policy(const AssetTable& assets, std::string_view connect_extra = {});

}  // namespace ostrel::ipc
