/*
 * Keeps value records and provider records in hash maps keyed by the raw key bytes, with provided_
 * holding the keys that list the local peer as a provider. Expiry is checked on every read, so
 * get, records and providers filter by now, while only remove_expired frees entries; put and
 * add_provider call it just when a limit is reached.
 */
#include "networking/libp2p/kad/record_store.hpp"

#include <algorithm>

namespace networking::libp2p::kad {

std::string_view to_string(StoreError error) noexcept {
  switch (error) {
    case StoreError::max_records: return "the store is full";
    case StoreError::value_too_large: return "the value is too large";
    case StoreError::max_provided_keys: return "too many provided keys";
  }
  return "store error";
}

MemoryStore::MemoryStore(const PeerId& local, StoreLimits limits) : local_(local), limits_(limits) {}

std::optional<StoreError> MemoryStore::put(Record record, TimePoint now) {
  // The size check comes first, so an oversized value never replaces an existing record.
  if (record.value.size() > limits_.max_value_bytes) return StoreError::value_too_large;
  const auto it = records_.find(record.key);
  // Replacing an existing key takes no new room and is not checked against max_records.
  if (it != records_.end()) {
    it->second = std::move(record);
    return std::nullopt;
  }
  if (records_.size() >= limits_.max_records) {
    // A full store first sweeps expired entries, records and providers alike, and fails only when
    // that frees no room.
    remove_expired(now);
    if (records_.size() >= limits_.max_records) return StoreError::max_records;
  }
  RecordKey key = record.key;
  records_.emplace(std::move(key), std::move(record));
  return std::nullopt;
}

const Record* MemoryStore::get(const RecordKey& key, TimePoint now) const {
  const auto it = records_.find(key);
  // An expired record stays in the map but reads as absent; an expiry equal to now counts as
  // expired.
  if (it == records_.end() || it->second.expires <= now) return nullptr;
  return &it->second;
}

void MemoryStore::remove(const RecordKey& key) { records_.erase(key); }

std::vector<Record> MemoryStore::records(TimePoint now) const {
  std::vector<Record> out;
  for (const auto& [key, record] : records_) {
    if (record.expires > now) out.push_back(record);
  }
  return out;
}

std::optional<StoreError> MemoryStore::add_provider(ProviderRecord record, TimePoint now) {
  const bool local = record.provider == local_;
  auto it = providers_.find(record.key);
  if (it == providers_.end()) {
    // A new provider key counts against max_records too, with the same sweep when full.
    if (providers_.size() >= limits_.max_records) {
      remove_expired(now);
      if (providers_.size() >= limits_.max_records) return StoreError::max_records;
    }
    if (local && provided_.size() >= limits_.max_provided_keys) return StoreError::max_provided_keys;
    it = providers_.emplace(record.key, std::vector<ProviderRecord>{}).first;
  }
  auto& list = it->second;
  const auto same = std::find_if(list.begin(), list.end(),
                                 [&](const ProviderRecord& p) { return p.provider == record.provider; });
  // A provider announcing again replaces its record in place, keeping its position and skipping
  // the limits below.
  if (same != list.end()) {
    *same = std::move(record);
    return std::nullopt;
  }
  // A local provider is refused only for a key not yet provided; a key already in provided_ needs
  // no new slot.
  if (local && provided_.size() >= limits_.max_provided_keys && !provided_.contains(record.key)) {
    return StoreError::max_provided_keys;
  }
  const Key target = key_of_bytes(record.key);
  const Distance d = distance(key_of(record.provider), target);
  // Finds the first provider farther from the key than the new one, keeping the list nearest
  // first.
  const auto position = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& p) {
    return d < distance(key_of(p.provider), target);
  });
  // A full list whose entries are all nearer than the new provider takes nothing, yet reports no
  // error.
  if (position == list.end() && list.size() >= limits_.max_providers_per_key) return std::nullopt;
  if (local) provided_.insert(record.key);
  list.insert(position, std::move(record));
  if (list.size() > limits_.max_providers_per_key) {
    // When the farthest entry pushed out is the local peer, its key leaves provided_.
    if (list.back().provider == local_) provided_.erase(list.back().key);
    list.pop_back();
  }
  return std::nullopt;
}

std::vector<ProviderRecord> MemoryStore::providers(const RecordKey& key, TimePoint now) const {
  std::vector<ProviderRecord> out;
  if (const auto it = providers_.find(key); it != providers_.end()) {
    for (const auto& p : it->second) {
      if (p.expires > now) out.push_back(p);
    }
  }
  return out;
}

void MemoryStore::remove_expired(TimePoint now) {
  std::erase_if(records_, [&](const auto& item) { return item.second.expires <= now; });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const ProviderRecord& p) {
      const bool gone = p.expires <= now;
      if (gone && p.provider == local_) provided_.erase(p.key);
      return gone;
    });
    // Keys whose provider lists became empty are erased, so provider_keys counts only keys that
    // still have providers.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace networking::libp2p::kad
