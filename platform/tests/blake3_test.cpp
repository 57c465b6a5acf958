/*
 * Checks the BLAKE3 hasher against a fixed empty-input digest and, where the b3sum command is
 * available, against b3sum's output for many input lengths. It also checks two other properties
 * against the one-shot blake3 function: feeding the input in any piece size must give the same
 * hash, and finalize may be called repeatedly or on a copy without disturbing further updates.
 */
#include "platform/blake3.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_codec.hpp"
#include "run_command.hpp"

namespace platform {
namespace {

// The input of the published BLAKE3 test vectors: byte i is i mod 251.
std::vector<std::uint8_t> vector_input(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

TEST(Blake3, EmptyInput) {
  EXPECT_EQ(hex_encode(blake3({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, MatchesB3sumAtTheVectorLengths) {
  if (!test_support::command_succeeds("b3sum --version")) {
    GTEST_SKIP() << "b3sum is not installed (Debian package b3sum), so there is nothing to check against";
  }
  // The lengths sit on and just past each multiple of 1024, the BLAKE3 chunk size, so the chunk
  // boundaries are tested from both sides.
  const std::size_t lengths[] = {0,    1,    1023, 1024, 1025, 2048, 2049, 3072,  3073,  4096,
                                 4097, 5120, 5121, 6144, 6145, 7168, 7169, 8192,  8193,  16384,
                                 31744, 102400};
  for (const std::size_t length : lengths) {
    const auto input = vector_input(length);
    const auto expected = test_support::run_command_with_input("b3sum --no-names", text_view(input));
    ASSERT_TRUE(expected) << length;
    // b3sum --no-names prints the hex digest followed by a newline, so the newline is appended
    // before comparing.
    EXPECT_EQ(hex_encode(blake3(input)) + "\n", *expected) << length;
  }
}

TEST(Blake3, AnySplitGivesTheOneShotHash) {
  const auto input = vector_input(5000);
  const Blake3Hash whole = blake3(input);
  // The piece sizes straddle the 64-byte block and the 1024-byte chunk; 1 feeds single bytes.
  for (const std::size_t piece : {1, 64, 65, 1023, 1024, 1025}) {
    Blake3Hasher hasher;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      // The last piece is clipped by min: with piece 1023 over 5000 bytes it is 5000 - 4*1023 =
      // 908 bytes.
      hasher.update(ByteView(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(hasher.finalize(), whole) << piece;
  }
}

TEST(Blake3, FinalizeLeavesTheHasherGoing) {
  const auto input = vector_input(3000);
  Blake3Hasher hasher;
  hasher.update(ByteView(input).first(2000));
  // The copy is taken before any finalize; the final check shows it kept its own state while the
  // original went on.
  const Blake3Hasher prefix = hasher;
  EXPECT_EQ(hasher.finalize(), blake3(ByteView(input).first(2000)));
  hasher.update(ByteView(input).subspan(2000));
  EXPECT_EQ(hasher.finalize(), blake3(input));
  EXPECT_EQ(prefix.finalize(), blake3(ByteView(input).first(2000)));
}

}  // namespace
}  // namespace platform
