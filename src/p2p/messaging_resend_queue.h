// Bookkeeping of the delivery of pending messages and edits: per peer, the
// requests still to send and the one on its way. Requests go out one at a
// time per peer, oldest first, so that the peer stores them in the order
// they were written; the next leaves when the previous one has an outcome.
// A message sent at once, outside any round, is kept until its outcome, so
// that its loss with its connection is known.
//
// Threading: used on the network service's strand only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netstack/core/peer_id.h"
#include "netstack/protocols/request_response/request_response.h"

namespace ostrel::p2p {

class MessagingResendQueue {
 public:
  struct Request {
    std::vector<std::uint8_t> bytes;
    std::string edit;  // the pending edit it carries; empty for a message

    friend bool operator==(const Request&, const Request&) = default;
  };
  using RequestId = netstack::request_response::RequestId;

  // The outcome of a request of ours arrived.
  struct Finished {
    netstack::PeerId peer;
    std::string edit;     // as given with the request
    bool again = false;   // the line is empty and a new round was asked for meanwhile
    bool direct = false;  // a message sent at once, not part of a round
  };

  // Whether `peer` has nothing waiting and nothing on its way: only then is
  // a new round filled, so a round is never sent twice at once.
  bool idle(const netstack::PeerId& peer) const;
  // Puts a round of requests in line for `peer` (ignored unless idle).
  void fill(const netstack::PeerId& peer, std::vector<Request> requests);
  // Something new was stored for `peer` while its line was busy: finished()
  // says so once the line is empty.
  void again(const netstack::PeerId& peer);
  // The next request for `peer` when none is on its way; call sent() with its id.
  std::optional<Request> take(const netstack::PeerId& peer);
  void sent(RequestId id, const netstack::PeerId& peer, std::string edit = {});
  // A message sent at once to `peer`.
  void sent_direct(RequestId id, const netstack::PeerId& peer);
  // An outcome arrived for `id`: the peer whose next request may go, if it was
  // ours. A request `lost` with its connection ends its round: the rest would
  // arrive before it, so the next round sends them all again in order.
  std::optional<Finished> finished(RequestId id, bool lost = false);
  // The peer went away: what waits for it is dropped (the next round reloads it).
  void forget(const netstack::PeerId& peer);

 private:
  struct Line {
    std::deque<Request> waiting;
    std::optional<RequestId> in_flight;
    bool again = false;
  };
  struct InFlight {
    netstack::PeerId peer;
    std::string edit;
  };
  std::map<netstack::PeerId, Line> lines_;
  std::map<RequestId, InFlight> in_flight_;
  std::map<RequestId, netstack::PeerId> direct_;
};

}  // namespace ostrel::p2p
