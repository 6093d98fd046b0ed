// The Kademlia routing table: 256 buckets of at most k peers each, bucket i
// holding the peers whose key is at XOR distance [2^i, 2^(i+1)) from ours.
//
// Inside a bucket, disconnected peers come first (least recently seen
// first), connected peers after them (least recently connected first). A
// full bucket whose first peer is disconnected takes one pending peer; once
// the pending time-out has passed, and if that first peer is still
// disconnected, the pending peer replaces it. A bucket full of connected
// peers takes no one. Pure state: the caller passes the time in; one owner.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"
#include "netstack/protocols/kad/kad.h"
#include "netstack/protocols/kad/kad_key.h"

namespace netstack::kad {

enum class NodeStatus { connected, disconnected };

struct Node {
  PeerId peer;
  Key key;
  std::vector<Multiaddr> addresses;  // at most kMaxAddressesPerPeer, oldest first
};

struct TableEntry {
  Node node;
  NodeStatus status = NodeStatus::disconnected;
};

enum class InsertOutcome {
  inserted,  // a new entry
  updated,   // an existing entry (or the pending one) got the address/status
  pending,   // the bucket is full; the peer waits to replace `disconnected`
  full,      // the bucket is full of connected peers, or already has a pending peer
  local,     // the local peer is never added
};

struct InsertResult {
  InsertOutcome outcome = InsertOutcome::full;
  std::optional<PeerId> disconnected;  // with `pending`: the entry to check on
  bool operator==(const InsertResult&) const = default;
};

// A pending peer that took the place of an entry (or filled a free slot).
struct AppliedPending {
  Node inserted;
  std::optional<Node> evicted;
};

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, std::size_t bucket_size, Clock::duration pending_timeout);

  // Adds `address` for `peer`. A known entry (or the pending peer) only
  // gains the address; a new entry starts with `status`.
  InsertResult add_address(const PeerId& peer, const Multiaddr& address, NodeStatus status, Clock::time_point now);

  // Status change of a known entry (or of the pending peer); nothing for
  // unknown peers. When the first peer of a bucket connects again, the
  // bucket's pending peer is dropped.
  void set_status(const PeerId& peer, NodeStatus status);

  // Removes one address; an entry left without addresses is removed.
  // Returns true when the entry was removed.
  bool remove_address(const PeerId& peer, const Multiaddr& address);
  std::optional<Node> remove(const PeerId& peer);

  // Applies every pending peer whose time has come.
  std::vector<AppliedPending> apply_pending(Clock::time_point now);
  std::optional<Clock::time_point> next_pending_deadline() const;

  // Up to `count` entries closest to `target`, closest first, never `exclude`.
  std::vector<TableEntry> closest(const Key& target, std::size_t count,
                                  const std::optional<PeerId>& exclude = std::nullopt) const;

  const TableEntry* find(const PeerId& peer) const;
  std::size_t size() const;
  const Key& local_key() const { return local_key_; }
  // Index of the closest bucket that holds any entry.
  std::optional<std::size_t> closest_bucket() const;
  std::size_t bucket_size(std::size_t index) const { return buckets_[index].entries.size(); }

 private:
  struct Pending {
    TableEntry entry;
    Clock::time_point replace_at;
  };
  struct Bucket {
    std::vector<TableEntry> entries;
    std::optional<Pending> pending;
  };

  Bucket* bucket_for(const Key& key);
  static void place(Bucket& bucket, TableEntry entry);
  static void add_to(Node& node, const Multiaddr& address);

  PeerId local_;
  Key local_key_;
  std::size_t bucket_size_;
  Clock::duration pending_timeout_;
  std::array<Bucket, 256> buckets_;
};

}  // namespace netstack::kad
