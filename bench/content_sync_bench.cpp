// Content sync against its parts, in one run:
//
//   bench_content_sync [runs]
//
// sync:       B holds 10,000 posts; A, a contact with wall_read, calls
//             sync_feed (limit 1000) until it holds them all: two network
//             services on loopback, each with its own in-memory store.
// exchanges:  the same 10,010 request-response exchanges (10 manifest
//             exchanges, each followed by 1,000 fetches sent at once) with
//             payloads of the same sizes between two bare netstack peers.
// store:      store_remote_post of the same 10,000 decoded posts in process.
// Goal: sync <= 1.5 x (exchanges + store).
//
// serve:      answering a 1,000-post manifest request, beside
// query:      one list_posts_after_clock of the same 1,000 rows.
//
// The three timings take turns in each run; medians are reported with their
// spread (lowest..highest) and the CPU time of the threads involved. The
// process keeps off cores 0 and 1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bench/content_bench_fixture.h"
#include "src/db/repositories/posts_repo.h"
#include "src/p2p/network.h"
#include "src/p2p/swarm.h"
#include "src/records/content_sync_records.h"
#include "src/records/signed_record.h"

namespace {

using namespace ostrel;
using namespace ostrel::bench;

constexpr int kPosts = 10'000;
constexpr std::uint32_t kPage = 1000;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// B's wall: kPosts signed posts, written in one go.
void fill_wall(Installation& b) {
  auto keys = b.identity->get_keys().value();
  for (int i = 1; i <= kPosts; ++i) {
    records::PostSignable s{"post-" + std::to_string(i), b.info.peer_id, "text", "post number " + std::to_string(i),
                            {}, "public", static_cast<std::uint64_t>(i), 1700000000 + i};
    db::NewPost p{s.post_id, s.author_peer_id, s.content_type, s.content_text, db::PostVisibility::Public,
                  static_cast<std::int64_t>(i), s.created_at, records::sign_record(keys.signing_key(), s).value()};
    check(db::insert_post(*b.db, p).has_value(), "post");
  }
}

// A running network service with its events counted.
struct Running {
  p2p::NetworkHandle handle;
  netstack::PeerId peer;
  std::shared_ptr<std::atomic<int>> fetched = std::make_shared<std::atomic<int>>(0);
};

Running start(asio::io_context& io, Installation& who) {
  auto strand = asio::make_strand(io);
  auto keys = who.identity->get_keys().value();
  auto key = p2p::keypair_from_secret(keys.ed25519_seed()).value();
  std::promise<Running> ready;
  asio::post(strand, [&] {
    auto parts = p2p::NetworkService::create(strand, p2p::NetworkConfig{}, who.identity, key).value();
    parts.service->set_content_sync_service(who.sync);
    Running r{parts.handle, parts.service->swarm().local_peer_id()};
    asio::co_spawn(
        io,
        [](p2p::EventReceiver rx, std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<void> {
          while (auto e = co_await rx.receive()) n->fetch_add(std::holds_alternative<p2p::events::ContentFetched>(*e));
        }(std::move(parts.events), r.fetched),
        asio::detached);
    asio::co_spawn(strand, p2p::NetworkService::run(std::move(parts.service)), asio::detached);
    ready.set_value(std::move(r));
  });
  return ready.get_future().get();
}

template <class T>
T wait(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<T> done;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::exit(2);
    done.set_value(std::move(v));
  });
  return done.get_future().get();
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct SyncTimes {
  double wall = 0;
  ThreadTimes a, b;  // the two services' threads during the sync
  double cpu = 0;    // every thread of the process, check threads included
};

// One full pull of B's wall by A.
SyncTimes time_sync() {
  Installation a("A"), b("B");
  a.befriend(b, false);
  b.befriend(a, true);
  fill_wall(b);
  // Each service on a thread of its own, as on two machines.
  asio::io_context io, io_b;
  auto work = asio::make_work_guard(io);
  auto work_b = asio::make_work_guard(io_b);
  std::promise<pid_t> tid_a, tid_b;
  std::thread thread([&] {
    tid_a.set_value(gettid());
    io.run();
  });
  std::thread thread_b([&] {
    tid_b.set_value(gettid());
    io_b.run();
  });
  const pid_t ta = tid_a.get_future().get(), tb = tid_b.get_future().get();
  auto ra = start(io, a);
  auto rb = start(io_b, b);
  std::string b_address;
  for (int i = 0; i < 500 && b_address.empty(); ++i) {
    for (const auto& s : wait(io_b, rb.handle.get_listening_addresses()).value())
      if (s.starts_with("/ip4/127.0.0.1/tcp/")) b_address = s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<netstack::Multiaddr> addresses{netstack::Multiaddr::from_string(b_address).value()};
  check(wait(io, ra.handle.dial_peer(rb.peer, addresses)).has_value(), "dial");
  while (wait(io, ra.handle.get_connected_peers()).value().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  const auto begin = Clock::now();
  const ThreadTimes a0 = thread_times(ta), b0 = thread_times(tb);
  const double cpu0 = process_cpu_seconds();
  for (int page = 1; ra.fetched->load() < kPosts; ++page) {
    check(page <= 50, "sync did not finish");
    const int target = std::min(kPosts, page * static_cast<int>(kPage));
    check(wait(io, ra.handle.sync_feed(kPage)).has_value(), "sync_feed");
    const auto page_start = Clock::now();
    while (ra.fetched->load() < target && seconds_since(page_start) < 30) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  SyncTimes t{seconds_since(begin), thread_times(ta), thread_times(tb), process_cpu_seconds() - cpu0};
  t.a = {t.a.run - a0.run, t.a.wait - a0.wait};
  t.b = {t.b.run - b0.run, t.b.wait - b0.wait};
  (void)wait(io, ra.handle.shutdown());
  (void)wait(io_b, rb.handle.shutdown());
  work.reset();
  work_b.reset();
  io.stop();
  io_b.stop();
  thread.join();
  thread_b.join();
  return t;
}

// The sizes of the messages of one sync, taken from real messages.
struct Sizes {
  std::size_t manifest_request = 0, manifest_response = 0, fetch_request = 0, post_response = 0;
  std::vector<records::content_response::Post> posts;  // the decoded posts
  std::shared_ptr<Installation> author;                // who signed them
};

Sizes measure_sizes() {
  Sizes s;
  s.author = std::make_shared<Installation>("B");
  Installation a("A");
  auto& b = *s.author;
  a.befriend(b, false);
  b.befriend(a, true);
  fill_wall(b);
  auto mreq = a.sync->create_manifest_request({}, kPage).value();
  s.manifest_request = records::encode_content_request(mreq).size();
  s.manifest_response = records::encode_content_response(b.sync->handle_manifest_request(mreq).value()).size();
  std::size_t fetch_total = 0, post_total = 0;
  for (int i = 1; i <= kPosts; ++i) {
    auto f = a.sync->create_fetch_request("post-" + std::to_string(i), false).value();
    fetch_total += records::encode_content_request(f).size();
    auto p = b.sync->handle_fetch_request(f).value();
    auto bytes = records::encode_content_response(p);
    post_total += bytes.size();
    s.posts.push_back(std::get<records::content_response::Post>(records::decode_content_response(bytes).value()));
  }
  s.fetch_request = fetch_total / kPosts;
  s.post_response = post_total / kPosts;
  return s;
}

// Wall time, and the CPU time of both peers' threads.
Timed time_exchanges(const Sizes& s) {
  BareNode server(netstack::IdentityKey::generate(), "/bench/content/1.0.0");
  BareNode client(netstack::IdentityKey::generate(), "/bench/content/1.0.0");
  server.answer = [&](const netstack::PeerId&, const netstack::Bytes& request) {
    return netstack::Bytes(request.size() == s.manifest_request ? s.manifest_response : s.post_response, 0x61);
  };
  bool manifest_phase = false;
  const auto target = client.connect(server);
  client.on_response = [&](netstack::request_response::RequestId, const netstack::Bytes&) {
    if (manifest_phase) {
      // The manifest answered: all fetches go out at once.
      manifest_phase = false;
      client.outstanding = static_cast<int>(kPage);
      for (std::uint32_t i = 0; i < kPage; ++i) client.behaviour.send_request(target, netstack::Bytes(s.fetch_request, 0x62));
      return;
    }
    client.answered();
  };
  auto round = [&] {
    client.round([&] {
      manifest_phase = true;
      client.behaviour.send_request(target, netstack::Bytes(s.manifest_request, 0x63));
    });
  };
  round();  // connects and warms up
  return time_rounds(server, client, kPosts / static_cast<int>(kPage), round);
}

// Wall time, and the CPU time of this thread.
Timed time_store(const Sizes& s) {
  Installation a("A");
  a.befriend(*s.author, false);
  const auto begin = Clock::now();
  const double cpu0 = thread_cpu_seconds();
  for (const auto& p : s.posts) check(a.sync->store_remote_post(services::remote_post_of(p)).has_value(), "store");
  return {seconds_since(begin), thread_cpu_seconds() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  keep_off_reserved_cores();
  const Sizes sizes = measure_sizes();
  std::printf("sizes: manifest request %zu, manifest %zu, fetch %zu, post %zu bytes\n", sizes.manifest_request,
              sizes.manifest_response, sizes.fetch_request, sizes.post_response);
  std::vector<double> sync, sync_a, sync_b, sync_cpu, exchanges, exchanges_cpu, store, store_cpu, ratio, ratio_a;
  for (int i = 0; i < runs; ++i) {
    const SyncTimes t = time_sync();
    const Timed e = time_exchanges(sizes);
    const Timed st = time_store(sizes);
    std::printf("run %d: sync %.3f s (A's thread ran %.3f s, waited %.3f s; B's ran %.3f s, waited %.3f s; all "
                "threads %.3f s), exchanges %.3f s (cpu %.3f s), store %.3f s (cpu %.3f s): %.2f\n",
                i + 1, t.wall, t.a.run, t.a.wait, t.b.run, t.b.wait, t.cpu, e.wall, e.cpu, st.wall, st.cpu,
                t.wall / (e.wall + st.wall));
    sync.push_back(t.wall);
    sync_a.push_back(t.a.run);
    sync_b.push_back(t.b.run);
    sync_cpu.push_back(t.cpu);
    exchanges.push_back(e.wall);
    exchanges_cpu.push_back(e.cpu);
    store.push_back(st.wall);
    store_cpu.push_back(st.cpu);
    ratio.push_back(t.wall / (e.wall + st.wall));
    ratio_a.push_back(t.a.run / (e.wall + st.wall));
  }
  std::printf("medians (lowest..highest) of %d runs:\n", runs);
  std::printf("  sync       %s; A's thread %s, B's thread %s, all threads %s of CPU\n", spread(sync).c_str(),
              spread(sync_a).c_str(), spread(sync_b).c_str(), spread(sync_cpu).c_str());
  std::printf("  exchanges  %s; CPU %s\n", spread(exchanges).c_str(), spread(exchanges_cpu).c_str());
  std::printf("  store      %s; CPU %s\n", spread(store).c_str(), spread(store_cpu).c_str());
  std::printf("  sync / (exchanges + store) per run: %s (goal <= 1.5); A's thread's CPU / the same: %s\n",
              spread(ratio, 1, "x").c_str(), spread(ratio_a, 1, "x").c_str());
  std::printf("sync %.3f s, exchanges %.3f s, store %.3f s: sync / (exchanges + store) = %.2f (goal <= 1.5)\n",
              median(sync), median(exchanges), median(store), median(sync) / (median(exchanges) + median(store)));

  // Serving a 1000-post manifest against the query of its rows.
  Installation a("A"), b("B");
  a.befriend(b, false);
  b.befriend(a, true);
  fill_wall(b);
  auto request = a.sync->create_manifest_request({}, kPage).value();
  std::vector<double> serve, query;
  for (int i = 0; i < 21; ++i) {
    auto t0 = Clock::now();
    check(b.sync->handle_manifest_request(request).has_value(), "serve");
    serve.push_back(seconds_since(t0));
    t0 = Clock::now();
    check(db::list_posts_after_clock(*b.db, b.info.peer_id, 0, kPage).has_value(), "query");
    query.push_back(seconds_since(t0));
  }
  // The two ends of a fetch alone, for reading the sync figure.
  auto t0 = Clock::now();
  std::vector<records::content_request::FetchPost> fetches;
  for (int i = 1; i <= kPosts; ++i) fetches.push_back(a.sync->create_fetch_request("post-" + std::to_string(i), false).value());
  const double sign = seconds_since(t0);
  t0 = Clock::now();
  for (const auto& f : fetches) check(b.sync->handle_fetch_request(f).has_value(), "answer");
  std::printf("10,000 fetch requests built %.3f s, answered %.3f s\n", sign, seconds_since(t0));
  std::printf("serve a 1000-post manifest %s, list_posts_after_clock %s: %.1fx\n", spread(serve, 1e3, "ms").c_str(),
              spread(query, 1e3, "ms").c_str(), median(serve) / median(query));
  return 0;
}
