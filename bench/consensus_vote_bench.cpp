// The cost of a vote: CommitVote::verify_signature beside the bare Ed25519 verification of the
// same signing message with a key prepared beforehand (the anchor, same run), the same check
// with the key parsed and point-checked every time (what the key cache saves), and a quorum
// certificate of 4 and 16 signers.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "networking/consensus/quorum_cert.hpp"
#include "networking/consensus/vote.hpp"
#include "platform/digest.hpp"

namespace {

using networking::consensus::CommitVote;
using networking::consensus::QuorumCert;

platform::Ed25519SigningKey key_of(int i) {
  return platform::Ed25519SigningKey::from_seed(
      platform::sha256(platform::byte_view("bench key " + std::to_string(i))));
}

// A vote as the engine sees them: 32-byte chain id and block hash, a typical validator id.
CommitVote vote_of(int i) {
  const auto hash = platform::sha256(platform::byte_view("block"));
  return CommitVote::new_signed(std::vector<std::uint8_t>(32, 0x11), 1000, 3,
                                {hash.begin(), hash.end()}, "validator-" + std::to_string(i),
                                key_of(i));
}

void BM_Ed25519VerifyPreparedKey(benchmark::State& state) {
  const CommitVote vote = vote_of(0);
  const auto key = *platform::Ed25519VerifyingKey::from_bytes(vote.public_key);
  const auto message = CommitVote::create_signing_message(vote.chain_id, vote.height, vote.view,
                                                          vote.block_hash, vote.validator_id);
  for (auto _ : state) benchmark::DoNotOptimize(key.verify(message, vote.signature));
}
BENCHMARK(BM_Ed25519VerifyPreparedKey);

void BM_CommitVoteVerify(benchmark::State& state) {
  const CommitVote vote = vote_of(0);
  for (auto _ : state) benchmark::DoNotOptimize(vote.verify_signature());
}
BENCHMARK(BM_CommitVoteVerify);

void BM_CommitVoteVerifyParsingTheKey(benchmark::State& state) {
  const CommitVote vote = vote_of(0);
  for (auto _ : state) {
    const auto key = platform::Ed25519VerifyingKey::from_bytes(vote.public_key);
    const auto message = CommitVote::create_signing_message(vote.chain_id, vote.height, vote.view,
                                                            vote.block_hash, vote.validator_id);
    benchmark::DoNotOptimize(key->verify(message, vote.signature));
  }
}
BENCHMARK(BM_CommitVoteVerifyParsingTheKey);

void BM_QuorumCertVerify(benchmark::State& state) {
  const int signers = static_cast<int>(state.range(0));
  std::vector<std::pair<std::string, CommitVote>> pairs;
  for (int i = 0; i < signers; ++i)
    pairs.emplace_back("validator-" + std::to_string(i), vote_of(i));
  const QuorumCert cert = *QuorumCert::from_votes(pairs, std::vector<std::uint8_t>(32, 0x11));
  for (auto _ : state) benchmark::DoNotOptimize(cert.verify_signatures(pairs.size()).has_value());
}
BENCHMARK(BM_QuorumCertVerify)->Arg(4)->Arg(16);

}  // namespace
