// The messaging service's two paths beside the bare work they are made of.
//
//   BM_Receive        receive_message of a signed message from a contact: the
//                     recipient, sender, contact and conversation checks, the
//                     signature, then nonce, clock, row and event in one
//                     transaction.
//   BM_BareVerifyStore the same message's signature verified over its
//                     canonical bytes and its row and event inserted in one
//                     transaction, nothing else.
//   BM_Send           send_message: grant and contact look-ups, conversation
//                     key, counter, encryption, clock, signature, row, event.
//   BM_BareSignStore  encryption, signature and the two inserts (one
//                     transaction) alone.
//
// Compare BM_Receive with BM_BareVerifyStore and BM_Send with BM_BareSignStore
// (same message size, 200 bytes of text; in memory, or on disk with
// MESSAGING_BENCH_ON_DISK=1; the receiving benches keep their sender, which
// only signs, in memory). The network side (messages per
// second between two programs against the stack's bare request-response
// round trip) is bench/messaging_network_bench.mjs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bench/bench_store_path.h"
#include "src/crypto/uuid.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/messages_repo.h"
#include "src/db/repositories/permissions_repo.h"
#include "src/records/messaging_records.h"
#include "src/records/signed_record.h"
#include "src/services/contacts_service.h"
#include "src/services/crypto_service.h"
#include "src/services/identity_service.h"
#include "src/services/messaging_service.h"

namespace {

using namespace ostrel;

const std::string kText(200, 'w');

// In memory, or with MESSAGING_BENCH_ON_DISK=1 a database file in a fresh
// temporary folder, stored as the program stores (the network bench's baseline).
std::string store_path(const std::string& name) {
  if (std::getenv("MESSAGING_BENCH_ON_DISK") == nullptr) return ":memory:";
  return bench::bench_store_path(name);
}

struct Party {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<services::IdentityService> identity;
  std::shared_ptr<services::MessagingService> messaging;
  std::string peer_id;
  db::Bytes public_key;
  db::Bytes x25519_public;

  // `kept` false: always in memory (a sender that only signs the messages
  // another party's store is measured with).
  explicit Party(const std::string& name, bool kept = true) {
    db = db::Database::open(kept ? store_path(name) : ":memory:").value();
    identity = std::make_shared<services::IdentityService>(db);
    records::CreateIdentityRequest r;
    r.display_name = name;
    r.passphrase = "bench passphrase";
    peer_id = identity->create_identity(r).value().peer_id;
    auto keys = identity->get_keys().value();
    public_key.assign(keys.public_key().begin(), keys.public_key().end());
    auto x = keys.x25519_public();
    x25519_public.assign(x.begin(), x.end());
    messaging = std::make_shared<services::MessagingService>(
        db, identity, std::make_shared<services::ContactsService>(db, identity));
  }
  void befriend(const Party& other) {
    (void)db::insert_contact(*db, other.peer_id, other.public_key, other.x25519_public, "peer", std::nullopt,
                             std::nullopt);
    (void)db::upsert_permission_grant(*db, {crypto::uuid_v4(), peer_id, other.peer_id, "chat", 1, std::nullopt,
                                            {1}, {2}});
  }
};

struct Pair {
  Party a;
  Party b{"B"};
  explicit Pair(bool sender_kept = true) : a("A", sender_kept) {
    a.befriend(b);
    b.befriend(a);
  }
};

// Messages from A to B, signed and stored on A, waiting to be received.
std::vector<records::DirectMessage> outbox(Pair& p, std::size_t n) {
  std::vector<records::DirectMessage> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(p.a.messaging->send_message(p.b.peer_id, kText, "text", {}).value());
  return out;
}

db::NewMessage row_of(const records::DirectMessage& m) {
  return {m.message_id, m.conversation_id, m.sender_peer_id, m.recipient_peer_id, m.content_encrypted,
          m.content_type, m.reply_to, m.nonce_counter, static_cast<std::int64_t>(m.lamport_clock), m.timestamp,
          m.timestamp, db::MessageStatus::Delivered};
}

db::NewMessageEvent event_of(const records::DirectMessage& m, std::vector<std::uint8_t> payload) {
  return {"received:" + m.message_id, "received", m.message_id, m.conversation_id, m.sender_peer_id,
          m.recipient_peer_id, static_cast<std::int64_t>(m.lamport_clock), m.timestamp, std::move(payload),
          m.signature};
}

// A message's row and event written together, as one write to the store.
void store_bare(db::Database& db, const db::NewMessage& row, const db::NewMessageEvent& event) {
  auto guard = db.conn();
  auto tx = db::Transaction::begin(*guard).value();
  (void)db::insert_message_on(*guard, row);
  (void)db::insert_message_event_on(*guard, event);
  (void)tx.commit();
}

void BM_Receive(benchmark::State& state) {
  Pair p(false);
  std::vector<records::DirectMessage> batch;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch = outbox(p, 1000);
      next = 0;
      state.ResumeTiming();
    }
    auto r = p.b.messaging->receive_message(batch[next++], p.a.peer_id);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_Receive);

void BM_BareVerifyStore(benchmark::State& state) {
  Pair p(false);
  auto vk = crypto::Ed25519VerifyingKey::from_bytes(p.a.public_key).value();
  std::vector<records::DirectMessage> batch;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch = outbox(p, 1000);
      next = 0;
      state.ResumeTiming();
    }
    const auto& m = batch[next++];
    auto bytes = records::encode_signable(records::signable_of(m)).value();
    if (!records::verify_bytes(vk, bytes, m.signature).value()) state.SkipWithError("bad signature");
    store_bare(*p.b.db, row_of(m), event_of(m, std::move(bytes)));
  }
}
BENCHMARK(BM_BareVerifyStore);

void BM_Send(benchmark::State& state) {
  Pair p;
  std::size_t request_bytes = 0;
  for (auto _ : state) {
    auto m = p.a.messaging->send_message(p.b.peer_id, kText, "text", {});
    if (!m) {
      state.SkipWithError(m.error().display().c_str());
      break;
    }
    if (request_bytes == 0) request_bytes = records::encode_request_for(*m).size();
  }
  // The size of the request that carries one such message.
  state.counters["request_bytes"] = static_cast<double>(request_bytes);
}
BENCHMARK(BM_Send);

void BM_BareSignStore(benchmark::State& state) {
  Pair p;
  auto keys = p.a.identity->get_keys().value();
  const std::array<std::uint8_t, 32> key{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto ct = services::encrypt_message_content(services::Key32(key.data(), 32),
                                                std::span(reinterpret_cast<const std::uint8_t*>(kText.data()),
                                                          kText.size()),
                                                ++counter, services::NonceDirection::FromLower)
                  .value();
    records::DirectMessageSignable s{crypto::uuid_v4(), "c", p.a.peer_id, p.b.peer_id, std::move(ct), "text",
                                     std::nullopt, counter, counter, 1700000000};
    auto sig = records::sign_record(keys.signing_key(), s).value();
    auto m = records::direct_message_from(s, std::move(sig));
    store_bare(*p.a.db, row_of(m), event_of(m, records::encode_signable(s).value()));
  }
}
BENCHMARK(BM_BareSignStore);

}  // namespace

BENCHMARK_MAIN();
