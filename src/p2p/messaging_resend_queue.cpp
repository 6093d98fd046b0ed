#include "src/p2p/messaging_resend_queue.h"

namespace ostrel::p2p {

bool MessagingResendQueue::idle(const netstack::PeerId& peer) const {
  auto it = lines_.find(peer);
  return it == lines_.end() || (it->second.waiting.empty() && !it->second.in_flight);
}

void MessagingResendQueue::fill(const netstack::PeerId& peer, std::vector<Request> requests) {
  if (!idle(peer) || requests.empty()) return;
  auto& line = lines_[peer];
  for (auto& r : requests) line.waiting.push_back(std::move(r));
}

std::optional<MessagingResendQueue::Request> MessagingResendQueue::take(const netstack::PeerId& peer) {
  auto it = lines_.find(peer);
  if (it == lines_.end() || it->second.in_flight || it->second.waiting.empty()) return std::nullopt;
  Request r = std::move(it->second.waiting.front());
  it->second.waiting.pop_front();
  return r;
}

void MessagingResendQueue::sent(RequestId id, const netstack::PeerId& peer) {
  lines_[peer].in_flight = id;
  in_flight_.insert_or_assign(id, peer);
}

std::optional<netstack::PeerId> MessagingResendQueue::finished(RequestId id) {
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return std::nullopt;
  netstack::PeerId peer = it->second;
  in_flight_.erase(it);
  auto line = lines_.find(peer);
  if (line != lines_.end()) {
    line->second.in_flight.reset();
    if (line->second.waiting.empty()) lines_.erase(line);
  }
  return peer;
}

void MessagingResendQueue::forget(const netstack::PeerId& peer) {
  auto it = lines_.find(peer);
  if (it == lines_.end()) return;
  // A request on its way still reports its outcome; the id is let go then.
  if (it->second.in_flight) {
    it->second.waiting.clear();
    return;
  }
  lines_.erase(it);
}

}  // namespace ostrel::p2p
