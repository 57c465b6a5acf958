// Forged counts and lengths cost no memory: this binary records the largest single allocation
// while a decoder runs.
#include <gtest/gtest.h>

#include "../test_record.hpp"
#include "largest_allocation.hpp"
#include "platform/binary_record.hpp"

namespace platform {
namespace {

using test_support::Everything;
using test_support::Pair;

// A u64 count or length, then a few bytes that could start an item.
std::vector<std::uint8_t> forged(std::uint64_t count) {
  std::vector<std::uint8_t> bytes;
  encode_record_into(bytes, count);
  for (const std::uint8_t byte : {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x61, 2, 0}) bytes.push_back(byte);
  return bytes;
}

template <typename T>
void expect_bounded_failure(const std::vector<std::uint8_t>& bytes, const char* what) {
  test_support::reset_largest_allocation();
  const auto result = decode_record<T>(bytes);
  const std::size_t largest = test_support::largest_allocation();
  ASSERT_FALSE(result) << what;
  EXPECT_EQ(result.error().kind, DecodeErrorKind::unexpected_end) << what;
  EXPECT_LE(largest, kMaxListReserveBytes) << what;
}

TEST(BinaryRecordAllocation, ForgedCountsReserveAtMostOneMebibyte) {
  for (const std::uint64_t count : {std::uint64_t{1'000'000}, std::uint64_t{1} << 40,
                                    ~std::uint64_t{0}}) {
    expect_bounded_failure<std::vector<Pair>>(forged(count), "list of records");
    expect_bounded_failure<std::vector<std::uint64_t>>(forged(count), "list of integers");
    expect_bounded_failure<std::vector<std::string>>(forged(count), "list of texts");
    expect_bounded_failure<std::vector<std::vector<std::uint8_t>>>(forged(count),
                                                                   "list of byte strings");
    expect_bounded_failure<std::vector<std::uint8_t>>(forged(count), "byte string");
    expect_bounded_failure<std::string>(forged(count), "text");
  }
}

TEST(BinaryRecordAllocation, AForgedCountInsideARecordReservesAtMostOneMebibyte) {
  Everything record;
  record.pairs = {Pair{1, "a"}};
  std::vector<std::uint8_t> bytes = encode_record(record);
  // The pairs count follows 43 bytes of numbers and the enum, 8 + 8 of empty text and bytes,
  // 4 fixed bytes and the absent option's marker.
  constexpr std::size_t kPairsCountOffset = 43 + 16 + 4 + 1;
  ASSERT_EQ(bytes[kPairsCountOffset], 1);
  for (const std::uint64_t count : {std::uint64_t{1'000'000}, std::uint64_t{1} << 40}) {
    std::memcpy(bytes.data() + kPairsCountOffset, &count, sizeof count);
    expect_bounded_failure<Everything>(bytes, "record");
  }
}

TEST(BinaryRecordAllocation, ALongListGrowsAsItsItemsArrive) {
  // More items than fit in the first reservation still decode.
  std::vector<std::uint64_t> numbers(kMaxListReserveBytes / sizeof(std::uint64_t) + 3, 7);
  const auto bytes = encode_record(numbers);
  const auto back = decode_record<std::vector<std::uint64_t>>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, numbers);
}

}  // namespace
}  // namespace platform
