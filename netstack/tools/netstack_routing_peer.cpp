// A peer for the Kademlia, request-response and mDNS interop tests and the
// request-response benchmark: TCP + Noise + yamux with ping, identify, Kademlia,
// one request-response protocol and (with --mdns) mDNS. Reports events as
// JSON lines on stdout and takes commands on stdin, one per line:
//   dial <multiaddr>
//   external <multiaddr>           confirm an external address (Kademlia server mode)
//   kad_add <peer> <multiaddr>     add to the routing table
//   kad_bootstrap
//   kad_find <peer>                closest peers to <peer>
//   kad_put <key> <value>          store a record (texts), then kad_put_done
//   kad_get <key>                  look a record up, then kad_get_done
//   rr_mode echo|silent|drop|size <n>   how inbound requests are answered
//   rr_send <peer> hex <hex> | size <n>
//   rr_bench <peer> <in flight> <total> <bytes>   round trips, then rr_bench_done
//   quit
// Options: --listen <addr> --kad-protocol <id> --rr-protocol <id>
//          --rr-timeout-ms <n> --mdns
//          --kad-replication-ms <n> --kad-publication-ms <n>
#include <iostream>

#include "netstack/discovery/mdns/mdns_behaviour.h"
#include "netstack/protocols/identify/identify.h"
#include "netstack/protocols/kad/kad_behaviour.h"
#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "netstack/tools/common/peer_tool.h"
#include "netstack/transport/tcp/tcp_transport.h"
#include "tests/netstack/test_util.h"

using namespace netstack;
using namespace netstack::tool;
using netstack::test::from_hex;
using netstack::test::to_hex;

namespace {

// Drives Kademlia, request-response and optional mDNS from typed commands and prints their events.
// Peer owns the swarm, the behaviours and the test state that on_command sets and the event
// handlers read. event_loop waits for a swarm event, then empties the behaviours in turn, passing
// what identify learns on to Kademlia; in return a Kademlia mode change triggers an identify push.
// Queries and single requests print an id when they start, and later lines with that id carry the
// outcome. A benchmark is started by on_command and kept going by bench_step.
const char* type_name(kad::MessageType t) {
  switch (t) {
    case kad::MessageType::put_value: return "PUT_VALUE";
    case kad::MessageType::get_value: return "GET_VALUE";
    case kad::MessageType::add_provider: return "ADD_PROVIDER";
    case kad::MessageType::get_providers: return "GET_PROVIDERS";
    case kad::MessageType::find_node: return "FIND_NODE";
    case kad::MessageType::ping: return "PING";
  }
  return "?";
}

// As in type_name, the switch has no default, so a compiler that warns about unhandled enum values
// can point out a new one. The final return covers values outside the enum.
const char* op_name(kad::RecordOp op) {
  switch (op) {
    case kad::RecordOp::put: return "put";
    case kad::RecordOp::replicate: return "replicate";
    case kad::RecordOp::publish: return "publish";
    case kad::RecordOp::cache: return "cache";
  }
  return "?";
}

// Copies every byte, zero bytes included. What gets printed can still be shorter, because quote
// leaves out control characters.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Owns the swarm, the behaviours and the test state. Members are initialised in the order they are
// declared: kad asks the swarm for its local peer id, so swarm must stay above kad.
struct Peer {
  Peer(asio::io_context& io, IdentityKey key, SwarmConfig sc, kad::Config kc, request_response::Config rc)
      : swarm(io.get_executor(), key, sc),
        ident(identify::Config{"/netstack-test/1.0.0"}),
        kad(swarm.local_peer_id(), std::move(kc)),
        rr(std::move(rc)) {}

  Swarm swarm;
  ping::Behaviour pinger;  // js Kademlia pings new contacts before taking them
  identify::Behaviour ident;
  kad::Behaviour kad;
  request_response::Behaviour rr;
  // Null unless --mdns was given, so check it before use.
  std::unique_ptr<mdns::Behaviour> mdns;

  std::string rr_mode = "echo";
  std::size_t rr_size = 0;
  // Channels of requests that arrived in "silent" mode. Keeping them here leaves those requests
  // open and unanswered; destroying a channel would give the request up, as "drop" does.
  std::vector<request_response::ResponseChannel> held;

  // Round-trip benchmark state.
  struct Bench {
    PeerId peer;
    // remaining counts requests not yet sent, done and failed those that finished. Between events,
    // total minus these three is the number still under way.
    std::size_t in_flight = 0, remaining = 0, done = 0, failed = 0, total = 0;
    Bytes payload;
    std::chrono::steady_clock::time_point started;
  };
  // Set only while a benchmark runs. Its presence also sends responses and outbound failures to
  // bench_step and silences most of the per-request lines.
  std::optional<Bench> bench;
};

// Counts one finished request and sends the next, which keeps the number under way constant. With
// 2 in flight and 5 in total, on_command sends 2 and leaves 3; the first three results each send
// one more, the fourth only counts, and the fifth makes 5 and ends the run. Must be called only
// while bench is set.
void bench_step(Peer& p, bool ok) {
  auto& b = *p.bench;
  (ok ? b.done : b.failed) += 1;
  // A failed request is not repeated: it counts towards the total and its place goes to the next
  // one.
  if (b.remaining > 0) {
    --b.remaining;
    p.rr.send_request(b.peer, b.payload);
    return;
  }
  if (b.done + b.failed == b.total) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - b.started);
    emit(R"({"event":"rr_bench_done","ok":)" + std::to_string(b.done) + R"(,"failed":)" + std::to_string(b.failed) +
         R"(,"elapsed_us":)" + std::to_string(us.count()) + "}");
    // b refers to the object inside p.bench, so the reset must come after the last use of b.
    p.bench.reset();
  }
}

// Takes the event as non-const, because the response channel and the request bytes are moved out
// of it.
void on_rr(Peer& p, request_response::Event& e) {
  using namespace request_response;
  if (auto* r = std::get_if<RequestReceived>(&e)) {
    // This looks at the benchmark of this process. A peer that merely answers someone else's
    // benchmark has none set and still prints a line for each request.
    if (!p.bench) {
      // Bodies of up to 4096 bytes are printed in full, as at most 8192 hex digits. Larger ones
      // give an empty "hex", and "size" still tells the true length.
      emit(R"({"event":"rr_request","peer":)" + quote(r->peer.to_base58()) + R"(,"id":)" + std::to_string(r->id.value) +
           R"(,"size":)" + std::to_string(r->request.size()) + R"(,"hex":)" +
           quote(r->request.size() <= 4096 ? to_hex(r->request) : "") + "}");
    }
    if (p.rr_mode == "echo") {
      // Moves the request away, so the line above, which reads its size and bytes, has to be
      // emitted first.
      p.rr.send_response(std::move(r->channel), std::move(r->request));
    } else if (p.rr_mode == "size") {
      p.rr.send_response(std::move(r->channel), Bytes(p.rr_size, 0x5a));
    } else if (p.rr_mode == "silent") {
      p.held.push_back(std::move(r->channel));
    }  // "drop": the channel goes away unanswered
  } else if (auto* r = std::get_if<ResponseReceived>(&e)) {
    if (p.bench) return bench_step(p, true);
    emit(R"({"event":"rr_response","id":)" + std::to_string(r->id.value) + R"(,"size":)" +
         std::to_string(r->response.size()) + R"(,"hex":)" + quote(r->response.size() <= 4096 ? to_hex(r->response) : "") +
         "}");
  } else if (auto* f = std::get_if<OutboundFailure>(&e)) {
    if (p.bench) return bench_step(p, false);
    emit(R"({"event":"rr_outbound_failure","id":)" + std::to_string(f->id.value) + R"(,"error":)" +
         quote(f->error.message()) + "}");
  } else if (auto* f = std::get_if<InboundFailure>(&e)) {
    emit(R"({"event":"rr_inbound_failure","id":)" + std::to_string(f->id.value) + R"(,"error":)" +
         quote(f->error.message()) + "}");
  } else if (auto* s = std::get_if<ResponseSent>(&e)) {
    if (!p.bench) emit(R"({"event":"rr_response_sent","id":)" + std::to_string(s->id.value) + "}");
  }
}

void on_kad(Peer& p, kad::Event& e) {
  if (auto* r = std::get_if<kad::RoutingUpdated>(&e)) {
    emit(R"({"event":"kad_routing_updated","peer":)" + quote(r->peer.to_base58()) + R"(,"new":)" +
         (r->is_new_peer ? "true" : "false") + R"(,"addrs":)" + addr_list(r->addresses) + "}");
  } else if (auto* m = std::get_if<kad::ModeChanged>(&e)) {
    // The mode decides whether this peer offers the Kademlia protocol to others, so those already
    // connected hold an outdated list until the push below.
    emit(R"({"event":"kad_mode","mode":)" + quote(m->mode == kad::Mode::server ? "server" : "client") + "}");
    // Tell connected peers that the protocol list changed.
    p.ident.push(p.swarm.connected_peers());
  } else if (auto* r = std::get_if<kad::InboundRequest>(&e)) {
    emit(R"({"event":"kad_inbound","peer":)" + quote(r->peer.to_base58()) + R"(,"type":)" + quote(type_name(r->type)) +
         "}");
  } else if (auto* q = std::get_if<kad::QueryProgressed>(&e)) {
    std::string peers = "[";
    for (std::size_t i = 0; i < q->peers.size(); ++i) {
      // The std::string around the comma is needed: the conditional gives a plain character
      // pointer, and two of those cannot be joined with +.
      peers += std::string(i ? "," : "") + R"({"id":)" + quote(q->peers[i].id.to_base58()) + R"(,"addrs":)" +
               addr_list(q->peers[i].addresses) + "}";
    }
    peers += "]";
    // One query can give several lines with the same id, and "last" marks the final one. Any kind
    // other than bootstrap is printed as "closest".
    emit(R"({"event":"kad_query","id":)" + std::to_string(q->id.value) + R"(,"kind":)" +
         quote(q->kind == kad::QueryKind::bootstrap ? "bootstrap" : "closest") + R"(,"last":)" +
         (q->last ? "true" : "false") + R"(,"remaining":)" + std::to_string(q->remaining) + R"(,"error":)" +
         quote(q->error ? q->error.message() : "") + R"(,"successes":)" + std::to_string(q->stats.successes) +
         R"(,"peers":)" + peers + "}");
  } else if (auto* g = std::get_if<kad::GetRecordDone>(&e)) {
    // A missing record or sender is written as a bare null, which keeps "no record" distinct from
    // a record whose value is the empty string.
    emit(R"({"event":"kad_get_done","id":)" + std::to_string(g->id.value) + R"(,"key":)" + quote(text_of(g->key)) +
         R"(,"value":)" + (g->record ? quote(text_of(g->record->value)) : "null") + R"(,"from":)" +
         (g->from ? quote(g->from->to_base58()) : "null") + R"(,"error":)" + quote(g->error ? g->error.message() : "") +
         "}");
  } else if (auto* d = std::get_if<kad::PutRecordDone>(&e)) {
    std::string at = "[";
    for (std::size_t i = 0; i < d->stored_at.size(); ++i) at += (i ? "," : "") + quote(d->stored_at[i].to_base58());
    at += "]";
    // "op" tells a plain put from a replicate, publish or cache store, which all end in this same
    // event.
    emit(R"({"event":"kad_put_done","id":)" + std::to_string(d->id.value) + R"(,"op":)" + quote(op_name(d->op)) +
         R"(,"key":)" + quote(text_of(d->key)) + R"(,"stored_at":)" + at + R"(,"error":)" +
         quote(d->error ? d->error.message() : "") + "}");
  } else if (auto* u = std::get_if<kad::UnroutablePeer>(&e)) {
    emit(R"({"event":"kad_unroutable","peer":)" + quote(u->peer.to_base58()) + "}");
  }
}

awaitable<void> event_loop(Peer& p) {
  for (;;) {
    auto e = co_await p.swarm.next_event();
    if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
      emit(R"({"event":"connected","peer":)" + quote(c->connection.peer.to_base58()) + "}");
    } else if (auto* c = std::get_if<ConnectionClosed>(&e)) {
      emit(R"({"event":"closed","peer":)" + quote(c->connection.peer.to_base58()) + "}");
    } else if (auto* f = std::get_if<OutgoingConnectionError>(&e)) {
      emit(R"({"event":"dial_error","error":)" + quote(f->error.message()) + "}");
    }
    // Ping results are taken off the queue and dropped; this tool prints no ping lines.
    while (p.pinger.poll()) {
    }
    while (auto i = p.ident.poll()) {
      // Both pointers lead into the event held by i, so they are good only within this pass of the
      // loop.
      const identify::Info* info = nullptr;
      const PeerId* peer = nullptr;
      if (auto* r = std::get_if<identify::Received>(&*i)) info = &r->info, peer = &r->peer;
      if (auto* r = std::get_if<identify::Pushed>(&*i)) info = &r->info, peer = &r->peer;
      if (info == nullptr) continue;
      // Hands the peer's protocols and listen addresses to Kademlia. Its queue is emptied after
      // this loop, so events raised by this call are printed in the same pass.
      p.kad.on_peer_protocols(*peer, info->protocols, info->listen_addrs);
      emit(R"({"event":"identify","peer":)" + quote(peer->to_base58()) + "}");
    }
    while (auto k = p.kad.poll()) on_kad(p, *k);
    while (auto r = p.rr.poll()) on_rr(p, *r);
    if (p.mdns) {
      while (auto m = p.mdns->poll()) {
        // Whatever is not Discovered is read as Expired, and std::get throws if it is neither. A
        // further mDNS event kind needs a case here.
        const bool found = std::holds_alternative<mdns::Discovered>(*m);
        const auto& list = found ? std::get<mdns::Discovered>(*m).peers : std::get<mdns::Expired>(*m).peers;
        for (const auto& pa : list) {
          // Writes one line for each pair of peer and address, so a peer with two addresses gives
          // two lines.
          emit(std::string(R"({"event":")") + (found ? "mdns_discovered" : "mdns_expired") + R"(","peer":)" +
               quote(pa.peer.to_base58()) + R"(,"addr":)" + quote(pa.address.to_string()) + "}");
        }
      }
    }
  }
}

void on_command(Peer& p, const std::string& cmd, std::istringstream& words) {
  std::string arg, arg2;
  words >> arg >> arg2;
  // Parsed for every command, though the first word is often no peer id. Commands that need one
  // test it in their condition, so with a bad id they match no branch and do nothing.
  auto peer = PeerId::from_base58(arg);
  if (cmd == "dial") {
    if (auto a = Multiaddr::from_string(arg)) (void)p.swarm.dial(*a);
  } else if (cmd == "external") {
    // Adding an external address can turn Kademlia to server mode, which then shows up as a
    // "kad_mode" line.
    if (auto a = Multiaddr::from_string(arg)) p.swarm.add_external_address(*a);
  } else if (cmd == "kad_add" && peer) {
    if (auto a = Multiaddr::from_string(arg2)) p.kad.add_address(*peer, *a);
  } else if (cmd == "kad_bootstrap") {
    // A successful start prints nothing here; progress follows as "kad_query" lines of kind
    // "bootstrap".
    auto id = p.kad.bootstrap();
    if (!id) emit(R"({"event":"kad_bootstrap_error","error":)" + quote(id.error().message()) + "}");
  } else if (cmd == "kad_find" && peer) {
    auto id = p.kad.get_closest_peers(*peer);
    // The result lines are printed by event_loop on the same thread, so this line with the id
    // comes out before them.
    emit(R"({"event":"kad_find_started","id":)" + std::to_string(id.value) + "}");
  } else if (cmd == "kad_put") {
    auto id = p.kad.put_record(Bytes(arg.begin(), arg.end()), Bytes(arg2.begin(), arg2.end()));
    if (id) {
      emit(R"({"event":"kad_put_started","id":)" + std::to_string(id->value) + "}");
    } else {
      emit(R"({"event":"kad_put_error","error":)" + quote(id.error().message()) + "}");
    }
  } else if (cmd == "kad_get") {
    auto id = p.kad.get_record(Bytes(arg.begin(), arg.end()));
    emit(R"({"event":"kad_get_started","id":)" + std::to_string(id.value) + "}");
  } else if (cmd == "rr_mode") {
    // The word is stored unchecked. One that on_rr does not know acts like "drop": no branch takes
    // the channel, and it is destroyed with the event.
    p.rr_mode = arg;
    if (arg == "size") p.rr_size = std::stoul(arg2);
    // Leaving "silent" destroys the held channels, so the requests kept open until now end without
    // an answer. Giving "silent" again keeps them.
    if (arg != "silent") p.held.clear();
  } else if (cmd == "rr_send" && peer) {
    std::string value;
    words >> value;
    // Any second word other than "hex" is treated as "size", and the value must then be a number,
    // since std::stoul throws on other text.
    Bytes payload = arg2 == "hex" ? from_hex(value) : Bytes(std::stoul(value), 0xa5);
    auto id = p.rr.send_request(*peer, std::move(payload));
    emit(R"({"event":"rr_sent","id":)" + std::to_string(id.value) + "}");
  } else if (cmd == "rr_bench" && peer) {
    std::size_t in_flight = std::stoul(arg2), total = 0, size = 0;
    words >> total >> size;
    // Filled in field order: nothing is sent yet, so remaining equals total. This replaces a
    // benchmark still running, and the clock starts before the first request goes out.
    p.bench = Peer::Bench{*peer, 0, total, 0, 0, total, Bytes(size, 0x42), std::chrono::steady_clock::now()};
    // Sends the first batch, limited by the total: 8 in flight with a total of 3 sends 3. From
    // then on bench_step sends one request for each result.
    for (std::size_t i = 0; i < in_flight && p.bench->remaining > 0; ++i) {
      --p.bench->remaining;
      p.rr.send_request(*peer, p.bench->payload);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "/ip4/127.0.0.1/tcp/0";
  kad::Config kad_config;
  kad_config.protocol = "/ostrel/kad/1.0.0";
  request_response::Config rr_config;
  rr_config.protocol = "/test/rr/1.0.0";
  bool with_mdns = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Tested for each word because --mdns stands alone while the other options take a value. An
    // option at the very end without its value is skipped, as is an unknown word.
    const bool has_value = i + 1 < argc;
    if (a == "--listen" && has_value) listen = argv[++i];
    else if (a == "--kad-protocol" && has_value) kad_config.protocol = argv[++i];
    else if (a == "--rr-protocol" && has_value) rr_config.protocol = argv[++i];
    else if (a == "--rr-timeout-ms" && has_value) rr_config.request_timeout = std::chrono::milliseconds(std::stoul(argv[++i]));
    else if (a == "--mdns") with_mdns = true;
    else if (a == "--kad-replication-ms" && has_value) kad_config.record_replication_interval = std::chrono::milliseconds(std::stoul(argv[++i]));
    else if (a == "--kad-publication-ms" && has_value) kad_config.record_publication_interval = std::chrono::milliseconds(std::stoul(argv[++i]));
  }
  log_to_stderr_if_asked();
  asio::io_context io(1);
  IdentityKey key = IdentityKey::generate();
  Peer p(io, key, swarm_config(), kad_config, rr_config);
  p.swarm.add_transport(std::make_unique<tcp::TcpTransport>(
      io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key))));
  p.swarm.add_behaviour(p.pinger);
  p.swarm.add_behaviour(p.ident);
  p.swarm.add_behaviour(p.kad);
  if (with_mdns) {
    auto m = mdns::Behaviour::create(io.get_executor(), p.swarm.local_peer_id());
    if (!m) {
      std::cerr << "mdns: " << m.error().message() << "\n";
      return 1;
    }
    // Peer takes ownership before the behaviour is added, because the swarm is given just a
    // reference to it.
    p.mdns = std::move(*m);
    p.swarm.add_behaviour(*p.mdns);
  }
  p.swarm.add_behaviour(p.rr);
  // Comes after every behaviour has been added, so the first incoming connection already finds
  // them all in place.
  if (!listen_and_announce(p.swarm, {listen})) return 1;
  run(io, p.swarm, event_loop(p), [&](const std::string& cmd, std::istringstream& words) { on_command(p, cmd, words); });
  return 0;
}
