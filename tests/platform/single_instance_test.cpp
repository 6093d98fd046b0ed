/*
 * Checks that one launch owns a socket path and that a later launch passes its arguments and
 * working directory to it. The fixture gives each test an empty directory for the socket. In the
 * hand-over test the owner's io_context runs on a second thread while the main thread plays the
 * later launch, and the handler stops the loop once a launch has arrived.
 */
#include "src/platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace ostrel::platform {
namespace {
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / fmt::format("ostrel-si-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path sock() const { return dir_ / "ostrel.sock"; }
  fs::path dir_;
};

TEST_F(SingleInstanceTest, second_launch_hands_its_command_line_to_the_first) {
  boost::asio::io_context ioc;  // outlives the instance, as the runtime does in the program
  auto [first, instance] = SingleInstance::acquire(sock(), {{"ostrel"}, "/"});
  ASSERT_EQ(first, SingleInstance::Outcome::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // only the user may connect

  std::optional<SecondLaunch> got;
  instance->serve(ioc, [&](SecondLaunch l) {
    got = std::move(l);
    ioc.stop();
  });
  std::thread runner([&] { ioc.run(); });
  auto [second, none] = SingleInstance::acquire(sock(), {{"ostrel", "--headless", "ostrel://x"}, "/home/u"});
  // The join comes before got is read, since the handler writes it on the runner thread.
  runner.join();
  EXPECT_EQ(second, SingleInstance::Outcome::HandedOver);
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"ostrel", "--headless", "ostrel://x"}));
  EXPECT_EQ(got->cwd, "/home/u");
}

TEST_F(SingleInstanceTest, a_socket_left_by_an_ended_instance_is_replaced) {
  // A bound socket file with nobody listening, as a crash leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, so the path copied in below stays terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock().c_str());
  // bind creates the socket file, and closing the descriptor does not remove it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto [outcome, instance] = SingleInstance::acquire(sock(), {{"ostrel"}, "/"});
  EXPECT_EQ(outcome, SingleInstance::Outcome::Primary);
  ASSERT_TRUE(instance);
  instance.reset();
  EXPECT_FALSE(fs::exists(sock()));  // removed when the instance ends
}

}  // namespace
}  // namespace ostrel::platform
