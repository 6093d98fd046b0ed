#include "src/p2p/messaging_resend_queue.h"

#include <gtest/gtest.h>

#include "netstack/core/identity_key.h"

namespace ostrel::p2p {
namespace {

using Request = MessagingResendQueue::Request;
using netstack::request_response::RequestId;

netstack::PeerId some_peer() {
  return netstack::PeerId::from_public_key(netstack::IdentityKey::generate().public_key());
}

Request req(std::uint8_t byte, std::string edit = {}) { return Request{{byte}, std::move(edit)}; }

TEST(MessagingResendQueue, sends_one_request_at_a_time_in_order) {
  MessagingResendQueue q;
  const auto peer = some_peer();
  q.fill(peer, {req(1), req(2, "edit:m:2")});
  EXPECT_FALSE(q.idle(peer));
  auto first = q.take(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, req(1));
  q.sent(RequestId{7}, peer);
  EXPECT_FALSE(q.take(peer));  // the first is still on its way
  q.fill(peer, {req(9)});      // a second round while busy changes nothing
  auto done = q.finished(RequestId{7});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->peer, peer);
  EXPECT_EQ(done->edit, "");
  auto second = q.take(peer);
  EXPECT_EQ(second, req(2, "edit:m:2"));
  q.sent(RequestId{8}, peer, second->edit);
  EXPECT_FALSE(q.finished(RequestId{99}));
  done = q.finished(RequestId{8});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->edit, "edit:m:2");  // the answer names the edit it settles
  EXPECT_FALSE(done->again);
  EXPECT_TRUE(q.idle(peer));
}

TEST(MessagingResendQueue, a_round_asked_for_while_busy_follows_the_current_one) {
  MessagingResendQueue q;
  const auto peer = some_peer();
  q.again(peer);  // nothing in line: the caller fills a round itself
  q.fill(peer, {req(1), req(2)});
  q.take(peer);
  q.sent(RequestId{1}, peer);
  q.again(peer);
  auto done = q.finished(RequestId{1});
  EXPECT_FALSE(done->again);  // the line still holds the second request
  q.take(peer);
  q.sent(RequestId{2}, peer);
  done = q.finished(RequestId{2});
  EXPECT_TRUE(done->again);
  EXPECT_TRUE(q.idle(peer));
  // A fresh round clears the wish.
  q.fill(peer, {req(3)});
  q.again(peer);
  q.fill(peer, {req(4)});
  q.take(peer);
  q.sent(RequestId{3}, peer);
  EXPECT_TRUE(q.finished(RequestId{3})->again);
}

TEST(MessagingResendQueue, a_peer_that_leaves_drops_its_line) {
  MessagingResendQueue q;
  const auto peer = some_peer();
  q.fill(peer, {req(1), req(2)});
  ASSERT_TRUE(q.take(peer));
  q.sent(RequestId{1}, peer);
  q.again(peer);
  q.forget(peer);
  auto done = q.finished(RequestId{1});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->peer, peer);
  EXPECT_FALSE(done->again);
  EXPECT_FALSE(q.take(peer));
  EXPECT_TRUE(q.idle(peer));
}

TEST(MessagingResendQueue, a_request_lost_with_its_connection_ends_its_round) {
  MessagingResendQueue q;
  const auto peer = some_peer();
  q.fill(peer, {req(1), req(2, "edit:m:2")});
  ASSERT_TRUE(q.take(peer));
  q.sent(RequestId{1}, peer);
  q.again(peer);
  // The edit would arrive before the message it edits: nothing more of this round goes.
  auto done = q.finished(RequestId{1}, true);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->peer, peer);
  EXPECT_FALSE(done->direct);
  EXPECT_FALSE(q.take(peer));
  EXPECT_TRUE(q.idle(peer));
  q.fill(peer, {req(1), req(2, "edit:m:2")});
  EXPECT_EQ(q.take(peer), req(1));
}

TEST(MessagingResendQueue, a_message_sent_at_once_is_known_by_its_outcome_and_leaves_the_line_alone) {
  MessagingResendQueue q;
  const auto peer = some_peer();
  q.fill(peer, {req(1), req(2)});
  ASSERT_TRUE(q.take(peer));
  q.sent(RequestId{1}, peer);
  q.sent_direct(RequestId{5}, peer);
  auto done = q.finished(RequestId{5}, true);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->direct);
  EXPECT_EQ(done->peer, peer);
  EXPECT_FALSE(q.finished(RequestId{5}));  // once
  EXPECT_FALSE(q.take(peer));              // the round's first is still on its way
  EXPECT_FALSE(q.finished(RequestId{1})->direct);
  EXPECT_EQ(q.take(peer), req(2));
}

}  // namespace
}  // namespace ostrel::p2p
