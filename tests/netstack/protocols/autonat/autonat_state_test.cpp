// The client's status machine and schedule, and the server's admission
// and dial-back address rules, driven with explicit times.
#include <gtest/gtest.h>

#include "netstack/protocols/autonat/autonat_client_state.h"
#include "netstack/protocols/autonat/autonat_server_state.h"

namespace netstack::autonat {
namespace {

using namespace std::chrono_literals;

Multiaddr addr(const std::string& text) { return Multiaddr::from_string(text).value(); }

// Both share one IP and differ just in the port, so a test that tells them apart compares the
// whole address and not merely the host.
const Multiaddr kA = addr("/ip4/11.0.0.1/tcp/1");
const Multiaddr kB = addr("/ip4/11.0.0.1/tcp/2");

TEST(AutonatClientState, confidence_decides_when_the_status_flips) {
  // Each row: outcomes in order, then the expected status, confidence and
  // the number of reported changes.
  const struct {
    const char* name;
    // Fed to one fresh ClientState in this order, so each outcome meets the confidence left by the
    // one before.
    std::vector<NatStatus> outcomes;
    NatStatus status;
    // Takes a repeat of the current status to go up by one. In the third row five Public{kA} give
    // 0, 1, 2, 3, 3: the first one sets the status and starts at zero, the last one meets the cap.
    std::size_t confidence;
    // Counts what on_outcome() reports, not how often status() differs. Public{kB} after two
    // Public{kA} replaces the address and keeps confidence 1, yet the count stays at 1 from the
    // first flip.
    std::size_t changes;
  } cases[] = {
      {"first public flips at once", {Public{kA}}, Public{kA}, 0, 1},
      {"unknown outcomes change nothing", {Unknown{}, Unknown{}}, Unknown{}, 0, 0},
      {"agreement raises confidence to the cap", {Public{kA}, Public{kA}, Public{kA}, Public{kA}, Public{kA}},
       Public{kA}, 3, 1},
      {"one dissent lowers confidence, keeps status", {Public{kA}, Public{kA}, Private{}}, Public{kA}, 0, 1},
      {"dissent at zero confidence flips", {Public{kA}, Private{}}, Private{}, 0, 2},
      {"another public address switches silently", {Public{kA}, Public{kA}, Public{kB}}, Public{kB}, 1, 1},
      {"private then public", {Private{}, Private{}, Public{kA}, Public{kA}}, Public{kA}, 0, 2},
  };
  // Last row traced: Private flips from Unknown (confidence 0, one change), Private again gives 1,
  // Public{kA} lowers it to 0 with the status still Private, and the second Public{kA} finds zero
  // and flips, for two changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    ClientState s(Config{}, t0);
    std::size_t changes = 0;
    NatStatus before = Unknown{};
    for (const auto& o : c.outcomes) {
      if (auto ch = s.on_outcome(o, t0)) {
        ++changes;
        EXPECT_EQ(ch->old_status, before);
        EXPECT_EQ(ch->new_status, s.status());
      }
      // Refreshed even when no change was reported, because a switch between public addresses
      // alters the status silently. Left inside the if, the next reported old_status would be
      // compared with a stale address.
      before = s.status();
    }
    EXPECT_EQ(s.status(), c.status);
    EXPECT_EQ(s.confidence(), c.confidence);
    EXPECT_EQ(changes, c.changes);
  }
}

TEST(AutonatClientState, probes_on_schedule) {
  const Config config;
  const auto t0 = Clock::now();
  ClientState s(config, t0);
  // The first probe is due a short delay after construction, well before the regular 90 s retry
  // interval applies.
  EXPECT_EQ(s.next_probe_at(), t0 + 15s);
  s.on_outcome(Unknown{}, t0 + 15s);
  EXPECT_EQ(s.next_probe_at(), t0 + 15s + 90s);
  // Later than the probe was due. The expectations below count from t, which shows that the
  // schedule starts from the time of the outcome and not from the earlier due time.
  auto t = t0 + 200s;
  // Leaves confidence at 0, 1 and 2 in turn. The fourth agreeing outcome reaches 3, and from there
  // the interval grows from 90 s to 900 s.
  for (int i = 0; i < 3; ++i) {
    s.on_outcome(Public{kA}, t);
    EXPECT_EQ(s.next_probe_at(), t + 90s);  // not confident yet
  }
  s.on_outcome(Public{kA}, t);
  EXPECT_EQ(s.confidence(), 3u);
  EXPECT_EQ(s.next_probe_at(), t + 900s);
}

TEST(AutonatClientState, a_server_is_asked_once_per_throttle_period) {
  const auto t0 = Clock::now();
  ClientState s(Config{}, t0);
  const PeerId p = PeerId::random(), q = PeerId::random();
  // Which of the two is picked is left open. The test relies just on the second pick being the
  // other one.
  auto first = s.select_server({p, q}, t0);
  ASSERT_TRUE(first);
  auto second = s.select_server({p, q}, t0 + 1s);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // The picks are now 89 s and 88 s old, so both peers are still inside the 90 s throttle.
  EXPECT_FALSE(s.select_server({p, q}, t0 + 89s));
  // p may have been picked at t0 or at t0 + 1s. At 91 s its pick is thus 91 s or exactly 90 s old,
  // and either age must make it available again.
  EXPECT_EQ(s.select_server({p}, t0 + 91s), p);
  EXPECT_FALSE(s.select_server({}, t0 + 1000s));
}

TEST(AutonatServerState, rate_limits_per_peer_and_overall) {
  Config config;
  // Small enough for two peers to exhaust: three admissions of p and one of q.
  config.throttle_clients_global_max = 4;
  ServerState s(config);
  const auto t0 = Clock::now();
  const PeerId p = PeerId::random();
  // One probe per peer at a time.
  EXPECT_TRUE(s.admit(p, t0));
  // Refused because p's first probe has not been finished. The refusal uses up none of p's
  // allowance, since two more admissions succeed below.
  EXPECT_FALSE(s.admit(p, t0));
  // Ends the running probe but gives nothing back to the rate limit. That is why the fourth
  // admission of p fails although none is running.
  s.finish(p);
  EXPECT_TRUE(s.admit(p, t0));
  s.finish(p);
  EXPECT_TRUE(s.admit(p, t0));
  s.finish(p);
  EXPECT_FALSE(s.admit(p, t0)) << "three per peer per second";
  const PeerId q = PeerId::random(), r = PeerId::random();
  EXPECT_TRUE(s.admit(q, t0));
  s.finish(q);
  // r has no earlier probe, so its own limit cannot be the cause: 3 for p plus 1 for q reach the
  // cap of 4.
  EXPECT_FALSE(s.admit(r, t0)) << "global cap";
  // Exactly one second later the counts no longer apply. The refused attempt above also left no
  // running probe behind for r.
  EXPECT_TRUE(s.admit(r, t0 + 1s)) << "the period is over";
}

TEST(AutonatServerState, dials_back_only_the_observed_ip) {
  const PeerId peer = PeerId::random();
  const PeerId other = PeerId::random();
  const Multiaddr observed = addr("/ip4/11.0.0.9/tcp/5555");
  const std::string P = "/p2p/" + peer.to_base58();
  const struct {
    std::string requested;
    // Empty when the request must yield no address to dial at all.
    std::optional<std::string> dialled;
  } cases[] = {
      {"/ip4/11.0.0.1/tcp/4001", "/ip4/11.0.0.9/tcp/4001" + P},
      {"/ip4/1.2.3.4/tcp/4001" + P, "/ip4/11.0.0.9/tcp/4001" + P},
      {"/ip6/2a00::1/udp/9/quic-v1", "/ip4/11.0.0.9/udp/9/quic-v1" + P},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + other.to_base58(), std::nullopt},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + other.to_base58() + "/p2p-circuit" + P, std::nullopt},
      {"/dns4/example.com/tcp/1", std::nullopt},
      {"/ip4/1.2.3.4", std::nullopt},
  };
  // In the accepted rows the host part is replaced by the observed IP while transport and port
  // stay, even from IPv6 to IPv4, and the peer's own id ends the address exactly once. Another
  // peer's id, a relay hop, a DNS name or a missing port rejects the request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto out = dial_back_addresses(peer, {addr(c.requested)}, observed, 16);
    if (c.dialled) {
      EXPECT_EQ(out, std::vector<Multiaddr>{addr(*c.dialled)});
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  // Duplicates once, at most `max`, nothing without an observed IP.
  std::vector<Multiaddr> many;
  // i % 20 yields ports 1000 to 1019, each twice: 40 entries with 20 distinct addresses. The limit
  // of 16 therefore cuts the list, while with a limit of 100 the removal of duplicates alone
  // decides the size.
  for (int i = 0; i < 40; ++i) many.push_back(addr("/ip4/1.1.1.1/tcp/" + std::to_string(1000 + i % 20)));
  EXPECT_EQ(dial_back_addresses(peer, many, observed, 16).size(), 16u);
  EXPECT_EQ(dial_back_addresses(peer, many, observed, 100).size(), 20u);
  EXPECT_TRUE(dial_back_addresses(peer, many, addr("/dns4/x.org/tcp/1"), 16).empty());
}

}  // namespace
}  // namespace netstack::autonat
