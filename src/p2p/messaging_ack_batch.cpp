/*
 * Collects acknowledgements in arrival order; take() swaps the whole vector out, so the next add()
 * reports a new batch.
 */
#include "src/p2p/messaging_ack_batch.h"

#include <utility>

namespace ostrel::p2p {

bool MessagingAckBatch::add(db::OwnMessageAck ack) {
  acks_.push_back(std::move(ack));
  return acks_.size() == 1;
}

std::vector<db::OwnMessageAck> MessagingAckBatch::take() {
  std::vector<db::OwnMessageAck> out;
  out.swap(acks_);
  return out;
}

}  // namespace ostrel::p2p
