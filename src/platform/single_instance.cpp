/*
 * Decides over a Unix domain socket which launch keeps running. acquire first tries to connect: if
 * something answers, it sends the launch as JSON and waits for the close, otherwise it binds and
 * listens itself. serve then gives the listening descriptor to an acceptor and runs one coroutine
 * that accepts a connection, checks the peer's user, reads the JSON and calls on_launch, one
 * connection at a time. The destructor closes the listener and removes the socket file.
 */
#include "src/platform/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "netstack/core/accept_backoff.h"
#include "src/ipc/json_text.h"
#include "src/ipc/request_json.h"
#include "src/logging/log.h"

namespace ostrel::platform {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

constexpr const char* kTarget = "ostrel_lib::platform::single_instance";
constexpr std::size_t kMaxMessage = 1024 * 1024;

// Fails for a path that does not fit sun_path with its closing NUL: in a 108-byte field, 107 bytes
// pass and 108 do not.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A send may take only part: of 10 bytes with 4 taken, done becomes 4 and the next call offers
    // the last 6. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Connects to a running instance; -1 when none answers.
int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string encode(const SecondLaunch& launch) {
  nlohmann::ordered_json doc{{"args", launch.args}, {"cwd", launch.cwd}};
  return ipc::to_json_text(doc);
}

}  // namespace

// Shared by the SingleInstance, the accept coroutine and the posted close, so the acceptor lives
// until the last of them lets go.
struct SingleInstance::Server {
  explicit Server(asio::io_context& ioc) : acceptor(ioc) {}
  local::acceptor acceptor;
};

SingleInstance::SingleInstance(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

SingleInstance::~SingleInstance() {
  if (server_) {
    // The acceptor belongs to the runtime's threads: close it there.
    asio::post(server_->acceptor.get_executor(), [server = server_] {
      boost::system::error_code ec;
      server->acceptor.close(ec);
    });
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  // After serve the acceptor owns the descriptor; fd_ then only records that there is a socket
  // file to remove.
  if (fd_ >= 0) {
    ::unlink(path_.c_str());
  }
}

std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::filesystem::path& socket_path, const SecondLaunch& launch) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) {
    return {Outcome::Primary, nullptr};
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (int fd = connect_to(addr); fd >= 0) {
      // The JSON carries no length, so the shutdown that follows marks its end for the reading
      // side.
      bool sent = send_all(fd, encode(launch));
      ::shutdown(fd, SHUT_WR);
      char ack;
      // Wait until the running instance has read the message and closed.
      while (sent && ::recv(fd, &ack, 1, 0) > 0) {
      }
      ::close(fd);
      return {Outcome::HandedOver, nullptr};
    }
    // Nobody answers: a socket file left behind is stale.
    ::unlink(socket_path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // bind applies the umask to the new file, so group and others never have access. The umask is
    // process-wide, hence the restore right after.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    // From here on the kernel queues connections, so a later launch can connect before serve
    // accepts it.
    if (rc == 0 && ::listen(fd, 16) == 0) {
      return {Outcome::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(socket_path, fd))};
    }
    ::close(fd);
    // Another launch bound it first: try handing over to it.
  }
  return {Outcome::Primary, nullptr};
}

bool SingleInstance::answers(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return false;
  const int fd = connect_to(addr);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void SingleInstance::serve(asio::io_context& ioc, std::function<void(SecondLaunch)> on_launch) {
  if (fd_ < 0 || server_) return;
  server_ = std::make_shared<Server>(ioc);
  server_->acceptor.assign(local(), fd_);
  auto server = server_;
  asio::co_spawn(
      ioc,
      [server, on_launch = std::move(on_launch)]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
        netstack::AcceptBackoff backoff;
        asio::steady_timer pause(server->acceptor.get_executor());
        for (;;) {
          auto [ec, sock] = co_await server->acceptor.async_accept(use_tuple);
          // Closing the acceptor ends a waiting accept with operation_aborted; is_open catches a
          // close that came during the pause.
          if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
          if (ec) {
            // Out of descriptors and the like: trying again at once fails again.
            const auto failure = backoff.failed();
            if (failure.log_count) {
              OSTREL_WARN(kTarget, "Accept failed: {} ({} failures since the last line)", ec.message(),
                          *failure.log_count);
            }
            pause.expires_after(failure.pause);
            co_await pause.async_wait(use_tuple);
            continue;
          }
          backoff.succeeded();
          // Only launches by the same user may hand over.
          ucred cred{};
          socklen_t len = sizeof cred;
          if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
            continue;
          }
          std::string data;
          // Whichever finishes first cancels the other: the read, at end of stream or 1 MiB, or
          // the five seconds. What arrived by then is parsed either way.
          asio::steady_timer deadline(sock.get_executor(), std::chrono::seconds(5));
          auto result = co_await (
              asio::async_read(sock, asio::dynamic_buffer(data, kMaxMessage), use_tuple) ||
              deadline.async_wait(use_tuple));
          (void)result;
          auto parsed = ipc::parse_bounded_json(data);
          auto& doc = parsed.value;
          boost::system::error_code ignored;
          // Closing before on_launch releases the launch waiting in acquire, so it does not sit
          // through the handler.
          sock.close(ignored);
          // The object check comes first because indexing an array by name throws; in an object a
          // missing key becomes null and fails is_array.
          if (parsed.too_deep || !doc.is_object() || !doc["args"].is_array()) continue;
          SecondLaunch launch;
          for (const auto& a : doc["args"]) {
            if (a.is_string()) launch.args.push_back(a.get<std::string>());
          }
          if (doc["cwd"].is_string()) launch.cwd = doc["cwd"].get<std::string>();
          on_launch(std::move(launch));
        }
      },
      [](std::exception_ptr ep) {
        if (ep) OSTREL_ERROR(kTarget, "Single-instance listener ended with an exception");
      });
}

}  // namespace ostrel::platform
