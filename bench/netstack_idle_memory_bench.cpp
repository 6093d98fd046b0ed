// Memory one idle TCP + Noise + yamux connection holds in our stack, with
// identify and ping on both sides (as the peers of the program's network
// bench have):
//
//   PEERS (200) nodes of a second process (this program with --peers) dial
//   one node of this process; once every one is connected and SETTLE_SECONDS
//   (3) more have passed, the growth of this process's heap in use
//   (mallinfo2: bytes handed out by malloc) and of its RSS, divided by PEERS.
//
// The heap figure is what the connections hold; RSS also counts what malloc
// keeps after it was freed. Run under a heap profiler (heaptrack) to see
// where: the program ends right after the second sample, so what the
// connections hold is what the profiler lists as not freed.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/netstack_bench_common.h"
#include "netstack/protocols/identify/identify.h"
#include "netstack/protocols/ping/ping.h"

extern char** environ;

namespace {

using namespace netstack;
using namespace netstack::bench;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// A swarm with TCP (Noise, yamux), identify and ping, its events drained.
struct IdleNode {
  IdentityKey key = IdentityKey::generate();
  Swarm swarm;
  identify::Behaviour identify{identify::Config{}};
  ping::Behaviour ping;

  explicit IdleNode(const Executor& ex) : swarm(ex, key) {
    swarm.add_transport(std::make_unique<tcp::TcpTransport>(
        ex, std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key))));
    swarm.add_behaviour(identify);
    swarm.add_behaviour(ping);
  }

  // Takes every event; `on_connected` for each established connection.
  awaitable<void> drain(std::function<void()> on_connected) {
    for (;;) {
      auto e = co_await swarm.next_event();
      if (std::holds_alternative<ConnectionEstablished>(e) && on_connected) on_connected();
      if (std::holds_alternative<ListenerClosed>(e)) co_return;
      while (identify.poll()) {
      }
      while (ping.poll()) {
      }
    }
  }
};

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// --peers ADDRESS COUNT: dials COUNT nodes to ADDRESS, prints "ready" once
// all are connected, and holds them until standard input closes.
int run_peers(const std::string& address, int count) {
  asio::io_context io{1};
  std::vector<std::unique_ptr<IdleNode>> nodes;
  const Multiaddr target = Multiaddr::from_string(address).value();
  int connected = 0;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(std::make_unique<IdleNode>(io.get_executor()));
    auto& n = *nodes.back();
    asio::co_spawn(io, n.drain([&] {
      if (++connected == count) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }), asio::detached);
    (void)n.swarm.dial(target);
  }
  std::thread stdin_watch([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    asio::post(io, [&] { io.stop(); });
  });
  io.run();
  stdin_watch.join();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peers") == 0) return run_peers(argv[2], std::atoi(argv[3]));
  const int peers = env_int("PEERS", 200);
  const int settle = env_int("SETTLE_SECONDS", 3);

  IoThread thread;
  auto node = std::make_unique<IdleNode>(thread.io.get_executor());
  thread.start();
  const Multiaddr address = thread.run([&]() -> awaitable<Multiaddr> {
    (void)node->swarm.listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    asio::co_spawn(node->swarm.get_executor(), node->drain(nullptr), asio::detached);
    co_return node->swarm.listen_addresses().front().with_peer_id(node->swarm.local_peer_id());
  }());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  malloc_trim(0);
  const std::size_t heap_before = heap_in_use(), rss_before = rss_bytes();

  // The peers: this program again, without any preloaded profiler.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "DUMP_HEAPTRACK", 14) != 0) env_strings.push_back(*e);
  }
  std::vector<char*> child_env;
  for (auto& s : env_strings) child_env.push_back(s.data());
  child_env.push_back(nullptr);
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::string self = "/proc/self/exe", flag = "--peers", addr = address.to_string(), count = std::to_string(peers);
  char* child_argv[] = {self.data(), flag.data(), addr.data(), count.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), &actions, nullptr, child_argv, child_env.data()) != 0) return 1;
  ::close(to_child[0]);
  ::close(from_child[1]);
  char line[64] = {};
  FILE* out = ::fdopen(from_child[0], "r");
  const auto start = std::chrono::steady_clock::now();
  if (!std::fgets(line, sizeof line, out) || std::strncmp(line, "ready", 5) != 0) {
    std::fprintf(stderr, "the peers did not connect\n");
    return 1;
  }
  const double connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const std::size_t heap_after = heap_in_use(), rss_after = rss_bytes();
  const std::size_t listed = thread.on_thread([&] { return node->swarm.connected_peers().size(); });
  std::printf("%d peers connected in %.2f s, %zu listed after %d s\n", peers, connect_s, listed, settle);
  std::printf("heap in use per idle connection   %8.1f KiB\n",
              static_cast<double>(heap_after - heap_before) / peers / 1024);
  std::printf("RSS per idle connection           %8.1f KiB\n",
              static_cast<double>(rss_after - rss_before) / peers / 1024);
  std::fflush(stdout);
  // Ends here, so that a heap profiler lists what the connections hold as
  // not freed.
  ::close(to_child[1]);
  ::waitpid(child, nullptr, 0);
  std::_Exit(0);
}
