// Due times of connections behind one timer. A behaviour that does something
// on every connection now and then (a ping, an identify request) keeps one
// entry per connection here instead of a parked task with a timer of its
// own: an idle connection then costs a map entry.
//
// The timer's task runs on the swarm while entries wait and ends when none
// does; `fire` is called for each connection whose time has come (its entry
// is gone by then). Call only from the swarm's executor.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "netstack/core/deadline.h"
#include "netstack/swarm/swarm_types.h"

namespace netstack {

class Swarm;

class ConnectionSchedule {
 public:
  explicit ConnectionSchedule(std::function<void(ConnectionId)> fire);
  ~ConnectionSchedule();
  ConnectionSchedule(const ConnectionSchedule&) = delete;
  ConnectionSchedule& operator=(const ConnectionSchedule&) = delete;

  // Due at `when`, in place of any earlier time of the connection.
  void at(Swarm& swarm, ConnectionId id, Clock::time_point when);
  void erase(ConnectionId id);
  std::size_t size() const;

 private:
  struct State;
  static awaitable<void> run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace netstack
