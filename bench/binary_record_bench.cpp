// The record codec and the crypto base: TransportMessage encode and decode beside a memcpy of
// the payload, Ed25519 signing and verification, the public-key check, BLAKE3 of a lease id's
// input. bench/binary_record_bench.sh runs it with `openssl speed ed25519` and prints ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "networking/transport_hierarchy.hpp"
#include "platform/blake3.hpp"
#include "platform/ed25519.hpp"

namespace {

// Builds a message whose payload is `payload` bytes of 0x5A with a fixed record time; the time
// from `from` is dereferenced unchecked, so that call must yield a value for it.
networking::TransportMessage message_of(std::size_t payload) {
  return {42, std::vector<std::uint8_t>(payload, 0x5A),
          *platform::RecordTime::from({1'704'164'645, 123'456'789})};
}

// Each benchmark that applies this runs once per size (64 B, 1 KiB, 64 KiB, 1 MiB) and is named
// with it, such as BM_MemcpyPayload/1024.
void payload_sizes(benchmark::internal::Benchmark* b) {
  for (const int size : {64, 1024, 64 * 1024, 1024 * 1024}) b->Arg(size);
}

// The anchor: the payload copied into a buffer that already exists.
void BM_MemcpyPayload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Both buffers exist before the loop, so only the copy itself is timed.
  const std::vector<std::uint8_t> source(size, 0x5A);
  std::vector<std::uint8_t> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    // DoNotOptimize and ClobberMemory keep the compiler from dropping a copy whose result is never
    // read.
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  // Bytes are iterations times payload size, the same measure encode and decode report, so rates
  // at one argument compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MemcpyPayload)->Apply(payload_sizes);

void BM_TransportMessageEncode(benchmark::State& state) {
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Each iteration produces a new encoded result, so building it is part of the measured cost,
    // unlike the memcpy into an existing buffer.
    auto bytes = message.encode();
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  // Only the payload size counts, not the encoded length, so header bytes show up as cost rather
  // than throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.payload.size()));
}
BENCHMARK(BM_TransportMessageEncode)->Apply(payload_sizes);

void BM_TransportMessageDecode(benchmark::State& state) {
  // Encoded once outside the loop; only decode is timed.
  const auto bytes = message_of(static_cast<std::size_t>(state.range(0))).encode();
  for (auto _ : state) {
    auto message = networking::TransportMessage::decode(bytes);
    // The decode result is dereferenced directly, which relies on bytes from encode always
    // decoding.
    benchmark::DoNotOptimize(message->payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_TransportMessageDecode)->Apply(payload_sizes);

// `openssl speed ed25519` signs and verifies 20-byte messages.
const std::vector<std::uint8_t> kMessage(20, 0x33);

void BM_Ed25519Sign(benchmark::State& state) {
  // One key for the whole run; each iteration signs the same 20 bytes.
  const auto key = platform::Ed25519SigningKey::generate();
  for (auto _ : state) {
    auto signature = key.sign(kMessage);
    benchmark::DoNotOptimize(signature.data());
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto key = platform::Ed25519SigningKey::generate();
  const auto signature = key.sign(kMessage);
  // Signing and parsing the verifying key happen once, so the loop times verify alone; the parse
  // result is dereferenced unchecked.
  const auto verifying = *platform::Ed25519VerifyingKey::from_bytes(key.verifying_key());
  for (auto _ : state) {
    // A refused signature marks the run as errored instead of reporting a speed for a failing
    // check.
    if (!verifying.verify(kMessage, signature)) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_Ed25519VerifyingKeyFromBytes(benchmark::State& state) {
  const auto key = platform::Ed25519SigningKey::generate().verifying_key();
  for (auto _ : state) {
    // Times parsing the public key on its own, which the verify loop above leaves out.
    auto verifying = platform::Ed25519VerifyingKey::from_bytes(key);
    benchmark::DoNotOptimize(verifying);
  }
}
BENCHMARK(BM_Ed25519VerifyingKeyFromBytes);

void BM_Blake3_100B(benchmark::State& state) {
  // The input is built once; each iteration hashes the same 100 bytes.
  const std::vector<std::uint8_t> input(100, 0x11);
  for (auto _ : state) {
    auto hash = platform::blake3(input);
    benchmark::DoNotOptimize(hash.data());
  }
}
BENCHMARK(BM_Blake3_100B);

}  // namespace
