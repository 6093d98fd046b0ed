// In-memory store of the records and provider records this node keeps for
// the network. Bounded: a number of records, a value size, providers per
// key and keys with providers (StoreConfig). Expired entries are never
// returned and are dropped by `remove_expired`. Pure state; one owner.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "netstack/core/bytes.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"
#include "netstack/protocols/kad/kad.h"

namespace netstack::kad {

struct Record {
  Bytes key;
  Bytes value;
  std::optional<PeerId> publisher;
  std::optional<Clock::time_point> expires;
};

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::vector<Multiaddr> addresses;
  std::optional<Clock::time_point> expires;
};

class RecordStore {
 public:
  explicit RecordStore(StoreConfig config = {}) : config_(config) {}

  // Stores or replaces the record under its key. `store_full` when a new
  // key would pass max_records, `value_too_large` past max_value_bytes.
  boost::system::result<void> put(Record record);
  std::optional<Record> get(BytesView key, Clock::time_point now) const;
  void remove(BytesView key);

  // Adds or refreshes `record.provider` for its key. Past
  // max_providers_per_key a new provider is ignored (kept providers are not
  // displaced, which blunts floods); `provided_keys_full` when a new key
  // would pass max_provided_keys.
  boost::system::result<void> add_provider(ProviderRecord record);
  std::vector<ProviderRecord> providers(BytesView key, Clock::time_point now) const;

  // The keys of the live records, in key order.
  std::vector<Bytes> keys(Clock::time_point now) const;
  // Sets the expiry of the record under `key`, if there is one.
  void renew(BytesView key, Clock::time_point expires);

  void remove_expired(Clock::time_point now);
  std::size_t record_count() const { return records_.size(); }
  std::size_t provider_key_count() const { return providers_.size(); }

 private:
  StoreConfig config_;
  std::map<Bytes, Record, std::less<>> records_;
  std::map<Bytes, std::vector<ProviderRecord>, std::less<>> providers_;
};

}  // namespace netstack::kad
