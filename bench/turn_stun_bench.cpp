// The relay's per-request costs: reading a STUN request, building a binding response, and the
// rate-limit check, each beside the plain work it cannot beat (copying the same bytes, a bare
// sharded-map update).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "../networking/tests/turn_relay/stun_test_support.hpp"
#include "networking/turn_relay/rate_limit.hpp"
#include "networking/turn_relay/stun.hpp"

namespace {

using namespace networking::turn_relay;

const std::string kRequest = test::from_hex(test::kRfc5769Request);
const boost::asio::ip::udp::endpoint kMapped(boost::asio::ip::make_address("192.0.2.1"), 32853);

void BM_ParseRfc5769Request(benchmark::State& state) {
  const std::string_view attributes = std::string_view(kRequest).substr(kStunHeaderSize);
  for (auto _ : state) {
    auto parsed = parse_stun_attributes(attributes);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseRfc5769Request);

// Anchor: one copy of the same 108 bytes into a new buffer.
void BM_CopyRfc5769Request(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy = kRequest;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyRfc5769Request);

void BM_BuildBindingResponse(benchmark::State& state) {
  const StunTransactionId id = test::transaction_id_of(kRequest);
  for (auto _ : state) {
    std::string response = build_stun_header(kStunBindingSuccessResponse, id);
    test::append_stun_attribute(response, kStunXorMappedAddress, encode_xor_mapped_address(kMapped, id));
    finalize_stun_response(response);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_BuildBindingResponse);

// Anchor: a copy of the finished 32-byte response.
void BM_CopyBindingResponse(benchmark::State& state) {
  const std::string response = test::binding_response(test::transaction_id_of(kRequest), kMapped);
  for (auto _ : state) {
    std::string copy = response;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyBindingResponse);

RateLimitMap limits;
platform::ShardedMap<std::string, RateLimitEntry> bare;

std::string thread_key(const benchmark::State& state) {
  return "198.51.100." + std::to_string(state.thread_index());
}

// Every call allowed: a limit and a window no run reaches.
void BM_CheckRateLimit(benchmark::State& state) {
  const std::string key = thread_key(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_rate_limit(limits, key, UINT64_MAX, std::chrono::hours(1)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckRateLimit)->Threads(8)->UseRealTime();

// The same with the instant passed in, as a caller that reads the clock once per datagram does.
void BM_CheckRateLimitGivenNow(benchmark::State& state) {
  const std::string key = thread_key(state);
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_rate_limit(limits, key, UINT64_MAX, std::chrono::hours(1), now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckRateLimitGivenNow)->Threads(8)->UseRealTime();

// Anchor: the bare exclusive update of an existing entry.
void BM_ShardedMapWith(benchmark::State& state) {
  const std::string key = thread_key(state);
  bare.insert_or_assign(key, RateLimitEntry{});
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare.with(key, [](RateLimitEntry& entry) { ++entry.count; }));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShardedMapWith)->Threads(8)->UseRealTime();

// What BM_CheckRateLimit spends beyond BM_CheckRateLimitGivenNow: one read of the steady clock.
void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SteadyClockNow)->Threads(8)->UseRealTime();

}  // namespace
