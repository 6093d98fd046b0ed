/*
 * Keeps records and provider lists in two maps, each bounded by entry count. Expiry is judged
 * against the time the caller passes in: reads skip expired entries but leave them in place, and
 * remove_expired does the erasing. Until that runs, expired entries still count towards the
 * limits.
 */
#include "netstack/protocols/kad/record_store.h"

#include <algorithm>

namespace netstack::kad {
namespace {

// No expiry means the entry lives forever; an entry expiring exactly at `now` is already dead.
bool live(const std::optional<Clock::time_point>& expires, Clock::time_point now) {
  return !expires || *expires > now;
}

Bytes to_bytes(BytesView v) { return Bytes(v.begin(), v.end()); }

}  // namespace

boost::system::result<void> RecordStore::put(Record record) {
  // Checked first, so an oversized value leaves the record already under that key untouched.
  if (record.value.size() > config_.max_value_bytes) return Error::value_too_large;
  auto it = records_.find(record.key);
  if (it != records_.end()) {
    it->second = std::move(record);
    return {};
  }
  // Reached only for a new key: with max_records 2 and two records held, replacing one succeeds
  // while a third key gets store_full.
  if (records_.size() >= config_.max_records) return Error::store_full;
  Bytes key = record.key;
  records_.emplace(std::move(key), std::move(record));
  return {};
}

std::optional<Record> RecordStore::get(BytesView key, Clock::time_point now) const {
  auto it = records_.find(to_bytes(key));
  if (it == records_.end() || !live(it->second.expires, now)) return std::nullopt;
  return it->second;
}

void RecordStore::remove(BytesView key) { records_.erase(to_bytes(key)); }

std::vector<Bytes> RecordStore::keys(Clock::time_point now) const {
  std::vector<Bytes> out;
  out.reserve(records_.size());
  for (const auto& [key, r] : records_) {
    if (live(r.expires, now)) out.push_back(key);
  }
  return out;
}

// Liveness is not checked, so an expired record that has not been erased yet becomes readable
// again.
void RecordStore::renew(BytesView key, Clock::time_point expires) {
  if (auto it = records_.find(to_bytes(key)); it != records_.end()) it->second.expires = expires;
}

boost::system::result<void> RecordStore::add_provider(ProviderRecord record) {
  auto it = providers_.find(record.key);
  if (it == providers_.end()) {
    if (providers_.size() >= config_.max_provided_keys) return Error::provided_keys_full;
    // The key is copied out first because building the vector argument may empty `record` before
    // the key is read.
    Bytes key = record.key;
    providers_.emplace(std::move(key), std::vector<ProviderRecord>{std::move(record)});
    return {};
  }
  auto& list = it->second;
  for (auto& p : list) {
    // Matching on provider alone keeps one entry per provider; the newer addresses and expiry
    // replace the old ones.
    if (p.provider == record.provider) {
      p = std::move(record);
      return {};
    }
  }
  // A full list still returns success, so callers cannot tell an ignored provider from a stored
  // one.
  if (list.size() < config_.max_providers_per_key) list.push_back(std::move(record));
  return {};
}

std::vector<ProviderRecord> RecordStore::providers(BytesView key, Clock::time_point now) const {
  std::vector<ProviderRecord> out;
  auto it = providers_.find(to_bytes(key));
  if (it == providers_.end()) return out;
  for (const auto& p : it->second) {
    if (live(p.expires, now)) out.push_back(p);
  }
  return out;
}

void RecordStore::remove_expired(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& kv) { return !live(kv.second.expires, now); });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const ProviderRecord& p) { return !live(p.expires, now); });
    // A key whose last provider expired is erased too, which frees its place under
    // max_provided_keys.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace netstack::kad
