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

TEST(MessagingResendQueue, sends_one_request_at_a_time_in_order) {
  MessagingResendQueue q;
  const auto peer = some_peer();
  q.fill(peer, {Request{1}, Request{2}});
  EXPECT_FALSE(q.idle(peer));
  auto first = q.take(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Request{1});
  q.sent(RequestId{7}, peer);
  EXPECT_FALSE(q.take(peer));  // the first is still on its way
  q.fill(peer, {Request{9}});  // a second round while busy changes nothing
  EXPECT_EQ(q.finished(RequestId{7}), peer);
  EXPECT_EQ(q.take(peer), Request{2});
  q.sent(RequestId{8}, peer);
  EXPECT_FALSE(q.finished(RequestId{99}));
  EXPECT_EQ(q.finished(RequestId{8}), peer);
  EXPECT_TRUE(q.idle(peer));
}

TEST(MessagingResendQueue, a_peer_that_leaves_drops_its_line) {
  MessagingResendQueue q;
  const auto peer = some_peer();
  q.fill(peer, {Request{1}, Request{2}});
  ASSERT_TRUE(q.take(peer));
  q.sent(RequestId{1}, peer);
  q.forget(peer);
  EXPECT_EQ(q.finished(RequestId{1}), peer);
  EXPECT_FALSE(q.take(peer));
  EXPECT_TRUE(q.idle(peer));
}

}  // namespace
}  // namespace ostrel::p2p
