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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/content_bench_fixture.h"
#include "src/p2p/swarm.h"
#include "src/records/content_sync_records.h"

namespace {

namespace rr = netstack::request_response;
using namespace ostrel;
using namespace ostrel::bench;
using Bytes = netstack::Bytes;

constexpr int kPosts = 1000;
constexpr int kDeletions = 20;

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
  BareNode server(p2p::keypair_from_secret(s.b.identity->get_keys().value().ed25519_seed()).value());
  BareNode client(p2p::keypair_from_secret(s.a.identity->get_keys().value().ed25519_seed()).value());
  server.answer = [&](const netstack::PeerId& peer, const Bytes& bytes) { return answer_as_service(*s.b.sync, peer, bytes); };
  const std::string source = s.b.info.peer_id;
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
    client.answered();
  };
  const auto target = client.connect(server);
  auto pull = [&] {
    client.round([&] {
      client.outstanding = 2;
      auto cursor = s.a.sync->load_sync_cursor(source).value();
      auto manifest = s.a.sync->create_manifest_request(std::move(cursor), services::kMaxManifestPosts).value();
      auto since = s.a.sync->load_deletions_cursor(source).value();
      auto deletions = s.a.sync->create_deletions_request(since).value();
      client.behaviour.send_request(target, records::encode_content_request(manifest));
      client.behaviour.send_request(target, records::encode_content_request(deletions));
    });
  };
  for (int i = 0; i < 20; ++i) pull();  // connects and warms up
  return time_rounds(server, client, pulls, pull).per(pulls);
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
  BareNode server, client;
  server.answer = [&](const netstack::PeerId&, const Bytes& bytes) {
    return Bytes(bytes.size() == s.manifest_request ? s.manifest_response : s.deletions_response, 0x61);
  };
  client.on_response = [&](rr::RequestId, const Bytes&) { client.answered(); };
  const auto target = client.connect(server);
  auto round = [&] {
    client.round([&] {
      client.outstanding = together;
      client.behaviour.send_request(target, Bytes(s.manifest_request, 0x62));
      if (together > 1) client.behaviour.send_request(target, Bytes(s.deletions_request, 0x63));
    });
  };
  for (int i = 0; i < 20; ++i) round();
  return time_rounds(server, client, rounds, round).per(rounds);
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
  auto us = [](const std::vector<double>& v) { return spread(v, 1e6, "us", 1); };
  auto times = [](const std::vector<double>& v) { return spread(v, 1, "x", 1); };
  std::printf("medians (lowest..highest) of %d runs of %d, per pull or exchange:\n", runs, pulls);
  std::printf("  idle pull  %s; CPU of both threads %s\n", us(pull).c_str(), us(pull_cpu).c_str());
  std::printf("  bare       %s; CPU %s\n", us(bare).c_str(), us(bare_cpu).c_str());
  std::printf("  bare pair  %s; CPU %s\n", us(pair).c_str(), us(pair_cpu).c_str());
  std::printf("  the pull's work alone, one thread, no network: %s\n", us(work).c_str());
  std::printf("  idle pull / bare exchange: %s; / bare pair: %s\n", times(ratio).c_str(),
              times(ratio_pair).c_str());
  return 0;
}
