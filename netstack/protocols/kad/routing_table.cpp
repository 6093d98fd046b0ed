/*
 * Sorts peers into buckets by the distance of their key from the local one and keeps each list
 * ordered so that its first entry is the one to give way. place() sets that order for every insert
 * and status change, so a look at the front tells whether a full bucket has a disconnected entry.
 * A peer that finds no room waits in the bucket's pending slot until the caller, guided by
 * next_pending_deadline(), runs apply_pending(). The lookups read the entries alone and do not
 * show a waiting peer.
 */
#include "netstack/protocols/kad/routing_table.h"

#include <algorithm>

namespace netstack::kad {

RoutingTable::RoutingTable(const PeerId& local, std::size_t bucket_size, Clock::duration pending_timeout)
    : local_(local), local_key_(Key::from_peer(local)), bucket_size_(bucket_size), pending_timeout_(pending_timeout) {}

// Null when the distance has no bucket index, as for the local key itself; callers take that as
// nothing to do.
RoutingTable::Bucket* RoutingTable::bucket_for(const Key& key) {
  auto index = local_key_.distance(key).bucket_index();
  return index ? &buckets_[*index] : nullptr;
}

void RoutingTable::add_to(Node& node, const Multiaddr& address) {
  // A known address keeps its position, so hearing it again does not save it from being the next
  // one dropped.
  if (std::find(node.addresses.begin(), node.addresses.end(), address) != node.addresses.end()) return;
  if (node.addresses.size() >= kMaxAddressesPerPeer) node.addresses.erase(node.addresses.begin());
  node.addresses.push_back(address);
}

// Disconnected entries go to the end of the disconnected group, connected
// ones to the very end.
void RoutingTable::place(Bucket& bucket, TableEntry entry) {
  auto& v = bucket.entries;
  if (entry.status == NodeStatus::connected) {
    v.push_back(std::move(entry));
    return;
  }
  // With D for disconnected and C for connected, adding D3 to D1 D2 C1 gives D1 D2 D3 C1. Without
  // a connected entry the search returns end() and the insert appends.
  auto first_connected =
      std::find_if(v.begin(), v.end(), [](const TableEntry& e) { return e.status == NodeStatus::connected; });
  v.insert(first_connected, std::move(entry));
}

InsertResult RoutingTable::add_address(const PeerId& peer, const Multiaddr& address, NodeStatus status,
                                       Clock::time_point now) {
  const Key key = Key::from_peer(peer);
  Bucket* bucket = bucket_for(key);
  if (bucket == nullptr) return {InsertOutcome::local, std::nullopt};
  auto& v = bucket->entries;
  auto it = std::find_if(v.begin(), v.end(), [&](const TableEntry& e) { return e.node.peer == peer; });
  if (it != v.end()) {
    add_to(it->node, address);
    return {InsertOutcome::updated, std::nullopt};
  }
  // The waiting peer is not in `entries`; without this check it could also be inserted there once
  // a slot is free.
  if (bucket->pending && bucket->pending->entry.node.peer == peer) {
    add_to(bucket->pending->entry.node, address);
    return {InsertOutcome::updated, std::nullopt};
  }
  TableEntry entry{Node{peer, key, {address}}, status};
  if (v.size() < bucket_size_) {
    place(*bucket, std::move(entry));
    return {InsertOutcome::inserted, std::nullopt};
  }
  // Disconnected entries come first, so a connected front means the whole bucket is connected.
  if (bucket->pending || v.front().status == NodeStatus::connected) return {InsertOutcome::full, std::nullopt};
  bucket->pending = Pending{std::move(entry), now + pending_timeout_};
  return {InsertOutcome::pending, v.front().node.peer};
}

void RoutingTable::set_status(const PeerId& peer, NodeStatus status) {
  Bucket* bucket = bucket_for(Key::from_peer(peer));
  if (bucket == nullptr) return;
  auto& v = bucket->entries;
  auto it = std::find_if(v.begin(), v.end(), [&](const TableEntry& e) { return e.node.peer == peer; });
  if (it == v.end()) {
    if (bucket->pending && bucket->pending->entry.node.peer == peer) bucket->pending->entry.status = status;
    return;
  }
  // The entry is taken out and placed again even when its status is unchanged, which makes it the
  // most recent of its group. `was_first` has to be read before the erase invalidates `it`.
  TableEntry entry = std::move(*it);
  const bool was_first = it == v.begin();
  v.erase(it);
  if (was_first && status == NodeStatus::connected) bucket->pending.reset();
  entry.status = status;
  place(*bucket, std::move(entry));
}

bool RoutingTable::remove_address(const PeerId& peer, const Multiaddr& address) {
  Bucket* bucket = bucket_for(Key::from_peer(peer));
  if (bucket == nullptr) return false;
  auto& v = bucket->entries;
  auto it = std::find_if(v.begin(), v.end(), [&](const TableEntry& e) { return e.node.peer == peer; });
  if (it == v.end()) return false;
  auto& addrs = it->node.addresses;
  addrs.erase(std::remove(addrs.begin(), addrs.end(), address), addrs.end());
  if (!addrs.empty()) return false;
  v.erase(it);
  return true;
}

std::optional<Node> RoutingTable::remove(const PeerId& peer) {
  Bucket* bucket = bucket_for(Key::from_peer(peer));
  if (bucket == nullptr) return std::nullopt;
  auto& v = bucket->entries;
  auto it = std::find_if(v.begin(), v.end(), [&](const TableEntry& e) { return e.node.peer == peer; });
  if (it == v.end()) {
    if (bucket->pending && bucket->pending->entry.node.peer == peer) bucket->pending.reset();
    return std::nullopt;
  }
  Node node = std::move(it->node);
  v.erase(it);
  return node;
}

std::vector<AppliedPending> RoutingTable::apply_pending(Clock::time_point now) {
  std::vector<AppliedPending> applied;
  for (auto& bucket : buckets_) {
    if (!bucket.pending || bucket.pending->replace_at > now) continue;
    Pending pending = std::move(*bucket.pending);
    // Cleared before the checks below: a peer that finds the first entry connected loses its turn
    // instead of being tried again at the next call.
    bucket.pending.reset();
    auto& v = bucket.entries;
    std::optional<Node> evicted;
    // Entries may have been removed during the wait; the peer then takes the free slot and
    // `evicted` stays empty.
    if (v.size() >= bucket_size_) {
      // Only a still-disconnected first entry gives way.
      if (v.front().status == NodeStatus::connected) continue;
      evicted = std::move(v.front().node);
      v.erase(v.begin());
    }
    Node inserted = pending.entry.node;
    place(bucket, std::move(pending.entry));
    applied.push_back(AppliedPending{std::move(inserted), std::move(evicted)});
  }
  return applied;
}

std::optional<Clock::time_point> RoutingTable::next_pending_deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& bucket : buckets_) {
    if (bucket.pending && (!earliest || bucket.pending->replace_at < *earliest)) earliest = bucket.pending->replace_at;
  }
  return earliest;
}

std::vector<TableEntry> RoutingTable::closest(const Key& target, std::size_t count,
                                              const std::optional<PeerId>& exclude) const {
  std::vector<std::pair<Distance, const TableEntry*>> all;
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket.entries) {
      if (exclude && e.node.peer == *exclude) continue;
      // Pointers spare the sort from moving whole entries; they hold because nothing changes the
      // buckets before the copies below.
      all.emplace_back(e.node.key.distance(target), &e);
    }
  }
  // Keeps the sort range inside the list: asking for 20 with 7 entries gives 7.
  const std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TableEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
  return out;
}

// The pointer refers into the bucket's vector, so the next insert, removal or status change there
// can invalidate it.
const TableEntry* RoutingTable::find(const PeerId& peer) const {
  auto index = local_key_.distance(Key::from_peer(peer)).bucket_index();
  if (!index) return nullptr;
  for (const auto& e : buckets_[*index].entries) {
    if (e.node.peer == peer) return &e;
  }
  return nullptr;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.entries.size();
  return n;
}

std::optional<std::size_t> RoutingTable::closest_bucket() const {
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (!buckets_[i].entries.empty()) return i;
  }
  return std::nullopt;
}

}  // namespace netstack::kad
