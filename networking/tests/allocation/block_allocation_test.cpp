// A forged list count in a block or a sync message costs no memory: this binary records the
// largest single allocation while a decoder runs.
#include <gtest/gtest.h>

#include <cstring>

#include "../block_fixture.hpp"
#include "networking/messages/block.hpp"
#include "networking/sync_protocol/codec.hpp"
#include "largest_allocation.hpp"

namespace networking {
namespace {

// The fixture with the u64 count on `line` replaced by `count` and the input cut a few bytes
// after it.
std::vector<std::uint8_t> forged(std::string_view line, std::uint64_t count) {
  const auto& fixture = test_support::full_block_fixture();
  const auto& at = fixture.line(line);
  std::vector<std::uint8_t> bytes(fixture.bytes.begin(),
                                  fixture.bytes.begin() + at.offset + at.size + 12);
  std::memcpy(bytes.data() + at.offset, &count, sizeof count);
  return bytes;
}

TEST(BlockAllocation, AForgedCountFailsAtTheEndOfInputWithoutAReservationForIt) {
  for (const std::string_view line :
       {"session_records: 2 items", "credit_updates: 2 items", "file_operations[0].chunks: 1 item",
        "file_operations[0].chunks[0].texts: 2 items", "lease_checkpoints: 2 items",
        "release_updates: 1 item"}) {
    for (const std::uint64_t count : {std::uint64_t{1} << 40, std::uint64_t{1'000'000}}) {
      const auto bytes = forged(line, count);
      platform::test_support::reset_largest_allocation();
      const auto decoded = Block::decode(bytes);
      const std::size_t largest = platform::test_support::largest_allocation();
      ASSERT_FALSE(decoded) << line;
      EXPECT_EQ(decoded.error().kind, platform::DecodeErrorKind::unexpected_end) << line;
      EXPECT_LE(largest, platform::kMaxListReserveBytes) << line << " " << count;
    }
  }
}

TEST(BlockAllocation, AForgedBlockCountInARangeAnswerReservesAtMostOneMebibyte) {
  std::vector<std::uint8_t> bytes = test_support::hex_bytes(
      "03000000 0100000000000000 0200000000000000 0000000000000100 0100000000000000 2000");
  platform::test_support::reset_largest_allocation();
  const auto decoded = sync_protocol::codec::decode(bytes);
  const std::size_t largest = platform::test_support::largest_allocation();
  ASSERT_FALSE(decoded);
  EXPECT_LE(largest, platform::kMaxListReserveBytes);
}

}  // namespace
}  // namespace networking
