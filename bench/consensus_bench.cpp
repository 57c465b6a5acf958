// The chain end to end: blocks committed and votes processed per second by 4, 7 and 21 engines in
// one process on four workers (real clock, no delays), beside the limit measured in the same run,
// Ed25519 verifications per second on one core through OpenSSL's EVP.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "consensus_sim/sim.hpp"
#include "platform/digest.hpp"
#include "platform/ed25519.hpp"

namespace {

constexpr unsigned kWorkers = 4;

void BM_Ed25519VerifyOneCore(benchmark::State& state) {
  const auto key = platform::Ed25519SigningKey::from_seed(
      platform::sha256(platform::byte_view(std::string("bench key"))));
  const auto verifying = key.verifying_key();
  const auto prepared = platform::Ed25519VerifyingKey::from_bytes(verifying).value();
  const std::string message(120, 'm');
  const auto signature = key.sign(platform::byte_view(message));
  for (auto _ : state) {
    benchmark::DoNotOptimize(prepared.verify(platform::byte_view(message), signature));
  }
  state.counters["verifies_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519VerifyOneCore)->MinTime(2.0);

void BM_ChainCommits(benchmark::State& state) {
  const auto validators = static_cast<std::size_t>(state.range(0));
  const std::uint64_t blocks = validators == 21 ? 100 : 400;
  double seconds = 0, votes = 0, committed = 0;
  for (auto _ : state) {
    const auto result = networking::consensus_sim::run_threaded(validators, blocks, kWorkers,
                                                                std::chrono::seconds(120));
    if (!result.ok) {
      state.SkipWithError(result.failure.c_str());
      return;
    }
    seconds += std::chrono::duration<double>(result.elapsed).count();
    votes += static_cast<double>(result.votes_processed);
    committed += static_cast<double>(result.height);
  }
  state.counters["blocks_per_s"] = committed / seconds;
  state.counters["votes_per_s"] = votes / seconds;
  state.counters["votes_per_s_per_core"] = votes / seconds / kWorkers;
}
BENCHMARK(BM_ChainCommits)->Arg(4)->Arg(7)->Arg(21)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
