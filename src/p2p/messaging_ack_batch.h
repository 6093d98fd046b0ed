// Acknowledgements of our own messages, checked and waiting to be written.
// They are written several to a transaction a short while after the first of
// a batch arrives, so that a commit for each one does not sit in front of
// the next message sent. One lost in a crash only costs a resend, which the
// peer acknowledges again without storing the message twice.
//
// Threading: used on the network service's strand only.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "src/db/repositories/message_delivery_repo.h"

namespace ostrel::p2p {

// How long the first acknowledgement of a batch waits for others.
inline constexpr std::chrono::milliseconds kAckWriteDelay{100};
// A batch this large is written at once.
inline constexpr std::size_t kMaxAcksPerWrite = 256;

class MessagingAckBatch {
 public:
  // Adds one; true when it starts a batch (the caller schedules its write).
  bool add(db::OwnMessageAck ack);
  bool full() const { return acks_.size() >= kMaxAcksPerWrite; }
  bool empty() const { return acks_.empty(); }
  // Everything waiting, oldest first; the batch is empty afterwards.
  std::vector<db::OwnMessageAck> take();

 private:
  std::vector<db::OwnMessageAck> acks_;
};

}  // namespace ostrel::p2p
