/*
 * Tests of VerifyingKeyCache, whose get turns raw Ed25519 public key bytes into a verifying key
 * and gives nothing for bytes it refuses. Only accepted keys are kept. The tests check that the
 * cache stays within the capacity given to its constructor, that a key evicted from it is still
 * answered correctly, and that several threads can call get on one cache at once.
 */
#include "networking/consensus/key_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "consensus_test_support.hpp"
#include "platform/text_codec.hpp"

namespace networking::consensus {
namespace {

using consensus_test::key_for;

TEST(VerifyingKeyCache, GivesTheCheckedKeyAndKeepsOnlyValidOnes) {
  VerifyingKeyCache cache(64);
  const auto signing = key_for("v1");
  const auto signature = signing.sign(platform::byte_view("message"));
  // The first round inserts the key and the second reads it back; both must give a key that
  // accepts the signature and rejects it over a changed message.
  for (int round = 0; round < 2; ++round) {
    const auto key = cache.get(signing.verifying_key());
    ASSERT_TRUE(key) << round;
    EXPECT_EQ(key->to_bytes(), signing.verifying_key());
    EXPECT_TRUE(key->verify(platform::byte_view("message"), signature));
    EXPECT_FALSE(key->verify(platform::byte_view("massage"), signature));
  }
  platform::Ed25519PublicKey not_a_point;
  not_a_point.fill(0xFF);
  // The test expects get to refuse both of these keys and store neither, so the size stays at the
  // one accepted key.
  EXPECT_FALSE(cache.get(not_a_point));
  EXPECT_FALSE(cache.get(platform::Ed25519PublicKey{}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(VerifyingKeyCache, StaysWithinItsCapacityAndStillAnswersForEvictedKeys) {
  VerifyingKeyCache cache(32);
  std::vector<platform::Ed25519PublicKey> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(key_for("key " + std::to_string(i)).verifying_key());
  for (const auto& key : keys) ASSERT_TRUE(cache.get(key));
  // 300 keys through 32 slots: the size must stay within capacity but never fall below half of it,
  // so eviction cannot clear the cache in one sweep.
  EXPECT_LE(cache.size(), 32u);
  EXPECT_GE(cache.size(), 16u);
  // Every key is asked for again, many of them evicted by now; each must still come back with its
  // own bytes.
  for (const auto& key : keys) {
    const auto again = cache.get(key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_bytes(), key);
  }
  EXPECT_LE(cache.size(), 32u);
}

TEST(VerifyingKeyCache, ThreadsShareOneCache) {
  VerifyingKeyCache cache(64);
  std::vector<platform::Ed25519PublicKey> keys;
  for (int i = 0; i < 40; ++i)
    keys.push_back(key_for("shared " + std::to_string(i)).verifying_key());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          // Each thread starts at a different offset (t * 7), so the four threads reach the same
          // keys at different moments. With 40 keys and capacity 64, lookups and inserts on one
          // entry overlap.
          const auto& key = keys[(i + t * 7) % keys.size()];
          const auto got = cache.get(key);
          if (!got || got->to_bytes() != key) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace networking::consensus
