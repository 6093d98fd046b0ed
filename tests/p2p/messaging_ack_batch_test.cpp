/*
 * Tests the batch that collects acknowledgements for one write: add answers true when it starts a
 * batch, which tells the caller to ask for the write, and take hands over the contents in arrival
 * order.
 */
#include "src/p2p/messaging_ack_batch.h"

#include <gtest/gtest.h>

namespace ostrel::p2p {
namespace {

db::OwnMessageAck ack(int n) { return {"m" + std::to_string(n), "c", "me", "peer", false, n}; }

TEST(MessagingAckBatch, the_first_of_a_batch_asks_for_its_write_and_take_keeps_arrival_order) {
  MessagingAckBatch batch;
  EXPECT_TRUE(batch.add(ack(1)));
  EXPECT_FALSE(batch.add(ack(2)));
  auto taken = batch.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].message_id, "m1");
  EXPECT_EQ(taken[1].message_id, "m2");
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.add(ack(3)));  // a new batch
}

TEST(MessagingAckBatch, is_full_at_the_write_limit) {
  MessagingAckBatch batch;
  // Stops one short: a limit of 4 would add 1, 2 and 3 here.
  for (std::size_t i = 1; i < kMaxAcksPerWrite; ++i) batch.add(ack(static_cast<int>(i)));
  EXPECT_FALSE(batch.full());
  batch.add(ack(0));
  EXPECT_TRUE(batch.full());
}

}  // namespace
}  // namespace ostrel::p2p
