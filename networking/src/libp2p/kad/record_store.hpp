// The records and provider records a node keeps for the DHT, in memory, within fixed limits.
// Time is passed in; an expired record is never handed out and goes at the next sweep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include "networking/libp2p/kad/routing_table.hpp"
#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p::kad {

using RecordKey = std::vector<std::uint8_t>;

struct RecordKeyHash {
  std::size_t operator()(const RecordKey& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};

struct Record {
  RecordKey key;
  std::vector<std::uint8_t> value;
  std::optional<PeerId> publisher;  // set on the records we published ourselves
  TimePoint expires{};
};

struct ProviderRecord {
  RecordKey key;
  PeerId provider;
  std::vector<Multiaddr> addresses;
  TimePoint expires{};
};

struct StoreLimits {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65536;
  std::size_t max_providers_per_key = 20;
  std::size_t max_provided_keys = 1024;
};

enum class StoreError {
  max_records,        // the store holds as many records (or provider keys) as it may
  value_too_large,    // the value is longer than the limit
  max_provided_keys,  // we provide as many keys as we may
};

std::string_view to_string(StoreError error) noexcept;

class MemoryStore {
 public:
  MemoryStore(const PeerId& local, StoreLimits limits = {});

  const StoreLimits& limits() const noexcept { return limits_; }

  // Stores `record` under its key, replacing what was there.
  std::optional<StoreError> put(Record record, TimePoint now);
  // The record under `key` unless it expired.
  const Record* get(const RecordKey& key, TimePoint now) const;
  void remove(const RecordKey& key);
  // The unexpired records.
  std::vector<Record> records(TimePoint now) const;
  std::size_t size() const noexcept { return records_.size(); }

  // Keeps at most max_providers_per_key providers per key, those closest to the key.
  std::optional<StoreError> add_provider(ProviderRecord record, TimePoint now);
  std::vector<ProviderRecord> providers(const RecordKey& key, TimePoint now) const;
  std::size_t provider_keys() const noexcept { return providers_.size(); }
  // The keys we provide ourselves.
  std::size_t provided() const noexcept { return provided_.size(); }

  // Drops what has expired.
  void remove_expired(TimePoint now);

 private:
  PeerId local_;
  StoreLimits limits_;
  std::unordered_map<RecordKey, Record, RecordKeyHash> records_;
  // Closest to the key first.
  std::unordered_map<RecordKey, std::vector<ProviderRecord>, RecordKeyHash> providers_;
  std::unordered_set<RecordKey, RecordKeyHash> provided_;
};

}  // namespace networking::libp2p::kad
