/*
 * Runs the messaging service between installations in one process: one party sends or edits, the
 * test hands the resulting record to another party's receive call, and hands that party's
 * acknowledgement or answer back. There is no transport, so a record can be lost, repeated,
 * reordered or altered at will. Assertions read the returned values and also the stores
 * themselves, above all the counters and nonces that must stay in step with what was stored. An
 * edit can be applied only where its message is held, and a sent message stays pending until it is
 * acknowledged or cleared.
 */
#include "src/services/messaging_service.h"

#include <functional>
#include <limits>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "src/db/repositories/messages_repo.h"
#include "src/db/repositories/sent_media_repo.h"
#include "src/db/send_counters.h"
#include "src/records/messaging_message_decoder.h"
#include "src/services/crypto_service.h"
#include "tests/services/messaging_fixture.h"

namespace ostrel::services {
namespace {

using records::DirectMessage;
using test::Party;

// How many rows a table holds.
std::int64_t rows_in(db::Database& d, std::string_view table) {
  // The table name is joined into the statement because a name cannot be bound as a parameter, so
  // callers pass literals. The guard ends with the function, before the caller uses the store
  // again.
  auto guard = d.conn();
  auto st = guard->prepare("SELECT COUNT(*) FROM " + std::string(table));
  return db::query_scalar<std::int64_t>(*st).value();
}

// Every stored ciphertext of the store with the nonce it was made under:
// (conversation, direction, counter) -> the distinct ciphertexts. A nonce
// may carry one ciphertext only (a message and its event hold the same one).
std::map<std::tuple<std::string, int, std::int64_t>, std::set<db::Bytes>> ciphertexts_by_nonce(db::Database& d) {
  std::map<std::tuple<std::string, int, std::int64_t>, std::set<db::Bytes>> out;
  auto guard = d.conn();
  auto rows = guard->prepare(
      "SELECT conversation_id, sender_peer_id, recipient_peer_id, nonce_counter, content_encrypted FROM messages");
  while (rows->step().value()) {
    db::Row r(*rows);
    // The direction belongs in the key because both peers count from 1 under one shared key.
    // Without it the first message of each side would look like a reused nonce.
    const auto dir = static_cast<int>(nonce_direction(r.get<std::string>(1), r.get<std::string>(2)));
    out[{r.get<std::string>(0), dir, r.get<std::int64_t>(3)}].insert(r.get<db::Bytes>(4));
  }
  auto events = guard->prepare(
      "SELECT event_type, conversation_id, sender_peer_id, recipient_peer_id, payload_cbor FROM message_events");
  while (events->step().value()) {
    db::Row r(*events);
    const auto type = r.get<std::string>(0);
    const auto conversation = r.get<std::string>(1);
    const auto dir = static_cast<int>(nonce_direction(r.get<std::string>(2), r.get<std::string>(3)));
    const auto payload = r.get<db::Bytes>(4);
    // An edit event holds a whole edit record with its own counter and ciphertext, while the
    // events handled last hold the signed part of a direct message. The event type must pick the
    // decoder.
    if (type == "edit") {
      auto e = std::get<records::EditMessage>(records::decode_messaging_message(payload).value());
      out[{conversation, dir, static_cast<std::int64_t>(e.nonce_counter)}].insert(e.new_content_encrypted);
    } else if (type == "received_edit") {
      continue;  // the digest of a ciphertext the row holds or held
    } else {
      auto s = records::decode_direct_message_signable(payload).value();
      // A message's row and its event normally add the same bytes to the same set. Once the
      // message is edited the row moves to the edit's counter, and the event alone still shows the
      // first ciphertext.
      out[{s.conversation_id, dir, static_cast<std::int64_t>(s.nonce_counter)}].insert(s.content_encrypted);
    }
  }
  return out;
}

void expect_no_shared_nonce(db::Database& d) {
  // The sets drop equal ciphertexts, so a size of 2 means that two different texts were encrypted
  // under one nonce.
  for (const auto& [nonce, texts] : ciphertexts_by_nonce(d)) {
    EXPECT_EQ(texts.size(), 1u) << "counter " << std::get<2>(nonce) << " encrypted " << texts.size() << " texts";
  }
}

class MessagingServiceTest : public ::testing::Test {
 protected:
  // Fresh stores for each test: counters start at zero, and both sides are contacts with chat
  // granted. Tests that count rows or name exact counters rely on this.
  void SetUp() override {
    a_ = test::make_party("Alice");
    b_ = test::make_party("Bob");
    test::befriend(a_, b_);
  }

  // This stores the message at the sender and leaves it pending. The other party knows nothing of
  // it until the test calls deliver.
  DirectMessage send(Party& from, const Party& to, const std::string& text) {
    auto m = from.messaging->send_message(to.peer_id, text, "text", std::nullopt);
    EXPECT_TRUE(m) << (m ? "" : m.error().display());
    return *m;
  }

  // Delivers to `to` over a connection from `from`; returns the receipt.
  Result<MessageReceipt> deliver(const DirectMessage& m, Party& to, const Party& from) {
    // The peer id of `from` stands for the connection's peer, which the service compares with the
    // sender named in the message. Tests of that check call receive_message directly with another
    // id.
    return to.messaging->receive_message(m, from.peer_id);
  }

  std::vector<ChatMessage> page(Party& of, const Party& with, std::int64_t limit = 50) {
    auto p = of.messaging->get_messages(with.peer_id, limit, std::nullopt);
    // A failed read is recorded and gives an empty page, so callers assert the size before they
    // index into it.
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p ? *p : std::vector<ChatMessage>{};
  }

  // The text of one message of the conversation as `of` reads it.
  std::string text_of(Party& of, const Party& with, const std::string& message_id) {
    // Looks through one page of at most 50 messages, which is enough for these tests; a message
    // beyond it would be reported as missing.
    for (const auto& m : page(of, with)) {
      if (m.message_id == message_id) return m.content;
    }
    ADD_FAILURE() << "no message " << message_id;
    return {};
  }

  Party a_;
  Party b_;
};

// ---- sending and receiving ----

TEST_F(MessagingServiceTest, a_message_travels_encrypted_and_is_acknowledged) {
  auto m = send(a_, b_, "hello Bob");
  EXPECT_EQ(m.nonce_counter, 1u);
  // The arguments are in the opposite order to the sender's view, so this also shows that the id
  // does not depend on who asks.
  EXPECT_EQ(m.conversation_id, conversation_id_for(b_.peer_id, a_.peer_id));
  EXPECT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Stored);

  auto bob_sees = page(b_, a_);
  ASSERT_EQ(bob_sees.size(), 1u);
  EXPECT_EQ(bob_sees[0].content, "hello Bob");
  EXPECT_EQ(bob_sees[0].status, "delivered");
  EXPECT_FALSE(bob_sees[0].is_outgoing);
  EXPECT_EQ(b_.messaging->get_unread_count(a_.peer_id).value(), 1);

  auto alice_sees = page(a_, b_);
  ASSERT_EQ(alice_sees.size(), 1u);
  // Delivery to Bob changes nothing in Alice's store. Her copy moves on only with the signed
  // acknowledgement below.
  EXPECT_EQ(alice_sees[0].status, "pending");
  EXPECT_TRUE(alice_sees[0].is_outgoing);

  auto ack = b_.messaging->build_ack(m).value();
  EXPECT_TRUE(a_.messaging->process_ack(ack).value());
  EXPECT_EQ(page(a_, b_)[0].status, "delivered");
  EXPECT_FALSE(a_.messaging->process_ack(ack).value());  // nothing left to move
}

TEST_F(MessagingServiceTest, what_the_receiver_writes_next_sorts_after_what_it_received) {
  struct Case {
    const char* name;
    std::int64_t sender_clock;    // the sender's clock before it writes
    std::int64_t receiver_after;  // the receiver's own clock after reading it
  };
  // In the second case the sender's message carries kMax - 1. A receiver that took over that value
  // would have room for one more step and then overflow; instead its clock stops at the cap, and
  // its answer is the cap plus 1.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"a sender well ahead", 52, 53},
      // A clock near the end of the range moves ours only so far: it can still grow.
      {"a sender near the end", kMax - 2, db::kMaxFollowedLamportClock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New parties for each case, because a clock moved by the first case would carry over into the
    // second.
    auto a = test::make_party("Alice");
    auto b = test::make_party("Bob");
    test::befriend(a, b);
    ASSERT_TRUE(a.db->observe_lamport_clock(a.peer_id, c.sender_clock));
    const auto question = send(a, b, "are you there?");
    // Drawing a clock adds one: observed 52 gives a message at 53. The receiver follows to 53,
    // answers at 54, and its next draw is 55.
    ASSERT_EQ(static_cast<std::int64_t>(question.lamport_clock), c.sender_clock + 1);
    ASSERT_EQ(deliver(question, b, a).value(), MessageReceipt::Stored);
    const auto answer = send(b, a, "yes");
    EXPECT_EQ(static_cast<std::int64_t>(answer.lamport_clock), c.receiver_after + 1);
    // Posts share the clock: the next one is past the reply.
    EXPECT_EQ(b.db->next_lamport_clock(b.peer_id).value(), c.receiver_after + 2);
  }
}

TEST_F(MessagingServiceTest, a_received_edit_moves_the_receivers_clock_past_its_message) {
  auto m = send(a_, b_, "first");
  ASSERT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Stored);
  // As a message taken before the receiver followed clocks left it.
  {
    auto guard = b_.db->conn();
    ASSERT_TRUE(db::execute(*guard, "UPDATE lamport_clocks SET current_value = 0 WHERE author_peer_id = ?",
                            b_.peer_id));
  }
  auto edit = a_.messaging->edit_message(m.message_id, "first, edited", b_.peer_id).value();
  ASSERT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, edit).value(), EditReceipt::Applied);
  // Had the edit not moved B's clock, the reply would be drawn from 0 and carry 1, which cannot be
  // past a message whose own clock is at least 1.
  EXPECT_GT(send(b_, a_, "reply").lamport_clock, m.lamport_clock);
}

TEST_F(MessagingServiceTest, both_directions_share_a_key_but_never_a_nonce) {
  auto from_a = send(a_, b_, "one");
  auto from_b = send(b_, a_, "two");
  // Equal counters under one key are the dangerous case. The direction of sending is what keeps
  // the two nonces apart.
  EXPECT_EQ(from_a.nonce_counter, from_b.nonce_counter);  // each side counts from 1
  ASSERT_TRUE(deliver(from_a, b_, a_));
  ASSERT_TRUE(deliver(from_b, a_, b_));
  auto edit = a_.messaging->edit_message(from_a.message_id, "one, edited", b_.peer_id).value();
  EXPECT_EQ(edit.nonce_counter, 2u);  // an edit never reuses the message's counter
  ASSERT_TRUE(b_.messaging->apply_incoming_edit(a_.peer_id, edit));

  for (Party* p : {&a_, &b_}) {
    expect_no_shared_nonce(*p->db);
    auto texts = page(*p, p == &a_ ? b_ : a_);
    ASSERT_EQ(texts.size(), 2u);
    // Both messages were written before either was delivered, so the page order is not assumed.
    // The check picks whichever row is not "two" and expects the edited text there.
    EXPECT_EQ(texts[0].content == "two" ? texts[1].content : texts[0].content, "one, edited");
  }
}

TEST_F(MessagingServiceTest, sending_is_refused_before_anything_is_written) {
  Party stranger = test::make_party("Carol");
  test::add_contact(a_, stranger);  // a contact without a chat grant
  auto no_grant = a_.messaging->send_message(stranger.peer_id, "hi", "text", std::nullopt);
  ASSERT_FALSE(no_grant);
  // Carol is a contact, so the missing grant is the sole reason for this refusal.
  EXPECT_EQ(no_grant.error(), AppError::permission_denied("No chat permission with this peer"));

  a_.identity->lock();
  auto locked = a_.messaging->send_message(b_.peer_id, "hi", "text", std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::IdentityLocked);
  EXPECT_EQ(rows_in(*a_.db, "messages"), 0);
  // A counter row would mean that a refused send had already drawn a nonce.
  EXPECT_EQ(rows_in(*a_.db, "conversation_counters"), 0);
}

TEST_F(MessagingServiceTest, send_refusals_come_in_order_identity_grant_contact_keys) {
  Party carol = test::make_party("Carol");
  struct Case {
    const char* name;
    std::function<void(Party&)> arrange;
    AppError expected;
  };
  // Several cases break more than one condition, and the error returned shows which check comes
  // first. A party that is locked and has a grant but no contact hears "Contact not found", so the
  // contact is looked up before the keys are needed. The last case stores a key of 31 bytes where
  // X25519 takes 32.
  const std::vector<Case> cases = {
      {"no identity row",
       [](Party& p) { ASSERT_TRUE(p.db->conn()->exec("DELETE FROM local_identity")); },
       AppError::identity_not_found("No identity")},
      {"neither grant nor contact", [](Party&) {}, AppError::permission_denied("No chat permission with this peer")},
      {"granted but no contact, locked",
       [&](Party& p) {
         test::grant(p, carol, "chat");
         p.identity->lock();
       },
       AppError::not_found("Contact not found")},
      {"contact and grant, locked",
       [&](Party& p) {
         test::grant(p, carol, "chat");
         test::add_contact(p, carol);
         p.identity->lock();
       },
       AppError::identity_locked("Identity is locked")},
      {"contact key of the wrong length",
       [&](Party& p) {
         test::grant(p, carol, "chat");
         ASSERT_TRUE(db::insert_contact(*p.db, carol.peer_id, carol.public_key, db::Bytes(31, 1), "carol",
                                        std::nullopt, std::nullopt));
       },
       AppError::crypto("Invalid X25519 key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Party p = test::make_party("Dave");
    // An ASSERT inside a lambda leaves only the lambda. If arranging fails, the failure is
    // recorded and the send is still tried.
    c.arrange(p);
    auto r = p.messaging->send_message(carol.peer_id, "hi", "text", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(rows_in(*p.db, "messages"), 0);
    EXPECT_EQ(rows_in(*p.db, "conversation_counters"), 0);
  }
}

TEST_F(MessagingServiceTest, the_encoded_send_hands_back_the_request_that_carries_the_stored_message) {
  auto out = a_.messaging->send_message_encoded(b_.peer_id, "carried", "text", std::string("earlier-id")).value();
  // There are two layers: the request is an envelope whose payload is the encoded message. Both
  // are checked, so the bytes to transmit cannot differ from the record that was stored.
  EXPECT_EQ(out.request, records::encode_request_for(out.message));
  auto request = records::decode_messaging_request(out.request).value();
  EXPECT_EQ(request.payload, records::encode_messaging_message(out.message));
  // What is resent is that very message, and the peer takes it.
  auto pending = a_.messaging->pending_messages(b_.peer_id, 10).value();
  // The stored copy must equal the returned one in all compared fields, the reply reference
  // included, because a resend is built from the store.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], out.message);
  EXPECT_EQ(pending[0].reply_to, "earlier-id");
  EXPECT_EQ(deliver(out.message, b_, a_).value(), MessageReceipt::Stored);
  EXPECT_EQ(page(b_, a_).at(0).content, "carried");
}

TEST_F(MessagingServiceTest, a_message_whose_request_would_pass_the_limit_is_not_stored) {
  const std::string big(400'000, 'x');
  auto r = a_.messaging->send_message(b_.peer_id, big, "text", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::validation("Message too large"));
  // A row for such a message would stay pending for good, since no request could carry it.
  EXPECT_EQ(rows_in(*a_.db, "messages"), 0);
  EXPECT_EQ(rows_in(*a_.db, "message_events"), 0);
}

TEST_F(MessagingServiceTest, a_send_whose_store_fails_keeps_neither_row_nor_counters) {
  // The event insert fails after the counter, clock and row are written.
  {
    auto guard = a_.db->conn();
    // ABORT undoes only the failing statement in SQLite. The counter, clock and row written before
    // it disappear only if the service rolls back its whole transaction, which is what the counts
    // below test.
    ASSERT_TRUE(guard->exec("CREATE TEMP TRIGGER no_events BEFORE INSERT ON message_events "
                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  // Counted beforehand instead of assuming zero, so the test does not depend on whether a clock
  // row already exists.
  const auto clocks = rows_in(*a_.db, "lamport_clocks");
  auto failed = a_.messaging->send_message(b_.peer_id, "lost?", "text", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseString);
  EXPECT_EQ(rows_in(*a_.db, "messages"), 0);  // no pending row that could never be resent
  EXPECT_EQ(rows_in(*a_.db, "conversation_counters"), 0);
  EXPECT_EQ(rows_in(*a_.db, "lamport_clocks"), clocks);
  {
    auto guard = a_.db->conn();
    ASSERT_TRUE(guard->exec("DROP TRIGGER no_events;"));
  }
  // The next send is whole and pending, and is resent as signed.
  auto m = send(a_, b_, "kept");
  // Taking counter 1 again is sound because the failed send handed out no ciphertext. Skipping it
  // would do no harm either, but would show that part of the failed send had been kept.
  EXPECT_EQ(m.nonce_counter, 1u);  // counter 1 never left the process
  auto pending = a_.messaging->pending_messages(b_.peer_id, 10).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].message_id, m.message_id);
}

TEST_F(MessagingServiceTest, an_unreadable_counter_fails_the_send_and_the_edit) {
  auto m = send(a_, b_, "first");
  // One value is no number and the other is out of range. Reading either as zero would restart the
  // counter at 1 and encrypt a second text under the nonce of "first".
  for (const char* value : {"'junk'", "-1"}) {
    SCOPED_TRACE(value);
    {
      auto guard = a_.db->conn();
      // The statement has no WHERE clause: A has one conversation here, so one row changes.
      ASSERT_TRUE(guard->exec(std::string("UPDATE conversation_counters SET send_counter = ") + value));
    }
    auto sent = a_.messaging->send_message(b_.peer_id, "second", "text", std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::DatabaseString);
    auto edited = a_.messaging->edit_message(m.message_id, "first, edited", b_.peer_id);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().kind(), ErrorKind::DatabaseString);
  }
  // The one row is "first" itself, and its text shows that the failed edits left it alone.
  EXPECT_EQ(rows_in(*a_.db, "messages"), 1);
  EXPECT_EQ(page(a_, b_)[0].content, "first");
  // The same for the Lamport clock a send draws.
  {
    auto guard = a_.db->conn();
    // The send counter is put back to a valid 1 in the same step, so the clock is the only thing
    // left that can fail the send.
    ASSERT_TRUE(guard->exec("UPDATE conversation_counters SET send_counter = 1; "
                            "UPDATE lamport_clocks SET current_value = 'junk'"));
  }
  EXPECT_FALSE(a_.messaging->send_message(b_.peer_id, "second", "text", std::nullopt));
  EXPECT_EQ(rows_in(*a_.db, "messages"), 1);
}

TEST_F(MessagingServiceTest, an_edit_whose_store_fails_takes_no_counter) {
  auto m = send(a_, b_, "first");
  {
    auto guard = a_.db->conn();
    // This fires on a change of the ciphertext column and not on an insert, so storing the next
    // message still works while the edit fails.
    ASSERT_TRUE(guard->exec("CREATE TEMP TRIGGER no_edits BEFORE UPDATE OF content_encrypted ON messages "
                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  const std::string hash(64, 'c');
  auto failed = a_.messaging->edit_message(m.message_id, "second [media:" + hash + ":image/png]", b_.peer_id);
  ASSERT_FALSE(failed);
  // The edited text names a picture. The permission to serve it must be undone with the text, or B
  // could fetch a file that no stored message names.
  EXPECT_FALSE(db::is_media_of_message_sent_to(*a_.db, hash, b_.peer_id).value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseString);
  {
    auto guard = a_.db->conn();
    ASSERT_TRUE(guard->exec("DROP TRIGGER no_edits;"));
  }
  // The first message took counter 1. A 2 here means the failed edit gave its counter back; a kept
  // one would make this 3.
  EXPECT_EQ(send(a_, b_, "next").nonce_counter, 2u);
  for (const auto& row : page(a_, b_)) {
    if (row.message_id == m.message_id) {
      EXPECT_EQ(row.content, "first");
    }
  }
}

// ---- what a receiver refuses ----

TEST_F(MessagingServiceTest, refused_messages_burn_no_nonce) {
  Party carol = test::make_party("Carol");
  test::befriend(carol, b_);
  auto genuine = send(a_, b_, "genuine");

  struct Case {
    const char* name;
    DirectMessage message;
    std::string connection;
    AppError error;
  };
  // Each altered copy differs from the genuine message in one field and keeps the old signature.
  // The conversation case still reports the id and not the signature, so the id is compared first.
  auto not_for_us = genuine;
  not_for_us.recipient_peer_id = carol.peer_id;
  auto bad_signature = genuine;
  bad_signature.signature[0] ^= 1;
  auto bad_conversation = genuine;
  bad_conversation.conversation_id = std::string(64, 'a');
  auto stranger = send(carol, b_, "x");
  const Case cases[] = {
      {"addressed to another peer", not_for_us, a_.peer_id, AppError::validation("Message not for us")},
      {"sender is not the connection's peer", genuine, carol.peer_id,
       AppError::validation("Sender is not the connected peer")},
      {"forged signature", bad_signature, a_.peer_id, AppError::crypto("Invalid message signature")},
      {"wrong conversation id", bad_conversation, a_.peer_id,
       AppError::validation("Conversation id does not match the peers")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b_.messaging->receive_message(c.message, c.connection);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A nonce recorded for a refused message would let a forger block the genuine one, which carries
  // the same counter and would then count as a replay.
  EXPECT_EQ(rows_in(*b_.db, "received_nonces"), 0);
  EXPECT_EQ(rows_in(*b_.db, "messages"), 0);
  // The genuine message with the same nonce still gets in.
  EXPECT_EQ(deliver(genuine, b_, a_).value(), MessageReceipt::Stored);
  (void)stranger;
}

TEST_F(MessagingServiceTest, blocked_contacts_and_strangers_are_refused_alike) {
  auto m = send(a_, b_, "hi");
  ASSERT_TRUE(db::block_contact_row(*b_.db, a_.peer_id));
  auto r = deliver(m, b_, a_);
  ASSERT_FALSE(r);
  // Blocking gives the same error as a missing contact, so the answer does not tell a peer that it
  // is blocked.
  EXPECT_EQ(r.error(), AppError::not_found("Sender not in contacts"));
  ASSERT_TRUE(db::delete_contact_row(*b_.db, a_.peer_id));
  EXPECT_EQ(deliver(m, b_, a_).error(), AppError::not_found("Sender not in contacts"));
  EXPECT_EQ(rows_in(*b_.db, "received_nonces"), 0);
}

TEST_F(MessagingServiceTest, a_resend_is_held_once_and_other_bytes_under_its_nonce_are_a_replay) {
  auto m = send(a_, b_, "once");
  EXPECT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Stored);
  // The same bytes under a known nonce are an ordinary resend after a lost acknowledgement. They
  // are accepted without a second row.
  EXPECT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Duplicate);
  EXPECT_EQ(rows_in(*b_.db, "messages"), 1);

  // Same nonce, other (validly signed) bytes: A's send counter is wound back.
  {
    auto guard = a_.db->conn();
    // The next send adds one to the counter, so setting it to 0 makes A draw 1 again.
    ASSERT_TRUE(db::execute(*guard, "UPDATE conversation_counters SET send_counter = 0"));
  }
  auto other = send(a_, b_, "twice");
  ASSERT_EQ(other.nonce_counter, m.nonce_counter);
  auto r = deliver(other, b_, a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::crypto("Replay attack detected"));
  EXPECT_EQ(rows_in(*b_.db, "messages"), 1);
  // B's store alone is checked. A's now holds two texts under counter 1, because the test forced
  // it to.
  expect_no_shared_nonce(*b_.db);
}

TEST_F(MessagingServiceTest, a_held_message_under_a_fresh_nonce_keeps_only_the_nonce) {
  auto m = send(a_, b_, "once");
  ASSERT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Stored);
  auto again = m;
  // The counter moves from 1 to 101 and the record is signed again. The signature and nonce checks
  // therefore pass, and the message id is what shows that B already holds it.
  again.nonce_counter += 100;
  again.signature = a_.identity->sign_with_identity(records::signable_of(again)).value();
  EXPECT_EQ(deliver(again, b_, a_).value(), MessageReceipt::AlreadyHeld);
  // The new nonce is kept although nothing was stored, so the two rows are for counters 1 and 101.
  EXPECT_EQ(rows_in(*b_.db, "received_nonces"), 2);
  EXPECT_EQ(rows_in(*b_.db, "messages"), 1);
  EXPECT_EQ(rows_in(*b_.db, "message_events"), 1);
}

TEST_F(MessagingServiceTest, pending_messages_are_resent_as_first_signed_until_acknowledged) {
  auto first = send(a_, b_, "first");
  auto second = send(a_, b_, "second");
  // The edit replaces the text in the row, so a resend built from the row would not match the
  // first signature.
  ASSERT_TRUE(a_.messaging->edit_message(first.message_id, "first, edited", b_.peer_id));
  auto pending = a_.messaging->pending_messages(b_.peer_id, 100).value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], first);  // the original bytes, not the edit
  EXPECT_EQ(pending[1], second);
  ASSERT_TRUE(a_.messaging->process_ack(b_.messaging->build_ack(first).value()));
  ASSERT_EQ(a_.messaging->pending_messages(b_.peer_id, 100).value().size(), 1u);
}

// The requests of a delivery round, decoded.
std::vector<records::MessagingMessage> decoded(const std::vector<PendingDelivery>& round) {
  // Unwraps both layers, envelope and message. The result keeps the order of the round, so callers
  // can compare by position.
  std::vector<records::MessagingMessage> out;
  for (const auto& p : round) {
    auto envelope = records::decode_messaging_request(p.request).value();
    out.push_back(records::decode_messaging_message(envelope.payload).value());
  }
  return out;
}

TEST_F(MessagingServiceTest, edits_travel_behind_their_message_until_taken_and_the_newest_wins) {
  // B is away: A sends two messages and edits the first twice.
  auto first = send(a_, b_, "first words");
  auto second = send(a_, b_, "second words");
  auto e1 = a_.messaging->edit_message(first.message_id, "better words", b_.peer_id).value();
  auto e2 = a_.messaging->edit_message(first.message_id, "best words", b_.peer_id).value();
  EXPECT_EQ(page(a_, b_)[0].content, "best words");  // the sender sees its edit at once

  auto round = a_.messaging->pending_deliveries(b_.peer_id, 100).value();
  // The messages use counters 1 and 2 and the edits 3 and 4. The expected order is messages first
  // and then edits from old to new, because a receiver refuses an edit whose message it does not
  // hold.
  auto sent = decoded(round);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::get<DirectMessage>(sent[0]), first);
  EXPECT_EQ(std::get<DirectMessage>(sent[1]), second);
  EXPECT_EQ(std::get<records::EditMessage>(sent[2]), e1);
  EXPECT_EQ(std::get<records::EditMessage>(sent[3]), e2);
  // For an edit, message_id names the message it changes. The event id tells one edit of that
  // message from another and is empty for a plain message.
  EXPECT_EQ(round[2].message_id, first.message_id);
  EXPECT_FALSE(round[2].edit_event_id.empty());
  EXPECT_TRUE(round[0].edit_event_id.empty());

  // An edit that arrives before its message waits for it and burns no nonce.
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, e2).error(), AppError::not_found("Message not found"));
  EXPECT_EQ(rows_in(*b_.db, "received_nonces"), 0);

  // B comes back: the round arrives in order, then again in full (a resend).
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto fresh = pass == 0;
    EXPECT_EQ(deliver(first, b_, a_).value(), fresh ? MessageReceipt::Stored : MessageReceipt::Duplicate);
    EXPECT_EQ(deliver(second, b_, a_).value(), fresh ? MessageReceipt::Stored : MessageReceipt::Duplicate);
    // In the second pass e1 is older than the text B now shows. It must count as a repeat and must
    // not bring "better words" back.
    EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, e1).value(),
              fresh ? EditReceipt::Applied : EditReceipt::Duplicate);
    EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, e2).value(),
              fresh ? EditReceipt::Applied : EditReceipt::Duplicate);
  }
  auto held = page(b_, a_);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].content, "best words");
  EXPECT_EQ(held[1].content, "second words");
  expect_no_shared_nonce(*a_.db);
  expect_no_shared_nonce(*b_.db);

  // Each answer settles its edit; the messages leave with their acknowledgements.
  for (const auto& p : round) {
    if (!p.edit_event_id.empty()) {
      EXPECT_TRUE(a_.messaging->edit_answered(b_.peer_id, p.edit_event_id, p.message_id, true).value());
      // Settling is done once; a second answer for the same edit reports that nothing changed.
      EXPECT_FALSE(a_.messaging->edit_answered(b_.peer_id, p.edit_event_id, p.message_id, true).value());
    }
  }
  // The two that remain are the messages themselves. An answered edit does not acknowledge its
  // message.
  EXPECT_EQ(a_.messaging->pending_deliveries(b_.peer_id, 100).value().size(), 2u);
  for (const auto& m : {first, second}) ASSERT_TRUE(a_.messaging->process_ack(b_.messaging->build_ack(m).value()));
  EXPECT_TRUE(a_.messaging->pending_deliveries(b_.peer_id, 100).value().empty());
}

TEST_F(MessagingServiceTest, an_older_edit_arriving_last_changes_nothing) {
  auto m = send(a_, b_, "v0");
  auto e1 = a_.messaging->edit_message(m.message_id, "v1", b_.peer_id).value();
  auto e2 = a_.messaging->edit_message(m.message_id, "v2", b_.peer_id).value();
  ASSERT_TRUE(deliver(m, b_, a_));
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, e2).value(), EditReceipt::Applied);
  // The message has counter 1, e1 has 2 and e2 has 3. With e2 in place, e1 is older and leaves the
  // text alone, but its nonce is recorded, so its next arrival counts as a duplicate.
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, e1).value(), EditReceipt::Superseded);
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, e1).value(), EditReceipt::Duplicate);
  EXPECT_EQ(page(b_, a_)[0].content, "v2");
  expect_no_shared_nonce(*b_.db);
}

TEST_F(MessagingServiceTest, refused_edits_change_nothing_and_burn_no_nonce) {
  Party carol = test::make_party("Carol");
  test::befriend(carol, b_);
  auto m = send(a_, b_, "original");
  ASSERT_TRUE(deliver(m, b_, a_));
  auto edit = a_.messaging->edit_message(m.message_id, "changed", b_.peer_id).value();
  // The baseline is taken after the delivery, which records a nonce of its own. The refusals below
  // must leave this number as it is.
  const auto nonces = rows_in(*b_.db, "received_nonces");
  auto unknown = edit;
  unknown.message_id = "00000000-0000-4000-8000-000000000000";
  auto b_own = send(b_, a_, "B's own");

  struct Case {
    const char* name;
    records::EditMessage edit;
    std::string connection;
    AppError error;
  };
  auto of_b = edit;
  // This message is in B's store and written by B. Applying the edit would let A rewrite B's
  // words.
  of_b.message_id = b_own.message_id;
  const Case cases[] = {
      {"delivered by another peer", edit, carol.peer_id,
       AppError::permission_denied("Can only edit your own messages")},
      {"of an unknown message", unknown, a_.peer_id, AppError::not_found("Message not found")},
      {"of the receiver's own message", of_b, a_.peer_id,
       AppError::validation("Cannot apply incoming edit to our own message")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b_.messaging->apply_incoming_edit(c.connection, c.edit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(rows_in(*b_.db, "received_nonces"), nonces);
  EXPECT_EQ(text_of(b_, a_, m.message_id), "original");
  // A blocked author's edit is refused too.
  ASSERT_TRUE(db::block_contact_row(*b_.db, a_.peer_id));
  // The edit is otherwise good: the same record is applied after the unblock below. The refusal
  // must leave its nonce free for that.
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, edit).error(), AppError::not_found("Contact not found"));
  ASSERT_TRUE(db::unblock_contact_row(*b_.db, a_.peer_id));
  EXPECT_EQ(rows_in(*b_.db, "received_nonces"), nonces);

  // Other bytes under a counter already taken are a replay and leave the text.
  ASSERT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, edit).value(), EditReceipt::Applied);
  auto forged = edit;
  // One changed bit is enough: the bytes no longer match what was taken under this counter, so it
  // is a replay and not a duplicate.
  forged.new_content_encrypted[0] ^= 1;
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, forged).error(), AppError::crypto("Replay attack detected"));
  auto reused = edit;
  // Messages and edits in one direction draw from one range of counters, so an edit may not use a
  // number that a message has taken.
  reused.nonce_counter = m.nonce_counter;  // the message's own nonce
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, reused).error(), AppError::crypto("Replay attack detected"));
  EXPECT_EQ(text_of(b_, a_, m.message_id), "changed");
}

TEST_F(MessagingServiceTest, an_edit_too_large_for_a_request_changes_nothing) {
  auto m = send(a_, b_, "short");
  // 2 << 20 is 2097152 characters, too many for a request.
  auto r = a_.messaging->edit_message(m.message_id, std::string(2 << 20, 'x'), b_.peer_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::validation("Message too large"));
  EXPECT_EQ(page(a_, b_)[0].content, "short");
  EXPECT_FALSE(page(a_, b_)[0].edited_at);
  // One delivery is the message itself. A second would be an edit that could not be sent.
  EXPECT_EQ(a_.messaging->pending_deliveries(b_.peer_id, 100).value().size(), 1u);
  EXPECT_EQ(send(a_, b_, "next").nonce_counter, 2u);  // no counter taken
}

TEST_F(MessagingServiceTest, a_receiver_that_deleted_the_conversation_takes_resends_without_storing_them) {
  auto m = send(a_, b_, "hello");
  auto edit = a_.messaging->edit_message(m.message_id, "hello again", b_.peer_id).value();
  ASSERT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Stored);
  ASSERT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, edit).value(), EditReceipt::Applied);
  // B deletes before its acknowledgement reached A; A resends both.
  ASSERT_EQ(b_.messaging->delete_conversation(a_.peer_id).value(), 1);
  // The nonce is still recorded while the row is gone. The receipt is a success, so the sender can
  // stop resending, and the deleted text does not come back.
  EXPECT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Forgotten);
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, edit).value(), EditReceipt::Forgotten);
  EXPECT_EQ(rows_in(*b_.db, "messages"), 0);
  EXPECT_EQ(rows_in(*b_.db, "message_events"), 0);
  // Other signed bytes under that nonce are still a replay.
  {
    auto guard = a_.db->conn();
    ASSERT_TRUE(db::execute(*guard, "UPDATE conversation_counters SET send_counter = 0"));
  }
  auto other = send(a_, b_, "other");
  ASSERT_EQ(other.nonce_counter, m.nonce_counter);
  ASSERT_EQ(deliver(other, b_, a_).value(), MessageReceipt::Forgotten);  // nothing held to tell them apart
  // While a held row uses the nonce, it is a replay.
  {
    auto guard = a_.db->conn();
    // B has taken counters 1 and 2. Setting 10 makes the next send use 11, a nonce that B has not
    // seen.
    ASSERT_TRUE(db::execute(*guard, "UPDATE conversation_counters SET send_counter = 10"));
  }
  auto fresh = send(a_, b_, "fresh");
  ASSERT_EQ(deliver(fresh, b_, a_).value(), MessageReceipt::Stored);
  // The clash keeps counter and ciphertext and changes the id, then is signed again, so its
  // signature is valid. The row held for counter 11 is what shows that it is another message.
  auto clash = fresh;
  clash.message_id = "00000000-0000-4000-8000-000000000001";
  clash.signature = a_.identity->sign_with_identity(records::signable_of(clash)).value();
  EXPECT_EQ(deliver(clash, b_, a_).error(), AppError::crypto("Replay attack detected"));
  // A takes the acknowledgement; the edit's refusal after that settles it.
  ASSERT_TRUE(a_.messaging->process_ack(b_.messaging->build_ack(m).value()));
  auto round = a_.messaging->pending_deliveries(b_.peer_id, 100).value();
  for (const auto& p : round) {
    if (p.message_id == m.message_id && !p.edit_event_id.empty()) {
      // The answer is a refusal, yet it settles the edit, because the message is already
      // acknowledged and the refusal cannot mean that B is still waiting for it.
      EXPECT_TRUE(a_.messaging->edit_answered(b_.peer_id, p.edit_event_id, p.message_id, false).value());
    }
  }
  for (const auto& p : a_.messaging->pending_deliveries(b_.peer_id, 100).value()) {
    // The other two messages A sent are still pending, so the check is by id and not for an empty
    // round.
    EXPECT_NE(p.message_id, m.message_id);
  }
}

TEST_F(MessagingServiceTest, a_refused_edit_of_an_unacknowledged_message_stays_pending_until_cleared) {
  auto m = send(a_, b_, "hello");
  ASSERT_TRUE(a_.messaging->edit_message(m.message_id, "hello again", b_.peer_id));
  auto round = a_.messaging->pending_deliveries(b_.peer_id, 100).value();
  ASSERT_EQ(round.size(), 2u);
  // Index 1 is the edit, behind its message. While the message is unacknowledged, a refusal may
  // mean only that it has not arrived yet. Dropping the edit now would leave B with the old text.
  EXPECT_FALSE(a_.messaging->edit_answered(b_.peer_id, round[1].edit_event_id, m.message_id, false).value());
  EXPECT_EQ(a_.messaging->pending_deliveries(b_.peer_id, 100).value().size(), 2u);
  // Clearing the conversation here ends the delivery of both.
  ASSERT_EQ(a_.messaging->clear_conversation_history(b_.peer_id).value(), 1);
  EXPECT_TRUE(a_.messaging->pending_deliveries(b_.peer_id, 100).value().empty());
}

// ---- acknowledgements and edits ----

TEST_F(MessagingServiceTest, acknowledgements_move_only_our_messages_to_that_peer) {
  Party carol = test::make_party("Carol");
  test::befriend(a_, carol);
  auto to_carol = send(a_, carol, "for Carol");
  // Bob signs an acknowledgement of a message A sent to Carol.
  records::MessageAck forged{to_carol.message_id, to_carol.conversation_id, b_.peer_id,
                             records::AckStatus::Delivered, 5, {}};
  // Bob signs under his own name, so the signature is valid. The acknowledgement is turned down
  // because the message did not go to him, and the result is false and not an error.
  forged.signature = b_.identity->sign_with_identity(records::signable_of(forged)).value();
  EXPECT_FALSE(a_.messaging->process_ack(forged).value());

  auto bad = forged;
  // The signature was made over timestamp 5, so changing it to 6 breaks the signature.
  bad.timestamp = 6;
  EXPECT_EQ(a_.messaging->process_ack(bad).error(), AppError::crypto("Invalid ack signature"));
  EXPECT_EQ(page(a_, carol)[0].status, "pending");
}

TEST_F(MessagingServiceTest, checked_acknowledgements_are_applied_together_in_order) {
  Party carol = test::make_party("Carol");
  test::befriend(a_, carol);
  auto one = send(a_, b_, "one");
  auto two = send(a_, b_, "two");
  auto to_carol = send(a_, carol, "for Carol");
  auto read_two = b_.messaging->build_ack(two).value();
  read_two.status = records::AckStatus::Read;
  // The status is part of what is signed, so changing Delivered to Read needs a new signature.
  read_two.signature = b_.identity->sign_with_identity(records::signable_of(read_two)).value();
  records::MessageAck forged{to_carol.message_id, to_carol.conversation_id, b_.peer_id,
                             records::AckStatus::Delivered, 5, {}};
  forged.signature = b_.identity->sign_with_identity(records::signable_of(forged)).value();

  // Checking writes nothing.
  std::vector<db::OwnMessageAck> checked;
  for (const auto& ack : {b_.messaging->build_ack(one).value(), b_.messaging->build_ack(one).value(),
                          b_.messaging->build_ack(two).value(), read_two, forged}) {
    // The forged one passes this step as well, because its signature is good. Whether the message
    // was sent to its signer is settled when it is applied.
    checked.push_back(a_.messaging->check_ack(ack).value());
  }
  EXPECT_EQ(a_.messaging->pending_messages(b_.peer_id, 100).value().size(), 2u);

  // Delivered, the same again, delivered then read, another peer's message.
  EXPECT_EQ(a_.messaging->apply_acks(checked).value(), (std::vector<bool>{true, false, true, true, false}));
  auto rows = page(a_, b_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "delivered");
  EXPECT_EQ(rows[1].status, "read");
  EXPECT_EQ(page(a_, carol)[0].status, "pending");
  EXPECT_TRUE(a_.messaging->pending_messages(b_.peer_id, 100).value().empty());
}

TEST_F(MessagingServiceTest, edits_apply_only_from_the_author_over_its_connection) {
  Party carol = test::make_party("Carol");
  test::befriend(carol, b_);
  auto m = send(a_, b_, "original");
  ASSERT_TRUE(deliver(m, b_, a_));

  // Holding a message is not enough to edit it: B has it in its store but did not write it.
  auto mine = b_.messaging->edit_message(m.message_id, "hijack", a_.peer_id);
  EXPECT_EQ(mine.error(), AppError::permission_denied("Can only edit your own messages"));
  // A is the author here, but the message went to B. An edit sent to Carol would give her text
  // from another conversation.
  auto elsewhere = a_.messaging->edit_message(m.message_id, "x", carol.peer_id);
  EXPECT_EQ(elsewhere.error(), AppError::validation("Edits go only to the message's recipient"));

  auto edit = a_.messaging->edit_message(m.message_id, "changed", b_.peer_id).value();
  EXPECT_EQ(b_.messaging->apply_incoming_edit(carol.peer_id, edit).error(),
            AppError::permission_denied("Can only edit your own messages"));
  // The record is handed back to its author. A must not take its own edit as an incoming one, even
  // from the peer it was sent to.
  EXPECT_EQ(a_.messaging->apply_incoming_edit(b_.peer_id, edit).error(),
            AppError::validation("Cannot apply incoming edit to our own message"));
  ASSERT_TRUE(b_.messaging->apply_incoming_edit(a_.peer_id, edit));
  EXPECT_EQ(b_.messaging->apply_incoming_edit(a_.peer_id, edit).value(), EditReceipt::Duplicate);

  auto seen = page(b_, a_);
  EXPECT_EQ(seen[0].content, "changed");
  EXPECT_TRUE(seen[0].edited_at);
  EXPECT_EQ(page(a_, b_)[0].content, "changed");
}

// ---- attachments ----

TEST_F(MessagingServiceTest, attachments_are_served_to_their_recipient_and_read_from_received_messages) {
  Party carol = test::make_party("Carol");
  test::befriend(a_, carol);
  const std::string hash(64, 'b');
  const std::string text = "look\n[media:" + hash + ":image/png]";
  // Asks the owner's store whether the hash belongs to a message sent to this recipient. That is
  // the record the serving of a file depends on.
  auto sent_to = [](Party& owner, const Party& recipient, const std::string& h) {
    return db::is_media_of_message_sent_to(*owner.db, h, recipient.peer_id).value();
  };

  // The send helper fixes the type to "text", so this message goes to the service directly.
  auto m = a_.messaging->send_message(b_.peer_id, text, "image", std::nullopt).value();
  send(a_, carol, "no picture for you");
  EXPECT_TRUE(sent_to(a_, b_, hash));
  EXPECT_FALSE(sent_to(a_, carol, hash));

  // The recipient reads the hash out of the ciphertext; it serves nothing for having received it.
  ASSERT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Stored);
  EXPECT_EQ(b_.messaging->received_attachment_hashes(m).value(), std::vector<std::string>{hash});
  EXPECT_FALSE(sent_to(b_, a_, hash));
  EXPECT_EQ(rows_in(*b_.db, "sent_message_media"), 0);

  // A message the peer could not read records nothing either.
  const std::string huge = text + std::string(records::kMaxMessagingRequestSize, 'x');
  EXPECT_FALSE(a_.messaging->send_message(carol.peer_id, huge, "image", std::nullopt));
  EXPECT_FALSE(sent_to(a_, carol, hash));

  // Clearing the conversation ends the serving.
  ASSERT_EQ(a_.messaging->clear_conversation_history(b_.peer_id).value(), 1);
  EXPECT_FALSE(sent_to(a_, b_, hash));
}

TEST_F(MessagingServiceTest, an_edit_changes_what_is_served_and_what_the_recipient_fetches) {
  const auto marker = [](char digit, const char* mime) {
    return "[media:" + std::string(64, digit) + ":" + mime + "]";
  };
  const auto served = [&](char digit) {
    return db::is_media_of_message_sent_to(*a_.db, std::string(64, digit), b_.peer_id).value();
  };
  auto m = a_.messaging->send_message(b_.peer_id, "look " + marker('1', "image/png"), "image", std::nullopt).value();
  ASSERT_EQ(deliver(m, b_, a_).value(), MessageReceipt::Stored);

  // Two new pictures and a type the chat does not show; the old one stays
  // served while the recipient may not have taken the edit.
  const std::string text = marker('2', "image/gif") + marker('3', "image/webp") + marker('4', "text/html");
  auto edit = a_.messaging->edit_message(m.message_id, text, b_.peer_id).value();
  // B may still be showing the first version and may not have fetched its picture, so the old hash
  // stays until message and edit are both acknowledged.
  EXPECT_TRUE(served('1'));
  EXPECT_TRUE(served('2'));
  EXPECT_TRUE(served('3'));
  EXPECT_FALSE(served('4'));

  ASSERT_TRUE(b_.messaging->apply_incoming_edit(a_.peer_id, edit));
  EXPECT_EQ(b_.messaging->edited_attachment_hashes(a_.peer_id, edit).value(),
            (std::vector<std::string>{std::string(64, '2'), std::string(64, '3')}));
  // Here B's own id is given as the sender. The edit belongs to a message by A, so its attachments
  // are not read out.
  EXPECT_EQ(b_.messaging->edited_attachment_hashes(b_.peer_id, edit).error(),
            AppError::permission_denied("Can only edit your own messages"));
  EXPECT_EQ(rows_in(*b_.db, "sent_message_media"), 0);

  // Message and edit acknowledged, in either order: only the newest text's pictures stay served.
  auto round = a_.messaging->pending_deliveries(b_.peer_id, 100).value();
  ASSERT_EQ(round.size(), 2u);
  // The edit is answered before the message is acknowledged. This order shows that one of the two
  // is not enough to drop the old picture.
  ASSERT_TRUE(a_.messaging->edit_answered(b_.peer_id, round[1].edit_event_id, m.message_id, true).value());
  EXPECT_TRUE(served('1'));  // the message itself is not acknowledged yet
  ASSERT_TRUE(a_.messaging->process_ack(b_.messaging->build_ack(m).value()));
  EXPECT_FALSE(served('1'));
  EXPECT_TRUE(served('2'));
  EXPECT_TRUE(served('3'));

  // An edit pending again serves both versions; at most four per text.
  std::string many;
  // Five markers, one more than a text may name. The last, with digit 9, is left out.
  for (char d : std::string("56789")) many += marker(d, "image/png");
  ASSERT_TRUE(a_.messaging->edit_message(m.message_id, many, b_.peer_id));
  // Two hashes from the acknowledged version, 2 and 3, and four from the new one, 5 to 8.
  EXPECT_EQ(rows_in(*a_.db, "sent_message_media"), 6);
  EXPECT_TRUE(served('2'));
  EXPECT_FALSE(served('9'));
  round = a_.messaging->pending_deliveries(b_.peer_id, 100).value();
  ASSERT_EQ(round.size(), 1u);
  ASSERT_TRUE(a_.messaging->edit_answered(b_.peer_id, round[0].edit_event_id, m.message_id, true).value());
  // With the message already acknowledged, this answer is the last one needed, and the four hashes
  // of the newest text remain.
  EXPECT_EQ(rows_in(*a_.db, "sent_message_media"), 4);
  EXPECT_FALSE(served('2'));
}

// ---- the read side ----

TEST_F(MessagingServiceTest, unread_counts_reading_clearing_and_deleting) {
  for (const char* text : {"1", "2", "3"}) ASSERT_TRUE(deliver(send(a_, b_, text), b_, a_));
  // The reply is B's own message. It adds a row to the conversation but must not add to B's unread
  // count of 3.
  ASSERT_TRUE(send(b_, a_, "reply").message_id.size());

  auto conversations = b_.messaging->get_conversations().value();
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0].peer_id, a_.peer_id);
  EXPECT_EQ(conversations[0].unread_count, 3);
  EXPECT_EQ(b_.messaging->mark_conversation_read(a_.peer_id).value(), 3);
  // The return value is the number of messages changed, so a second call finds nothing unread and
  // gives 0.
  EXPECT_EQ(b_.messaging->mark_conversation_read(a_.peer_id).value(), 0);
  EXPECT_EQ(b_.messaging->get_unread_count(a_.peer_id).value(), 0);
  EXPECT_EQ(page(b_, a_, 2).size(), 2u);
  // A negative limit returns the whole conversation: three received and one sent.
  EXPECT_EQ(page(b_, a_, -1).size(), 4u);

  EXPECT_EQ(b_.messaging->clear_conversation_history(a_.peer_id).value(), 4);
  // Clearing removes the messages and keeps their events; deleting removes the events too. It
  // returns 0 because it counts messages, and none were left.
  EXPECT_EQ(rows_in(*b_.db, "message_events"), 4);
  EXPECT_EQ(b_.messaging->delete_conversation(a_.peer_id).value(), 0);
  EXPECT_EQ(rows_in(*b_.db, "message_events"), 0);
  EXPECT_TRUE(b_.messaging->get_conversations().value().empty());
}

TEST_F(MessagingServiceTest, a_page_shows_rows_it_cannot_decrypt_and_needs_the_contact) {
  auto m = send(a_, b_, "readable");
  ASSERT_TRUE(deliver(m, b_, a_));
  auto broken = send(a_, b_, "broken");
  // One bit of the ciphertext is changed and the record signed again. The signature check passes
  // and decryption fails, so B stores the message without having been able to read it.
  broken.content_encrypted[0] ^= 1;
  broken.signature = a_.identity->sign_with_identity(records::signable_of(broken)).value();
  ASSERT_TRUE(deliver(broken, b_, a_));
  auto texts = page(b_, a_);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].content, "readable");
  // The row is shown with a fixed text in place of its content, so one bad message does not hide
  // the others on the page.
  EXPECT_EQ(texts[1].content, "[Decryption failed]");

  ASSERT_TRUE(db::delete_contact_row(*b_.db, a_.peer_id));
  EXPECT_EQ(b_.messaging->get_messages(a_.peer_id, 50, std::nullopt).error(),
            AppError::not_found("Contact not found"));
}

TEST(ConversationId, is_the_same_from_both_sides) {
  EXPECT_EQ(conversation_id_for("a", "b"), conversation_id_for("b", "a"));
  // Peer ids of different lengths still give an id of 64 characters.
  EXPECT_EQ(conversation_id_for("ab", "a").size(), 64u);
  EXPECT_NE(conversation_id_for("a", "b"), conversation_id_for("a", "c"));
}

}  // namespace
}  // namespace ostrel::services
