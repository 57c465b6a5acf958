// A forged checkpoint count costs no memory: this binary records the largest single allocation
// while a list is decoded.
#include <gtest/gtest.h>

#include "crypto_lease/checkpoint.hpp"
#include "largest_allocation.hpp"

namespace crypto_lease {
namespace {

TEST(CheckpointAllocation, AForgedCountFailsWithoutReservingForIt) {
  LeaseCheckpoint one;
  one.holder = "h";
  for (const std::uint64_t count : {std::uint64_t{1'000'000}, ~std::uint64_t{0}}) {
    std::vector<std::uint8_t> bytes = platform::encode_record(count);
    const auto item = encode_checkpoint(one);
    bytes.insert(bytes.end(), item.begin(), item.end());  // one checkpoint of the million

    platform::test_support::reset_largest_allocation();
    const auto result = decode_checkpoints(bytes);
    const std::size_t largest = platform::test_support::largest_allocation();
    ASSERT_FALSE(result) << count;
    EXPECT_EQ(result.error().kind, platform::DecodeErrorKind::unexpected_end);
    EXPECT_LE(largest, platform::kMaxListReserveBytes) << count;
    EXPECT_LE(largest / sizeof(LeaseCheckpoint), kMaxCheckpointReserve) << count;
  }
}

}  // namespace
}  // namespace crypto_lease
