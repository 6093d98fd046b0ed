/*
 * Runs call signalling between two parties in one process: one side builds a signed offer, answer,
 * hangup or ICE candidate, and the test hands it straight to the other side's process method. Both
 * parties are contacts of each other, but the fixture lets only the caller grant the call
 * permission. Grants are read locally: start_call looks at those the calling side gave,
 * process_offer at those the receiving side gave. A test that needs an accepted offer must
 * therefore add the callee's grant itself.
 */
#include "src/services/calling_service.h"

#include <gtest/gtest.h>

#include "tests/services/messaging_fixture.h"

namespace ostrel::services {
namespace {

using test::Party;

class CallingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caller_ = test::make_party("Caller");
    callee_ = test::make_party("Callee");
    test::add_contact(caller_, callee_);
    test::add_contact(callee_, caller_);
    test::grant(caller_, callee_, "call");
  }
  Party caller_;
  Party callee_;
};

TEST_F(CallingServiceTest, an_offer_is_accepted_only_where_the_callee_granted_the_caller_a_call) {
  auto offer = caller_.calling->start_call(callee_.peer_id, "v=0").value();
  EXPECT_EQ(offer.caller_peer_id, caller_.peer_id);
  EXPECT_EQ(offer.signature.size(), 64u);
  EXPECT_EQ(offer.call_id.size(), 36u);
  EXPECT_NE(caller_.calling->start_call(callee_.peer_id, "v=0").value().call_id, offer.call_id);

  EXPECT_EQ(callee_.calling->process_offer(offer).error(),
            AppError::permission_denied("Caller doesn't have call permission"));
  test::grant(callee_, caller_, "call");
  EXPECT_TRUE(callee_.calling->process_offer(offer));

  // The grant is still in place, yet a blocked caller is answered like an unknown one, so the
  // contact check comes before the permission check.
  ASSERT_TRUE(db::block_contact_row(*callee_.db, caller_.peer_id));
  EXPECT_EQ(callee_.calling->process_offer(offer).error(), AppError::not_found("Caller not in contacts"));
}

TEST_F(CallingServiceTest, start_call_needs_the_local_grant) {
  EXPECT_EQ(callee_.calling->start_call(caller_.peer_id, "v=0").error(),
            AppError::permission_denied("No call permission with this peer"));
  // The caller does hold the grant, so only the lock can be the cause of this failure.
  caller_.identity->lock();
  EXPECT_EQ(caller_.calling->start_call(callee_.peer_id, "v=0").error().kind(), ErrorKind::IdentityLocked);
}

TEST_F(CallingServiceTest, answers_hangups_and_candidates_verify_on_the_other_side) {
  auto offer = caller_.calling->start_call(callee_.peer_id, "v=0").value();
  // The callee never processed the offer: answering needs just the call id and the caller's peer
  // id.
  auto answer = callee_.calling->answer_call(offer.call_id, caller_.peer_id, "v=1").value();
  EXPECT_EQ(answer.callee_peer_id, callee_.peer_id);
  EXPECT_TRUE(caller_.calling->process_answer(answer));
  // The callee is handed its own answer, which is addressed to the caller, so it is refused before
  // its valid signature matters.
  EXPECT_EQ(callee_.calling->process_answer(answer).error(), AppError::validation("Answer not for our call"));

  auto hangup = callee_.calling->hangup_call(offer.call_id, "normal").value();
  EXPECT_TRUE(caller_.calling->process_hangup(hangup));
  // No call with this id was started. A candidate is judged by its sender and signature, not by a
  // known call.
  auto ice = caller_.calling->send_ice_candidate("any-call", "candidate:1", std::nullopt, 0).value();
  EXPECT_TRUE(callee_.calling->process_ice_candidate(ice));
  auto moved = ice;
  // An index of 0 and an absent index are signed differently, so dropping it breaks the signature.
  moved.sdp_mline_index.reset();
  EXPECT_EQ(callee_.calling->process_ice_candidate(moved).error(), AppError::crypto("Invalid ICE candidate signature"));
}

TEST_F(CallingServiceTest, tampered_records_fail_with_their_own_text) {
  test::grant(callee_, caller_, "call");
  auto offer = caller_.calling->start_call(callee_.peer_id, "v=0").value();
  auto hangup = caller_.calling->hangup_call(offer.call_id, "busy").value();

  auto late_offer = offer;
  late_offer.timestamp += 1;
  auto other_reason = hangup;
  other_reason.reason = "normal";
  auto short_signature = hangup;
  short_signature.signature.resize(63);
  auto not_for_us = offer;
  // This also breaks the signature, but the expected error shows that the addressee is compared
  // first.
  not_for_us.callee_peer_id = caller_.peer_id;

  EXPECT_EQ(callee_.calling->process_offer(late_offer).error(), AppError::crypto("Invalid offer signature"));
  EXPECT_EQ(callee_.calling->process_offer(not_for_us).error(), AppError::validation("Offer not for us"));
  EXPECT_EQ(callee_.calling->process_hangup(other_reason).error(), AppError::crypto("Invalid hangup signature"));
  EXPECT_EQ(callee_.calling->process_hangup(short_signature).error().kind(), ErrorKind::Crypto);
  EXPECT_NE(callee_.calling->process_hangup(short_signature).error().text().find("Invalid signature format"),
            std::string::npos);

  Party stranger = test::make_party("Stranger");
  auto strange = stranger.calling->hangup_call("c", "x").value();
  EXPECT_EQ(callee_.calling->process_hangup(strange).error(), AppError::not_found("Sender not in contacts"));
}

}  // namespace
}  // namespace ostrel::services
