// Each behaviour's answer to "is this protocol yours?" agrees with the list
// it offers: negotiation asks the first, identify reports the second.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netstack/protocols/autonat/autonat_behaviour.h"
#include "netstack/protocols/identify/identify.h"
#include "netstack/protocols/kad/kad_behaviour.h"
#include "netstack/protocols/ping/ping.h"
#include "netstack/protocols/relay/relay_client.h"
#include "netstack/protocols/request_response/request_response_behaviour.h"

namespace netstack {
namespace {

// Builds each listed behaviour on its own, with no swarm or connection, and checks its yes-or-no
// answer against its list in both directions. The table holds factories, so every pass of the test
// starts from a newly made behaviour.
struct Case {
  const char* name;
  std::function<std::unique_ptr<Behaviour>()> make;
};

std::vector<Case> cases() {
  return {
      {"ping", [] { return std::make_unique<ping::Behaviour>(); }},
      {"identify", [] { return std::make_unique<identify::Behaviour>(identify::Config{"/test/1.0.0"}); }},
      {"autonat", [] { return std::make_unique<autonat::Behaviour>(); }},
      {"relay client", [] { return std::make_unique<relay::Client>(); }},
      {"request-response",
       [] {
         request_response::Config c;
         c.protocol = "/test/a-long-protocol-name/1.0.0";
         return std::make_unique<request_response::Behaviour>(c);
       }},
      {"kademlia, client mode", [] { return std::make_unique<kad::Behaviour>(PeerId::random(), kad::Config{}); }},
  };
}

TEST(BehaviourProtocols, accepts_exactly_what_it_offers) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto b = c.make();
    const auto offered = b->inbound_protocols();
    // Covers one direction: whatever is listed must be accepted. An empty list passes here without
    // a check, leaving the probes below to do the work.
    for (const auto& p : offered) EXPECT_TRUE(b->accepts_inbound_protocol(p)) << p;
    for (const std::string p : {"", "/other/1.0.0", "/ipfs/id/1.0.0/", "/ipfs/ping/1.0", "/ipfs/kad/1.0.0"}) {
      // The expected answer is looked up and not fixed at false, because a behaviour may list one
      // of the probes. The near misses, such as a trailing slash or a shortened version, catch
      // matching by prefix where the list needs an exact match.
      const bool listed = std::find(offered.begin(), offered.end(), p) != offered.end();
      EXPECT_EQ(b->accepts_inbound_protocol(p), listed) << p;
    }
  }
}

}  // namespace
}  // namespace netstack
