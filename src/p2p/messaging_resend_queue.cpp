/*
 * Keeps one line of requests per peer and lets a single one be on its way at a time. A round
 * enters through fill() and leaves request by request through take() and sent(); finished() maps
 * an outcome back to its peer so that the caller can take the next. lines_ and in_flight_ describe
 * the same request from two sides, so sent() and finished() update both.
 */
#include "src/p2p/messaging_resend_queue.h"

namespace ostrel::p2p {

bool MessagingResendQueue::idle(const netstack::PeerId& peer) const {
  auto it = lines_.find(peer);
  return it == lines_.end() || (it->second.waiting.empty() && !it->second.in_flight);
}

void MessagingResendQueue::fill(const netstack::PeerId& peer, std::vector<Request> requests) {
  if (!idle(peer) || requests.empty()) return;
  auto& line = lines_[peer];
  line.again = false;
  for (auto& r : requests) line.waiting.push_back(std::move(r));
}

void MessagingResendQueue::again(const netstack::PeerId& peer) {
  auto it = lines_.find(peer);
  if (it != lines_.end()) it->second.again = true;
}

// The request has left the line but is not yet marked as on its way; until sent() records its id,
// idle() may report true.
std::optional<MessagingResendQueue::Request> MessagingResendQueue::take(const netstack::PeerId& peer) {
  auto it = lines_.find(peer);
  if (it == lines_.end() || it->second.in_flight || it->second.waiting.empty()) return std::nullopt;
  Request r = std::move(it->second.waiting.front());
  it->second.waiting.pop_front();
  return r;
}

void MessagingResendQueue::sent(RequestId id, const netstack::PeerId& peer, std::string edit) {
  lines_[peer].in_flight = id;
  in_flight_.insert_or_assign(id, InFlight{peer, std::move(edit)});
}

void MessagingResendQueue::sent_direct(RequestId id, const netstack::PeerId& peer) {
  direct_.insert_or_assign(id, peer);
}

std::optional<MessagingResendQueue::Finished> MessagingResendQueue::finished(RequestId id, bool lost) {
  if (auto d = direct_.find(id); d != direct_.end()) {
    Finished out{std::move(d->second), {}, false, true};
    direct_.erase(d);
    return out;
  }
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return std::nullopt;
  Finished out{std::move(it->second.peer), std::move(it->second.edit), false};
  in_flight_.erase(it);
  auto line = lines_.find(out.peer);
  if (line != lines_.end()) {
    line->second.in_flight.reset();
    // A loss drops the waiting rest and any wish for another round; out.again stays false.
    if (lost) {
      lines_.erase(line);
    } else if (line->second.waiting.empty()) {
      out.again = line->second.again;
      lines_.erase(line);
    }
  }
  return out;
}

void MessagingResendQueue::forget(const netstack::PeerId& peer) {
  auto it = lines_.find(peer);
  if (it == lines_.end()) return;
  // A request on its way still reports its outcome; the id is let go then.
  if (it->second.in_flight) {
    // The line itself stays, so idle() is false and fill() adds nothing until finished() removes
    // it.
    it->second.waiting.clear();
    it->second.again = false;
    return;
  }
  lines_.erase(it);
}

}  // namespace ostrel::p2p
