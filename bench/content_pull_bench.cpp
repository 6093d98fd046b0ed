// A contact's idle pull against a bare request-response exchange, in one run:
//
//   bench_content_pull [pulls] [runs]
//
// pull:  what a connected contact's pull costs when nothing is new. A asks B
//        from its stored cursors: a signed manifest request and a signed
//        deletions request, sent together on one connection; B checks each
//        (contact, grant, signature), reads its store and answers an empty
//        signed manifest and an empty page of deletions; A checks both
//        answers. B holds 1,000 posts and 20 deletions that A has seen.
// bare:  one request-response exchange with the manifest's sizes between two
//        bare peers of the same stack (TCP, Noise, yamux).
// pair:  two such exchanges sent together, as the pull sends its two.
// work:  the pull's work alone in one thread, without a network.
//
// Each node runs on a thread of its own, as on two machines; the pull's work
// on each side runs on that side's thread. Medians of the runs are reported
// with their spread, per pull, with the CPU time of both threads. The
// process keeps off cores 0 and 1.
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
#include <string>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/tcp/tcp_transport.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/permissions_repo.h"
#include "src/p2p/behaviour.h"
#include "src/p2p/swarm.h"
#include "src/records/content_sync_records.h"
#include "src/services/contacts_service.h"
#include "src/services/content_sync_service.h"
#include "src/services/identity_service.h"
#include "src/services/permissions_service.h"
#include "src/services/posts_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines (a false
// -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace rr = netstack::request_response;
using namespace ostrel;
using Clock = std::chrono::steady_clock;
using Bytes = netstack::Bytes;

constexpr int kPosts = 1000;
constexpr int kDeletions = 20;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double thread_run_seconds(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  unsigned long long run = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%llu", &run) != 1) run = 0;
    std::fclose(f);
  }
  return static_cast<double>(run) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string spread(const std::vector<double>& v, double scale, const char* unit) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.1f %s (%.1f..%.1f)", median(v) * scale, unit, *lo * scale, *hi * scale);
  return text;
}

void keep_off_reserved_cores() {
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

// A peer of the stack on a thread of its own, answering each request with
// `answer` on that thread and handing each response to `on_response`.
struct Node {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  netstack::IdentityKey key;
  rr::Behaviour behaviour{[] {
    rr::Config c;
    c.protocol = std::string(p2p::kContentProtocol);
    c.request_timeout = std::chrono::seconds(10);
    c.max_concurrent_streams = p2p::kMaxConcurrentStreams;
    return c;
  }()};
  netstack::Swarm swarm{io.get_executor(), key};
  std::thread thread;
  pid_t tid = 0;
  std::function<Bytes(const netstack::PeerId&, const Bytes&)> answer;
  std::function<void(rr::RequestId, const Bytes&)> on_response;

  explicit Node(netstack::IdentityKey k = netstack::IdentityKey::generate()) : key(std::move(k)) {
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
  ~Node() {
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
  asio::awaitable<void> pump() {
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
  // Connects to `server` and waits for the first exchange.
  netstack::PeerId connect(Node& server) {
    const auto addr = server.on_thread([&] {
      server.swarm.listen_on(netstack::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0").value()).value();
      return server.swarm.listen_addresses().front().with_peer_id(server.swarm.local_peer_id());
    });
    on_thread([&] { return swarm.dial(addr).has_value(); });
    return server.swarm.local_peer_id();
  }
};

// How B answers as the network service does: decoded, the requester checked
// against the connection's peer, the service's answer encoded.
Bytes answer_as_service(services::ContentSyncService& sync, const netstack::PeerId& peer, const Bytes& bytes) {
  auto decoded = records::decode_content_request(bytes);
  check(decoded.has_value(), "request decodes");
  const std::string& requester =
      std::visit([](const auto& r) -> const std::string& { return r.requester_peer_id; }, *decoded);
  check(requester == peer.to_base58(), "requester");
  records::ContentSyncResponse response = records::content_response::Error{"unexpected"};
  if (auto* m = std::get_if<records::content_request::Manifest>(&*decoded)) {
    response = sync.handle_manifest_request(*m).value();
  } else if (auto* d = std::get_if<records::content_request::Deletions>(&*decoded)) {
    response = sync.handle_deletions_request(*d).value();
  }
  return records::encode_content_response(response);
}

struct Timed {
  double wall = 0, cpu = 0;  // per exchange or pull
};

struct Setup {
  Installation a{"A"}, b{"B"};
  std::size_t manifest_request = 0, manifest_response = 0, deletions_request = 0, deletions_response = 0;
  Setup() {
    a.befriend(b, false);
    b.befriend(a, true);
    std::vector<std::string> ids;
    for (int i = 0; i < kPosts; ++i) {
      ids.push_back(b.posts->create_post("text", "post " + std::to_string(i), db::PostVisibility::Contacts)
                        .value()
                        .post.post_id);
    }
    for (int i = 0; i < kDeletions; ++i) check(b.posts->delete_post(ids[static_cast<std::size_t>(i) * 7]).has_value(), "delete");
    // A has read everything before: its cursors stand at B's newest.
    const std::string source = b.info.peer_id;
    auto deletions = b.sync->handle_deletions_request(a.sync->create_deletions_request(0).value()).value();
    check(deletions.deletions.size() == kDeletions, "deletions listed");
    check(a.sync->handle_deletions_response(deletions).has_value(), "deletions seen");
    std::uint64_t top = 0;
    for (const auto& d : deletions.deletions) top = std::max(top, d.lamport_clock);
    check(a.sync->raise_sync_cursor(source, source, top).has_value(), "cursor");
    // The sizes of an idle pull's messages.
    auto mreq = a.sync->create_manifest_request(a.sync->load_sync_cursor(source).value(), services::kMaxManifestPosts);
    manifest_request = records::encode_content_request(mreq.value()).size();
    auto manifest = b.sync->handle_manifest_request(mreq.value()).value();
    check(manifest.posts.empty(), "nothing new");
    manifest_response = records::encode_content_response(manifest).size();
    auto dreq = a.sync->create_deletions_request(a.sync->load_deletions_cursor(source).value()).value();
    deletions_request = records::encode_content_request(dreq).size();
    auto none = b.sync->handle_deletions_request(dreq).value();
    check(none.deletions.empty(), "no new deletions");
    deletions_response = records::encode_content_response(none).size();
  }
};

// `pulls` idle pulls of A from B, one after the other.
Timed time_pulls(Setup& s, int pulls) {
  // The peers are the two installations, so the requester matches its connection.
  Node server(p2p::keypair_from_secret(s.b.identity->get_keys().value().ed25519_seed()).value());
  Node client(p2p::keypair_from_secret(s.a.identity->get_keys().value().ed25519_seed()).value());
  server.answer = [&](const netstack::PeerId& peer, const Bytes& bytes) { return answer_as_service(*s.b.sync, peer, bytes); };
  const std::string source = s.b.info.peer_id;
  std::promise<void>* done = nullptr;
  int outstanding = 0;
  client.on_response = [&](rr::RequestId, const Bytes& bytes) {
    auto decoded = records::decode_content_response(bytes);
    check(decoded.has_value(), "answer decodes");
    if (auto* m = std::get_if<records::content_response::Manifest>(&*decoded)) {
      check(m->responder_peer_id == source, "responder");
      check(s.a.sync->handle_manifest_response(*m).value().wanted.empty(), "nothing wanted");
    } else if (auto* d = std::get_if<records::content_response::Deletions>(&*decoded)) {
      check(s.a.sync->handle_deletions_response(*d).value().deleted_post_ids.empty(), "nothing deleted");
    } else {
      check(false, "answer kind");
    }
    if (--outstanding == 0) done->set_value();
  };
  const auto target = client.connect(server);
  auto pull = [&] {
    std::promise<void> finished;
    asio::post(client.io, [&] {
      done = &finished;
      outstanding = 2;
      auto cursor = s.a.sync->load_sync_cursor(source).value();
      auto manifest = s.a.sync->create_manifest_request(std::move(cursor), services::kMaxManifestPosts).value();
      auto since = s.a.sync->load_deletions_cursor(source).value();
      auto deletions = s.a.sync->create_deletions_request(since).value();
      client.behaviour.send_request(target, records::encode_content_request(manifest));
      client.behaviour.send_request(target, records::encode_content_request(deletions));
    });
    finished.get_future().get();
  };
  for (int i = 0; i < 20; ++i) pull();  // connects and warms up
  const auto begin = Clock::now();
  const double cpu0 = thread_run_seconds(server.tid) + thread_run_seconds(client.tid);
  for (int i = 0; i < pulls; ++i) pull();
  return {seconds_since(begin) / pulls, (thread_run_seconds(server.tid) + thread_run_seconds(client.tid) - cpu0) / pulls};
}

// The same pull's work in one thread, without a network: both requests built
// and signed, answered from B's store, both answers checked.
double time_work(Setup& s, int pulls) {
  const std::string source = s.b.info.peer_id;
  const auto begin = Clock::now();
  for (int i = 0; i < pulls; ++i) {
    auto manifest = s.a.sync->create_manifest_request(s.a.sync->load_sync_cursor(source).value(),
                                                      services::kMaxManifestPosts).value();
    auto deletions = s.a.sync->create_deletions_request(s.a.sync->load_deletions_cursor(source).value()).value();
    auto m = s.b.sync->handle_manifest_request(manifest).value();
    auto d = s.b.sync->handle_deletions_request(deletions).value();
    check(s.a.sync->handle_manifest_response(m).value().wanted.empty(), "nothing wanted");
    check(s.a.sync->handle_deletions_response(d).value().deleted_post_ids.empty(), "nothing deleted");
  }
  return seconds_since(begin) / pulls;
}

// `rounds` rounds of `together` bare exchanges sent at once, the first with
// the manifest's sizes and a second with the deletions'.
Timed time_bare(const Setup& s, int rounds, int together) {
  Node server, client;
  server.answer = [&](const netstack::PeerId&, const Bytes& bytes) {
    return Bytes(bytes.size() == s.manifest_request ? s.manifest_response : s.deletions_response, 0x61);
  };
  std::promise<void>* done = nullptr;
  int outstanding = 0;
  client.on_response = [&](rr::RequestId, const Bytes&) {
    if (--outstanding == 0) done->set_value();
  };
  const auto target = client.connect(server);
  auto round = [&] {
    std::promise<void> finished;
    asio::post(client.io, [&] {
      done = &finished;
      outstanding = together;
      client.behaviour.send_request(target, Bytes(s.manifest_request, 0x62));
      if (together > 1) client.behaviour.send_request(target, Bytes(s.deletions_request, 0x63));
    });
    finished.get_future().get();
  };
  for (int i = 0; i < 20; ++i) round();
  const auto begin = Clock::now();
  const double cpu0 = thread_run_seconds(server.tid) + thread_run_seconds(client.tid);
  for (int i = 0; i < rounds; ++i) round();
  return {seconds_since(begin) / rounds, (thread_run_seconds(server.tid) + thread_run_seconds(client.tid) - cpu0) / rounds};
}

}  // namespace

int main(int argc, char** argv) {
  const int pulls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  keep_off_reserved_cores();
  Setup setup;
  std::printf("sizes: manifest request %zu, empty manifest %zu, deletions request %zu, empty deletions %zu bytes\n",
              setup.manifest_request, setup.manifest_response, setup.deletions_request, setup.deletions_response);
  std::vector<double> pull, pull_cpu, bare, bare_cpu, pair, pair_cpu, ratio, ratio_pair, work;
  for (int r = 0; r < runs; ++r) {
    const Timed p = time_pulls(setup, pulls);
    const Timed b = time_bare(setup, pulls, 1);
    const Timed two = time_bare(setup, pulls, 2);
    work.push_back(time_work(setup, pulls));
    std::printf("run %d: pull %.1f us (cpu %.1f us), bare %.1f us (cpu %.1f us), pair %.1f us (cpu %.1f us): %.2fx, %.2fx\n",
                r + 1, p.wall * 1e6, p.cpu * 1e6, b.wall * 1e6, b.cpu * 1e6, two.wall * 1e6, two.cpu * 1e6,
                p.wall / b.wall, p.wall / two.wall);
    pull.push_back(p.wall);
    pull_cpu.push_back(p.cpu);
    bare.push_back(b.wall);
    bare_cpu.push_back(b.cpu);
    pair.push_back(two.wall);
    pair_cpu.push_back(two.cpu);
    ratio.push_back(p.wall / b.wall);
    ratio_pair.push_back(p.wall / two.wall);
  }
  std::printf("medians (lowest..highest) of %d runs of %d, per pull or exchange:\n", runs, pulls);
  std::printf("  idle pull  %s; CPU of both threads %s\n", spread(pull, 1e6, "us").c_str(), spread(pull_cpu, 1e6, "us").c_str());
  std::printf("  bare       %s; CPU %s\n", spread(bare, 1e6, "us").c_str(), spread(bare_cpu, 1e6, "us").c_str());
  std::printf("  bare pair  %s; CPU %s\n", spread(pair, 1e6, "us").c_str(), spread(pair_cpu, 1e6, "us").c_str());
  std::printf("  the pull's work alone, one thread, no network: %s\n", spread(work, 1e6, "us").c_str());
  std::printf("  idle pull / bare exchange: %s; / bare pair: %s\n", spread(ratio, 1, "x").c_str(),
              spread(ratio_pair, 1, "x").c_str());
  return 0;
}
