// The headless transport: the embedded assets and the command bridge served
// over loopback HTTP and WebSocket on 127.0.0.1.
//
//   GET  /<path>          an asset of the table (routes get the page shell)
//   POST /ipc/<command>   one command; JSON arguments in the body (or raw
//                         bytes with Content-Type application/octet-stream);
//                         200 with the JSON result or 400 with the rejection
//   GET  /ipc/ws?token=   WebSocket: {"id","cmd","args"} in; replies
//                         {"id","ok","value"} and events {"event","payload"} out
//
// Every command and WebSocket request carries the data folder's token
// ("Authorization: Bearer <token>" or the "token" query parameter), compared
// in constant time. Every request must name this server in its Host header;
// a request whose Origin is another site is refused. No CORS headers are
// ever sent, so other sites' pages cannot read any answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

#include "src/app/app_error.h"
#include "src/ipc/asset_table.h"
#include "src/ipc/bridge.h"

namespace ostrel::ipc {

struct HttpBridgeOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token;       // required on every command request
  std::size_t max_body = 128 * 1024 * 1024;
  // Benchmarks only: POST /echo answers its own body, token-checked like a
  // command, as the baseline of a round trip through this server.
  bool echo_route = false;
};

class HttpBridge {
 public:
  // `ioc`, `bridge` and `assets` outlive the server.
  HttpBridge(boost::asio::io_context& ioc, Bridge& bridge, const AssetTable& assets, HttpBridgeOptions options);
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // Binds 127.0.0.1 and starts accepting on the io_context; returns the port.
  boost::system::result<std::uint16_t> start();
  // Stops accepting and taking requests, waits up to `drain` for the replies
  // of requests already taken to be written, then closes every connection.
  // Blocks for at most `drain`: not on a thread the io_context needs for that.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));

  std::uint16_t port() const;
  // The token every request must carry.
  const std::string& token() const;
  // "http://127.0.0.1:<port>"
  std::string address() const;
  // The page address with the token in its fragment.
  std::string page_address() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// 32 random bytes as 64 hexadecimal digits.
std::string make_bridge_token();

// The token of a bridge file written before, when the file is a regular
// file of this user that no one else may read and the token has the form of
// make_bridge_token(); else none.
std::optional<std::string> read_bridge_token(const std::filesystem::path& file);

// Writes {"address","token","url"} to `file` with mode 0600 (a temporary file
// renamed into place, so a reader never sees half of it).
boost::system::result<void, IoError> write_bridge_file(const std::filesystem::path& file, const HttpBridge& server,
                                                       std::string_view token);

}  // namespace ostrel::ipc
