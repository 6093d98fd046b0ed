// Kademlia distributed hash table: settings, limits and failure kinds shared
// by the codec, the routing table, the queries, the store and the behaviour.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace netstack::kad {

using Clock = std::chrono::steady_clock;

// Largest message read or written (without its length prefix).
inline constexpr std::size_t kMaxMessageSize = 16 * 1024;
// Addresses kept per routing-table entry (newest kept).
inline constexpr std::size_t kMaxAddressesPerPeer = 16;

struct StoreConfig {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65 * 1024;  // 66,560
  std::size_t max_providers_per_key = 20;
  std::size_t max_provided_keys = 1024;
};

struct Config {
  // Chosen by the caller; nothing is offered or dialled under another id.
  std::string protocol = "/ipfs/kad/1.0.0";
  std::size_t replication_factor = 20;  // k: bucket size and query results
  std::size_t parallelism = 3;          // alpha: requests in flight per query
  std::chrono::seconds query_timeout{60};
  // A request to one peer within a query, and an inbound request's answer.
  std::chrono::seconds request_timeout{10};
  // How long a pending entry waits before it may replace an unresponsive
  // entry of a full bucket.
  std::chrono::seconds pending_timeout{60};
  // Lifetime of records and provider records stored for other peers.
  std::chrono::hours record_ttl{48};
  std::chrono::hours provider_ttl{48};
  // Records kept for other peers are sent to the closest peers again this
  // often; records we published are published again, with a fresh
  // lifetime, this often.
  std::chrono::milliseconds record_replication_interval = std::chrono::hours(1);
  std::chrono::milliseconds record_publication_interval = std::chrono::hours(22);
  // A record found by a lookup is stored at this many of the closest peers
  // that answered without it.
  std::size_t record_cache_peers = 1;
  std::chrono::seconds periodic_bootstrap_interval{300};
  std::chrono::milliseconds automatic_bootstrap_throttle{500};
  std::size_t max_message_size = kMaxMessageSize;
  StoreConfig store;
};

enum class Error {
  message_too_large = 1,  // length prefix over the limit
  malformed_message,      // bytes that do not decode as a message
  unexpected_message,     // a response of another type than the request
  timeout,                // no answer in time
  unsupported_protocol,   // the peer does not speak our Kademlia id
  connection_closed,      // the connection went away mid-request
  dial_failure,           // no connection to the peer could be made
  no_known_peers,         // a query with an empty routing table
  store_full,             // the record store holds its maximum of records
  value_too_large,        // a record value over the store's limit
  provided_keys_full,     // the store holds its maximum of provided keys
  not_found,              // a record lookup that found no record
  not_stored,             // no peer took the record
};

const boost::system::error_category& error_category() noexcept;
inline boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), error_category()};
}

}  // namespace netstack::kad

template <>
struct boost::system::is_error_code_enum<netstack::kad::Error> : std::true_type {};
