// The lease enforcer's two hot paths, each beside the primitive it is built on, in the same run:
//   accept_lease against a bare Ed25519 verify of the same signing bytes;
//   check_authority on many threads over 10,000 resources against a bare ShardedMap::get of a
//   Lease from a map of the same shape, and against that get followed by the one clock read
//   that check_authority needs (on some virtual machines the clock costs as much as the get).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto_lease/enforcement.hpp"
#include "crypto_lease/lease.hpp"

namespace {

using namespace crypto_lease;

constexpr std::size_t kResources = 10'000;
constexpr std::uint64_t kHour = 3'600'000;

const platform::Ed25519SigningKey& issuer_key() {
  static const auto key =
      platform::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{0x42});
  return key;
}

ResourceId resource(std::size_t index) {
  ResourceId id{};
  for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(index >> (8 * i));
  id[31] = 0xA5;
  return id;
}

Lease signed_lease(std::size_t index) {
  return Lease::sign(Lease::create(ResourceType::ATU, resource(index), "holder-0001",
                                   "validator-a", kHour, 5'000, {std::nullopt, kHour, false}),
                     issuer_key());
}

void BM_VerifyAnchor(benchmark::State& state) {
  const Lease lease = signed_lease(0);
  const auto key = *platform::Ed25519VerifyingKey::from_bytes(issuer_key().verifying_key());
  const auto bytes = lease.signing_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(key.verify(bytes, lease.signature));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyAnchor);

void BM_AcceptLease(benchmark::State& state) {
  LeaseEnforcer enforcer;
  enforcer.add_validator_key("validator-a",
                             *platform::Ed25519VerifyingKey::from_bytes(issuer_key().verifying_key()));
  const Lease lease = signed_lease(0);
  for (auto _ : state) {
    if (!enforcer.accept_lease(lease)) state.SkipWithError("lease refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptLease);

// Both maps hold the same 10,000 leases; every thread walks all resources in its own order.
struct Stores {
  Stores() {
    enforcer.add_validator_key(
        "validator-a", *platform::Ed25519VerifyingKey::from_bytes(issuer_key().verifying_key()));
    for (std::size_t i = 0; i < kResources; ++i) {
      const Lease lease = signed_lease(i);
      plain.insert_or_assign(ResourceKey{lease.resource_type, lease.resource_id}, lease);
      if (!enforcer.accept_lease(lease)) std::abort();
      ids.push_back(lease.resource_id);
    }
  }
  LeaseEnforcer enforcer;
  LeaseEnforcer::LeaseMap plain;
  std::vector<ResourceId> ids;
};

Stores& stores() {
  static Stores instance;
  return instance;
}

std::size_t next_index(std::size_t i, int thread) {
  return (i * 7'919 + static_cast<std::size_t>(thread) * 1'237) % kResources;
}

void BM_MapGetAnchor(benchmark::State& state) {
  Stores& s = stores();
  std::size_t i = 0;
  for (auto _ : state) {
    auto lease = s.plain.get(ResourceKey{ResourceType::ATU, s.ids[next_index(i++, state.thread_index())]});
    benchmark::DoNotOptimize(lease);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGetAnchor)->Threads(8)->UseRealTime();

// The clock read alone, on 8 threads like the lookups.
void BM_ClockRead(benchmark::State& state) {
  const LeaseClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(clock.now_ms());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockRead)->Threads(8)->UseRealTime();

void BM_MapGetAndClockAnchor(benchmark::State& state) {
  Stores& s = stores();
  const LeaseClock clock;
  std::size_t i = 0;
  for (auto _ : state) {
    auto lease = s.plain.get(ResourceKey{ResourceType::ATU, s.ids[next_index(i++, state.thread_index())]});
    benchmark::DoNotOptimize(lease);
    benchmark::DoNotOptimize(clock.now_ms());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGetAndClockAnchor)->Threads(8)->UseRealTime();

void BM_CheckAuthority(benchmark::State& state) {
  Stores& s = stores();
  std::size_t i = 0;
  for (auto _ : state) {
    auto lease =
        s.enforcer.check_authority(ResourceType::ATU, s.ids[next_index(i++, state.thread_index())]);
    benchmark::DoNotOptimize(lease);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckAuthority)->Threads(8)->UseRealTime();

}  // namespace
