/*
 * Tests the limits and the expiry of the local store for records and provider entries. Time is
 * passed in with each read and cleanup, so no test has to wait.
 */
#include "netstack/protocols/kad/record_store.h"

#include <gtest/gtest.h>

namespace netstack::kad {
namespace {

using std::chrono::hours;

// Keeps the low byte only, so keys are distinct for 0 to 255, and 257 would equal 1.
Bytes key(int i) { return Bytes{static_cast<std::uint8_t>(i)}; }

TEST(RecordStore, records_are_bounded_in_number_and_size) {
  // Room for two records with values of up to four bytes. Four bytes pass below and five do not.
  RecordStore store(StoreConfig{2, 4, 20, 1024});
  EXPECT_TRUE(store.put(Record{key(1), {1, 2, 3, 4}, {}, {}}));
  auto big = store.put(Record{key(2), {1, 2, 3, 4, 5}, {}, {}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), make_error_code(Error::value_too_large));
  // An empty value is allowed, and the refused value before it took up no slot.
  EXPECT_TRUE(store.put(Record{key(2), {}, {}, {}}));
  auto full = store.put(Record{key(3), {}, {}, {}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), make_error_code(Error::store_full));
  // Replacing a stored key is always allowed.
  EXPECT_TRUE(store.put(Record{key(1), {9}, {}, {}}));
  EXPECT_EQ(store.get(key(1), {})->value, Bytes{9});
}

TEST(RecordStore, expired_entries_are_hidden_then_dropped) {
  RecordStore store;
  const Clock::time_point t0{};
  store.put(Record{key(1), {1}, {}, t0 + hours(48)});
  store.add_provider(ProviderRecord{key(1), PeerId::random(), {}, t0 + hours(48)});
  EXPECT_TRUE(store.get(key(1), t0 + hours(47)));
  EXPECT_EQ(store.providers(key(1), t0 + hours(47)).size(), 1u);
  // An entry is gone at the very instant of its expiry, not just after it.
  EXPECT_FALSE(store.get(key(1), t0 + hours(48)));
  EXPECT_TRUE(store.providers(key(1), t0 + hours(48)).empty());
  // Reads merely hide expired entries. This call is what removes them and frees their place in the
  // counts.
  store.remove_expired(t0 + hours(48));
  EXPECT_EQ(store.record_count(), 0u);
  EXPECT_EQ(store.provider_key_count(), 0u);
}

TEST(RecordStore, providers_are_bounded_per_key_and_in_keys) {
  RecordStore store(StoreConfig{1024, 100, 2, 2});
  const PeerId a = PeerId::random(), b = PeerId::random(), c = PeerId::random();
  store.add_provider(ProviderRecord{key(1), a, {}, {}});
  store.add_provider(ProviderRecord{key(1), b, {}, {}});
  // A full provider list keeps its earlier entries and quietly ignores the newcomer. Running out
  // of keys, tested below with key(3), is an error instead.
  EXPECT_TRUE(store.add_provider(ProviderRecord{key(1), c, {}, {}}));  // ignored, not an error
  auto list = store.providers(key(1), {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].provider, a);
  EXPECT_EQ(list[1].provider, b);
  // A known provider is refreshed in place.
  const auto addr = Multiaddr::from_string("/ip4/1.1.1.1/tcp/1").value();
  // Works although the list is full, and a keeps its place at index 0.
  store.add_provider(ProviderRecord{key(1), a, {addr}, {}});
  EXPECT_EQ(store.providers(key(1), {})[0].addresses.size(), 1u);

  EXPECT_TRUE(store.add_provider(ProviderRecord{key(2), a, {}, {}}));
  auto full = store.add_provider(ProviderRecord{key(3), a, {}, {}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), make_error_code(Error::provided_keys_full));
}

}  // namespace
}  // namespace netstack::kad
