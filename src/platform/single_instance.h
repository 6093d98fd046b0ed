// One running instance per data folder. The first launch listens on a Unix
// domain socket in the data folder; a later launch connects, hands over its
// command line and working folder, and exits.
//
// The socket file is reachable only by the user (mode 0600), and the running
// instance also checks that each peer runs as the same user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace ostrel::platform {

// The socket's file name inside a data folder.
inline constexpr const char* kSingleInstanceSocketName = "ostrel.sock";

// A second launch's command line (program path first) and working folder.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Outcome {
    Primary,    // this process is the running instance
    HandedOver  // another instance runs and received the command line
  };

  // Tries to become the running instance for `socket_path`. When another
  // instance answers, sends it `launch` and returns HandedOver (the caller
  // then exits). A stale socket file left by an ended instance is replaced.
  // Primary with a null listener when no socket can be made here (a path
  // too long for a socket address, a folder that cannot hold it); nothing
  // is logged, since logging may not have started.
  static std::pair<Outcome, std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket_path,
                                                                      const SecondLaunch& launch);

  // Whether a running instance answers on `socket_path` (it has that data
  // folder open). Connects and closes at once; the instance sees an empty
  // hand-over, which it ignores.
  static bool answers(const std::filesystem::path& socket_path);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts hand-overs on `ioc` and calls `on_launch` for each (on a runtime
  // thread). Destroy the object before `ioc`.
  void serve(boost::asio::io_context& ioc, std::function<void(SecondLaunch)> on_launch);

  const std::filesystem::path& path() const { return path_; }

 private:
  SingleInstance(std::filesystem::path path, int fd);

  struct Server;
  std::filesystem::path path_;
  int fd_;
  std::shared_ptr<Server> server_;
};

}  // namespace ostrel::platform
