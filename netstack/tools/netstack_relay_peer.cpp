// A peer for the relay and AutoNAT interop tests: TCP and the relay client
// (both upgraded with Noise and yamux), ping, identify, AutoNAT and a
// request-response protocol ("/netstack-test/rr/1.0.0", answered with
// "echo:" and the request). Events go out as JSON lines on stdout; commands
// come in on stdin, one per line:
//   listen <multiaddr>        listen (a .../p2p-circuit address reserves)
//   dial <multiaddr>
//   request <peer> <text>     one request-response exchange (rr_response / rr_error)
//   quit
// Options: --listen <addr> (repeatable), --autonat-boot-ms N,
// --autonat-retry-ms N, --autonat-global-only 0|1.
#include <iostream>

#include "netstack/protocols/autonat/autonat_behaviour.h"
#include "netstack/protocols/identify/identify.h"
#include "netstack/protocols/relay/relay_client.h"
#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "netstack/tools/common/peer_tool.h"
#include "netstack/transport/tcp/tcp_transport.h"

using namespace netstack;
using namespace netstack::tool;

namespace {

// Runs a TCP and relay peer that prints what its swarm and five behaviours report. The entry point
// owns the objects and bundles references to them in Peer, which event_loop, report_behaviours and
// on_command share. Each swarm event is printed first, then report_behaviours empties the
// behaviours' queues and answers incoming requests on the spot. Commands only start work: a
// success shows up later as an event line, while a refusal is printed at once.
constexpr const char* kRr = "/netstack-test/rr/1.0.0";

// Tells no limit at all from a limit with a part missing: the first gives null, while a duration
// of 120 without a data limit gives {"duration":120,"data":null}.
std::string limit_json(const std::optional<relay::Limit>& l) {
  if (!l) return "null";
  return "{\"duration\":" + (l->duration ? std::to_string(l->duration->count()) : "null") +
         ",\"data\":" + (l->data ? std::to_string(*l->data) : "null") + "}";
}

// Holds references only, so the objects in main must live until run has returned. It is filled by
// position, so a change in the order of the fields must be made in main too.
struct Peer {
  Swarm& swarm;
  ping::Behaviour& pinger;
  identify::Behaviour& ident;
  relay::Client& relay;
  autonat::Behaviour& autonat;
  request_response::Behaviour& rr;
};

// Empties the queues one behaviour after another, so the lines of one pass are grouped by
// behaviour and do not show the order of events between them.
void report_behaviours(Peer& p) {
  while (auto e = p.pinger.poll()) {
    // Here rtt holds either a time or an error. The "ping" line leaves the time out, unlike the
    // one the shared report_pings writes.
    if (e->rtt) emit(R"({"event":"ping","peer":)" + quote(e->peer.to_base58()) + "}");
    else emit(R"({"event":"ping_error","peer":)" + quote(e->peer.to_base58()) + R"(,"error":)" + quote(e->rtt.error().message()) + "}");
  }
  while (auto e = p.ident.poll()) {
    // Other identify events are still taken off the queue, but print nothing.
    if (auto* r = std::get_if<identify::Received>(&*e))
      emit(R"({"event":"identify","peer":)" + quote(r->peer.to_base58()) + R"(,"agent":)" + quote(r->info.agent_version) + "}");
  }
  while (auto e = p.relay.poll()) {
    if (auto* r = std::get_if<relay::ReservationAccepted>(&*e)) {
      emit(R"({"event":"reservation_accepted","relay":)" + quote(r->relay.to_base58()) + R"(,"renewal":)" +
           (r->renewal ? "true" : "false") + R"(,"limit":)" + limit_json(r->limit) + "}");
    } else if (auto* o = std::get_if<relay::OutboundCircuitEstablished>(&*e)) {
      emit(R"({"event":"circuit_outbound","relay":)" + quote(o->relay.to_base58()) + R"(,"peer":)" +
           quote(o->destination.to_base58()) + "}");
    } else if (auto* i = std::get_if<relay::InboundCircuitEstablished>(&*e)) {
      emit(R"({"event":"circuit_inbound","relay":)" + quote(i->relay.to_base58()) + R"(,"peer":)" +
           quote(i->source.to_base58()) + R"(,"limit":)" + limit_json(i->limit) + "}");
    } else if (auto* l = std::get_if<relay::CircuitLimitReached>(&*e)) {
      // Any kind other than data is printed as "duration", so a further LimitKind would need its
      // own case here.
      emit(R"({"event":"circuit_limit","relay":)" + quote(l->relay.to_base58()) + R"(,"peer":)" +
           quote(l->peer.to_base58()) + R"(,"kind":)" + quote(l->kind == relay::LimitKind::data ? "data" : "duration") + "}");
    }
  }
  // The inbound lines are about probes other peers ask of this one, the outbound lines about
  // probes this peer asked for.
  while (auto e = p.autonat.poll()) {
    if (auto* s = std::get_if<autonat::StatusChanged>(&*e)) {
      emit(R"({"event":"nat_status","old":)" + quote(autonat::to_string(s->old_status)) + R"(,"new":)" +
           quote(autonat::to_string(s->new_status)) + "}");
    } else if (auto* r = std::get_if<autonat::InboundProbeRequest>(&*e)) {
      emit(R"({"event":"autonat_inbound_request","peer":)" + quote(r->peer.to_base58()) + R"(,"addrs":)" + addr_list(r->addresses) + "}");
    } else if (auto* r = std::get_if<autonat::InboundProbeResponse>(&*e)) {
      emit(R"({"event":"autonat_inbound_ok","peer":)" + quote(r->peer.to_base58()) + R"(,"addr":)" + quote(r->address.to_string()) + "}");
    } else if (auto* r = std::get_if<autonat::InboundProbeError>(&*e)) {
      emit(R"({"event":"autonat_inbound_error","peer":)" + quote(r->peer.to_base58()) + R"(,"error":)" + quote(r->error.message()) + "}");
    } else if (auto* r = std::get_if<autonat::OutboundProbeResponse>(&*e)) {
      emit(R"({"event":"autonat_outbound_ok","peer":)" + quote(r->peer.to_base58()) + R"(,"addr":)" + quote(r->address.to_string()) + "}");
    } else if (auto* r = std::get_if<autonat::OutboundProbeError>(&*e)) {
      // The peer is optional in this event. Without one the line carries an empty string, so the
      // field is present either way.
      emit(R"({"event":"autonat_outbound_error","peer":)" + quote(r->peer ? r->peer->to_base58() : "") + R"(,"error":)" +
           quote(r->error.message()) + "}");
    }
  }
  while (auto e = p.rr.poll()) {
    if (auto* r = std::get_if<request_response::RequestReceived>(&*e)) {
      // The text is built from the raw bytes and the answer from that text, so "hi" is answered
      // with "echo:hi". Control characters are missing from the printed line, because quote leaves
      // them out, but they are kept in the answer.
      std::string text(r->request.begin(), r->request.end());
      emit(R"({"event":"rr_request","peer":)" + quote(r->peer.to_base58()) + R"(,"text":)" + quote(text) + "}");
      std::string answer = "echo:" + text;
      (void)p.rr.send_response(std::move(r->channel), Bytes(answer.begin(), answer.end()));
    } else if (auto* r = std::get_if<request_response::ResponseReceived>(&*e)) {
      emit(R"({"event":"rr_response","peer":)" + quote(r->peer.to_base58()) + R"(,"text":)" +
           quote(std::string(r->response.begin(), r->response.end())) + "}");
    } else if (auto* f = std::get_if<request_response::OutboundFailure>(&*e)) {
      emit(R"({"event":"rr_error","peer":)" + quote(f->peer.to_base58()) + R"(,"error":)" + quote(f->error.message()) + "}");
    }
  }
}

// Refers to the Peer in main for as long as the coroutine exists, so that object must not go away
// before run returns.
awaitable<void> event_loop(Peer& p) {
  for (;;) {
    auto e = co_await p.swarm.next_event();
    if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
      // The remote address is printed here and on close, which helps to tell apart several
      // connections to one peer.
      emit(R"({"event":"connected","peer":)" + quote(c->connection.peer.to_base58()) + R"(,"role":)" +
           quote(c->connection.role == Role::dialer ? "dialer" : "listener") + R"(,"remote":)" +
           quote(c->connection.remote_address.to_string()) + "}");
    } else if (auto* c = std::get_if<ConnectionClosed>(&e)) {
      emit(R"({"event":"closed","peer":)" + quote(c->connection.peer.to_base58()) + R"(,"remote":)" +
           quote(c->connection.remote_address.to_string()) + "}");
    } else if (auto* f = std::get_if<OutgoingConnectionError>(&e)) {
      emit(R"({"event":"dial_error","peer":)" + quote(f->peer ? f->peer->to_base58() : "") + R"(,"error":)" +
           quote(f->error.message()) + "}");
    } else if (auto* l = std::get_if<NewListenAddr>(&e)) {
      // This also reports addresses gained through a later listen command, which itself prints
      // nothing when it succeeds.
      emit(R"({"event":"listen_addr","addr":)" + quote(l->address.to_string()) + "}");
    } else if (auto* l = std::get_if<ListenerClosed>(&e)) {
      // An unset cause gives an empty error string, meaning the listener closed without an error.
      emit(R"({"event":"listener_closed","error":)" + quote(l->cause ? l->cause.message() : "") + "}");
    } else if (auto* x = std::get_if<ExternalAddrConfirmed>(&e)) {
      emit(R"({"event":"external_addr","addr":)" + quote(x->address.to_string()) + "}");
    }
    report_behaviours(p);
  }
}

void on_command(Peer& p, const std::string& cmd, std::istringstream& words) {
  std::string arg, text;
  // Extraction stops at white space, so the request text is one word: "request <peer> hello world"
  // sends "hello". A missing word leaves its string empty.
  words >> arg >> text;
  if (cmd == "listen" || cmd == "dial") {
    auto a = Multiaddr::from_string(arg);
    if (!a) {
      emit(R"({"event":"command_error","error":"bad address"})");
      return;
    }
    if (cmd == "listen") {
      if (auto r = p.swarm.listen_on(*a); !r) emit(R"({"event":"command_error","error":)" + quote(r.error().message()) + "}");
    } else if (auto r = p.swarm.dial(*a); !r) {
      emit(R"({"event":"dial_error","peer":"","error":)" + quote(r.error().message()) + "}");
    }
  } else if (cmd == "request") {
    // An id that does not parse is ignored without a line. Otherwise the outcome arrives through
    // report_behaviours as rr_response or rr_error.
    if (auto peer = PeerId::from_base58(arg)) p.rr.send_request(*peer, Bytes(text.begin(), text.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listen;
  autonat::Config autonat_config;
  // Options are read in pairs, so each name uses up the word after it, even a name that matches
  // nothing below. The bound keeps argv[++i] in range.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view opt = argv[i];
    const std::string value = argv[++i];
    if (opt == "--listen") listen.push_back(value);
    else if (opt == "--autonat-boot-ms") autonat_config.boot_delay = std::chrono::milliseconds(std::stoi(value));
    else if (opt == "--autonat-retry-ms") autonat_config.retry_interval = std::chrono::milliseconds(std::stoi(value));
    else if (opt == "--autonat-global-only") autonat_config.only_global_ips = value != "0";
  }
  // The default applies only when no address was given, so an explicit --listen replaces it rather
  // than adding to it.
  if (listen.empty()) listen.push_back("/ip4/127.0.0.1/tcp/0");
  log_to_stderr_if_asked();
  asio::io_context io(1);
  IdentityKey key = IdentityKey::generate();
  // Test relays grant short reservations: renew them quickly.
  relay::Client relay(relay::ClientConfig{std::chrono::seconds(1)});
  ping::Behaviour pinger;
  identify::Behaviour ident(identify::Config{"/netstack-test/1.0.0"});
  autonat::Behaviour autonat(autonat_config);
  request_response::Config rr_config;
  rr_config.protocol = kRr;
  request_response::Behaviour rr(rr_config);
  Swarm swarm(io.get_executor(), key, swarm_config());
  // Both transports share this one configuration, so relayed connections are secured and
  // multiplexed the same way as direct TCP ones.
  auto upgrade = std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key));
  swarm.add_transport(std::make_unique<tcp::TcpTransport>(io.get_executor(), upgrade));
  // The relay client takes two roles: it makes the transport here and is added as a behaviour
  // below. Both must come from the same object.
  swarm.add_transport(relay.make_transport(upgrade));
  swarm.add_behaviour(pinger);
  swarm.add_behaviour(ident);
  swarm.add_behaviour(relay);
  swarm.add_behaviour(autonat);
  swarm.add_behaviour(rr);
  // Transports and behaviours are all added before listening starts, and the "listening" line
  // comes out before the first command is read.
  if (!listen_and_announce(swarm, listen)) return 1;
  Peer peer{swarm, pinger, ident, relay, autonat, rr};
  run(io, swarm, event_loop(peer), [&](const std::string& cmd, std::istringstream& words) { on_command(peer, cmd, words); });
  return 0;
}
