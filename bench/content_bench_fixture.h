// What the content benchmarks share: failing loudly, medians with their
// spread, a thread's CPU time, keeping off cores 0 and 1, an installation in
// memory, and a bare request-response peer of the stack on a thread of its
// own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/tcp/tcp_transport.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/permissions_repo.h"
#include "src/p2p/behaviour.h"
#include "src/services/contacts_service.h"
#include "src/services/content_sync_service.h"
#include "src/services/identity_service.h"
#include "src/services/permissions_service.h"
#include "src/services/posts_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines (a false
// -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A thread's run time and time spent waiting for a CPU, in seconds (Linux).
struct ThreadTimes {
  double run = 0, wait = 0;
};
inline ThreadTimes thread_times(pid_t tid) {
  ThreadTimes t;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    unsigned long long run = 0, wait = 0;
    if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) t = {run * 1e-9, wait * 1e-9};
    std::fclose(f);
  }
  return t;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "median (lowest..highest)", each scaled and shown with `digits` decimals.
inline std::string spread(const std::vector<double>& v, double scale = 1, const char* unit = "s", int digits = 3) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.*f %s (%.*f..%.*f)", digits, median(v) * scale, unit, digits, *lo * scale,
                digits, *hi * scale);
  return text;
}

// Keeps the process on the cores it may use other than 0 and 1.
inline void keep_off_reserved_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  CPU_CLR(0, &set);
  CPU_CLR(1, &set);
  if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

// An installation: store, unlocked identity, posts and content sync services.
struct Installation {
  std::shared_ptr<db::Database> db = db::Database::open(":memory:").value();
  std::shared_ptr<services::IdentityService> identity = std::make_shared<services::IdentityService>(db);
  std::shared_ptr<services::ContentSyncService> sync;
  std::shared_ptr<services::PostsService> posts;
  records::IdentityInfo info;
  db::Bytes public_key;

  explicit Installation(const std::string& name) {
    records::CreateIdentityRequest request;
    request.display_name = name;
    request.passphrase = "bench passphrase";
    info = identity->create_identity(request).value();
    auto keys = identity->get_keys().value();
    public_key.assign(keys.public_key().begin(), keys.public_key().end());
    sync = std::make_shared<services::ContentSyncService>(
        db, identity, std::make_shared<services::ContactsService>(db, identity),
        std::make_shared<services::PermissionsService>(db, identity));
    posts = std::make_shared<services::PostsService>(db, identity);
  }
  // Stores `other` as a contact and, with `grant_wall`, grants it wall_read.
  void befriend(const Installation& other, bool grant_wall) {
    check(db::insert_contact(*db, other.info.peer_id, other.public_key, db::Bytes(32, 9), "peer", std::nullopt,
                             std::nullopt)
              .has_value(),
          "contact");
    if (grant_wall) {
      db::NewPermissionGrant g{"grant-" + other.info.peer_id, info.peer_id, other.info.peer_id, "wall_read", 1,
                               std::nullopt, {1}, {2}};
      check(db::upsert_permission_grant(*db, g).has_value(), "grant");
    }
  }
};

struct Timed {
  double wall = 0, cpu = 0;
  Timed per(int n) const { return {wall / n, cpu / n}; }
};

// A peer of the stack (TCP, Noise, yamux) on a thread of its own, answering
// each request with `answer` on that thread and handing each response to
// `on_response`. A round sends requests and waits for their answers: `send`
// sets `outstanding`, and `on_response` calls answered() for each.
struct BareNode {
  using Bytes = netstack::Bytes;
  using Behaviour = netstack::request_response::Behaviour;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  netstack::IdentityKey key;
  Behaviour behaviour;
  netstack::Swarm swarm{io.get_executor(), key};
  std::thread thread;
  pid_t tid = 0;
  std::function<Bytes(const netstack::PeerId&, const Bytes&)> answer;
  std::function<void(netstack::request_response::RequestId, const Bytes&)> on_response;
  int outstanding = 0;
  std::promise<void>* round_done = nullptr;

  explicit BareNode(netstack::IdentityKey k = netstack::IdentityKey::generate(),
                    std::string_view protocol = p2p::kContentProtocol)
      : key(std::move(k)), behaviour(config(protocol)) {
    swarm.add_transport(std::make_unique<netstack::tcp::TcpTransport>(
        io.get_executor(), std::make_shared<const netstack::UpgradeConfig>(netstack::noise_yamux_upgrade(key))));
    swarm.add_behaviour(behaviour);
    asio::co_spawn(io, pump(), asio::detached);
    std::promise<pid_t> started;
    thread = std::thread([this, &started] {
      started.set_value(gettid());
      io.run();
    });
    tid = started.get_future().get();
  }
  ~BareNode() {
    std::promise<void> done;
    asio::co_spawn(
        io,
        [this, &done]() -> asio::awaitable<void> {
          co_await swarm.shutdown();
          done.set_value();
        },
        asio::detached);
    done.get_future().get();
    work.reset();
    io.stop();
    thread.join();
  }
  static netstack::request_response::Config config(std::string_view protocol) {
    netstack::request_response::Config c;
    c.protocol = std::string(protocol);
    c.request_timeout = std::chrono::seconds(10);
    c.max_concurrent_streams = p2p::kMaxConcurrentStreams;
    return c;
  }
  asio::awaitable<void> pump() {
    namespace rr = netstack::request_response;
    for (;;) {
      co_await swarm.next_event();
      while (auto e = behaviour.poll()) {
        if (auto* r = std::get_if<rr::RequestReceived>(&*e)) {
          (void)behaviour.send_response(std::move(r->channel), answer(r->peer, r->request));
        } else if (auto* a = std::get_if<rr::ResponseReceived>(&*e)) {
          on_response(a->id, a->response);
        } else if (std::holds_alternative<rr::OutboundFailure>(*e)) {
          check(false, "exchange failed");
        }
      }
    }
  }
  template <class F>
  auto on_thread(F f) {
    std::promise<decltype(f())> p;
    asio::post(io, [&] { p.set_value(f()); });
    return p.get_future().get();
  }
  // Runs `send` on the node's thread, then waits for the round's end.
  template <class F>
  void round(F send) {
    std::promise<void> finished;
    asio::post(io, [&] {
      round_done = &finished;
      send();
    });
    finished.get_future().get();
  }
  void answered() {
    if (--outstanding == 0) round_done->set_value();
  }
  // Connects to `server`, listening on loopback, and returns its peer id.
  netstack::PeerId connect(BareNode& server) {
    const auto addr = server.on_thread([&] {
      server.swarm.listen_on(netstack::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0").value()).value();
      return server.swarm.listen_addresses().front().with_peer_id(server.swarm.local_peer_id());
    });
    on_thread([&] { return swarm.dial(addr).has_value(); });
    return server.swarm.local_peer_id();
  }
};

// The wall time of `rounds` calls of `round`, and the CPU time of both
// nodes' threads meanwhile.
template <class F>
Timed time_rounds(const BareNode& server, const BareNode& client, int rounds, F&& round) {
  const auto begin = Clock::now();
  const double cpu0 = thread_times(server.tid).run + thread_times(client.tid).run;
  for (int i = 0; i < rounds; ++i) round();
  return {seconds_since(begin), thread_times(server.tid).run + thread_times(client.tid).run - cpu0};
}

}  // namespace ostrel::bench
