/*
 * Builds the lookup structures for a fixed set of in-memory assets and answers requests from them.
 * The constructor sorts the entries, then indexes them by path and hashes the scripts in one pass.
 * Request paths are normalised and tried against that index in a fixed order, and the script
 * hashes end up in the policy header text. Everything is computed once in the constructor, and the
 * lookups only read it.
 */
#include "src/ipc/asset_table.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/logging/log.h"

namespace ostrel::ipc {
namespace {

constexpr const char* kTarget = "ostrel_lib::ipc::assets";

std::string script_digest(std::span<const unsigned char> bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(bytes.data(), bytes.size(), md.data());
  // Base64 turns every 3 bytes into 4 characters, so a 32-byte digest needs 4 * ((32 + 2) / 3) =
  // 44, plus one for the NUL that EVP_EncodeBlock writes. The returned n leaves the NUL out.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  int n = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(md.size()));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(b64.data()), n));
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

}  // namespace

AssetTable::AssetTable(std::vector<Asset> entries) : entries_(std::move(entries)) {
  // Sorting must come before the loop below: the index keeps pointers into entries_, so reordering
  // or growing the vector afterwards would make them wrong.
  std::sort(entries_.begin(), entries_.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  for (const auto& e : entries_) {
    by_path_.emplace(e.path, &e);
    if (is_script(e.path)) {
      digests_.push_back(script_digest(e.bytes));
    }
  }
}

const Asset* AssetTable::find(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

const Asset* AssetTable::resolve(std::string_view request_path) const {
  std::string path(request_path);
  // "/settings/" becomes "/settings", while "/" becomes empty and so turns into "/index.html" in
  // the next step.
  if (path.ends_with('/')) {
    path.pop_back();
  }
  if (path.empty()) {
    path = "/index.html";
  }
  if (!path.starts_with('/')) {
    path.insert(path.begin(), '/');
  }
  if (const Asset* a = find(path)) {
    return a;
  }
  if (const Asset* a = find(path + ".html")) {
    OSTREL_DEBUG(kTarget, "Asset `{}` not found; fallback to {}.html", path, path);
    return a;
  }
  if (const Asset* a = find(path + "/index.html")) {
    OSTREL_DEBUG(kTarget, "Asset `{}` not found; fallback to {}/index.html", path, path);
    return a;
  }
  OSTREL_DEBUG(kTarget, "Asset `{}` not found; fallback to index.html", path);
  return find("/index.html");
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  // Only the path's characters are lowered, so the extensions in the table must be lower case:
  // "/A.PNG" matches ".png". The leading dot is compared too, which keeps "x.mjs" from matching
  // ".js".
  for (auto [ext, type] : kTypes) {
    if (path.size() >= ext.size()) {
      auto tail = path.substr(path.size() - ext.size());
      if (std::equal(tail.begin(), tail.end(), ext.begin(), ext.end(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

std::string content_security_policy(const AssetTable& assets, std::string_view connect_extra) {
  std::string scripts = "'self'";
  for (const auto& d : assets.script_digests()) {
    scripts += " " + d;
  }
  std::string connect = "'self'";
  if (!connect_extra.empty()) {
    connect += " ";
    connect += connect_extra;
  }
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "media-src 'self' data: blob:; font-src 'self' data:; connect-src {}; object-src 'none'; base-uri 'self'; "
      "frame-ancestors 'none'; form-action 'self'",
      scripts, connect);
}

}  // namespace ostrel::ipc
