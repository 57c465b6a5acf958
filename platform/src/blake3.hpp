// BLAKE3 hashing: the unkeyed hash mode with the default 32-byte output, portable code only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/bytes.hpp"

namespace platform {

using Blake3Hash = std::array<std::uint8_t, 32>;

// BLAKE3 of `data`, any length (the whole chunk tree).
Blake3Hash blake3(ByteView data);

// BLAKE3 over pieces fed one after another; the hash equals blake3 of their concatenation
// however the input is split. A plain value: copy it to hash several continuations of a
// common prefix. One object per thread.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;

  Blake3Hasher& update(ByteView data) noexcept;
  // The hash of everything fed so far; the hasher is left as it was and may take more input.
  Blake3Hash finalize() const noexcept;

 private:
  static constexpr std::size_t kBlockLength = 64;
  // One chaining value per level of the chunk tree; 2^54 chunks of 1 KiB exceed any input.
  static constexpr std::size_t kMaxDepth = 54;

  void push_chunk_value(const std::array<std::uint32_t, 8>& value) noexcept;

  // The chunk being filled: its chaining value, counter, buffered block and blocks done.
  std::array<std::uint32_t, 8> chunk_value_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLength> block_{};
  std::uint8_t block_length_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, one per set bit of the number of chunks done.
  std::array<std::array<std::uint32_t, 8>, kMaxDepth> stack_;
  std::uint8_t stack_length_ = 0;
};

}  // namespace platform
