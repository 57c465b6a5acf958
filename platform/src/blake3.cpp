#include "platform/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

using Words8 = std::array<std::uint32_t, 8>;

constexpr std::size_t kChunkLength = 1024;
constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;

// The message word schedule of each of the seven rounds: round r reads word kSchedule[r][i]
// where the first round reads word i (the permutation applied r times).
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][kPermutation[i]];
  }
  return schedule;
}();

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return x >> n | x << (32 - n); }

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function; gives the first eight words of its output, which are the
// chaining value and, with kRoot set, the 32 bytes of the hash.
Words8 compress(const Words8& value, const std::uint8_t* block, std::uint64_t counter,
                std::uint32_t block_length, std::uint32_t flags) {
  std::uint32_t m[16];
  for (std::size_t i = 0; i < 16; ++i) {
    m[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
           std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
  }
  std::uint32_t s[16] = {value[0], value[1], value[2], value[3],
                         value[4], value[5], value[6], value[7],
                         kIv[0],   kIv[1],   kIv[2],   kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_length, flags};
  for (const auto& w : kSchedule) {
    g(s, 0, 4, 8, 12, m[w[0]], m[w[1]]);
    g(s, 1, 5, 9, 13, m[w[2]], m[w[3]]);
    g(s, 2, 6, 10, 14, m[w[4]], m[w[5]]);
    g(s, 3, 7, 11, 15, m[w[6]], m[w[7]]);
    g(s, 0, 5, 10, 15, m[w[8]], m[w[9]]);
    g(s, 1, 6, 11, 12, m[w[10]], m[w[11]]);
    g(s, 2, 7, 8, 13, m[w[12]], m[w[13]]);
    g(s, 3, 4, 9, 14, m[w[14]], m[w[15]]);
  }
  Words8 out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
  return out;
}

// A parent node's block: the chaining values of its two children.
std::array<std::uint8_t, 64> parent_block(const Words8& left, const Words8& right) {
  std::array<std::uint8_t, 64> block;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      block[4 * i + k] = static_cast<std::uint8_t>(left[i] >> (8 * k));
      block[32 + 4 * i + k] = static_cast<std::uint8_t>(right[i] >> (8 * k));
    }
  }
  return block;
}

Words8 parent_value(const Words8& left, const Words8& right, std::uint32_t extra_flags) {
  return compress(kIv, parent_block(left, right).data(), 0, 64, kParent | extra_flags);
}

Blake3Hash to_bytes(const Words8& words) {
  Blake3Hash out;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
  }
  return out;
}

}  // namespace

Blake3Hasher::Blake3Hasher() noexcept : chunk_value_(kIv) {}

void Blake3Hasher::push_chunk_value(const std::array<std::uint32_t, 8>& value) noexcept {
  // chunk_counter_ chunks are complete: merge a subtree for every trailing zero bit of the
  // count, so the stack keeps one value per set bit.
  Words8 merged = value;
  for (std::uint64_t total = chunk_counter_; (total & 1) == 0; total >>= 1) {
    merged = parent_value(stack_[--stack_length_], merged, 0);
  }
  stack_[stack_length_++] = merged;
}

Blake3Hasher& Blake3Hasher::update(ByteView data) noexcept {
  const std::uint8_t* in = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    if (block_length_ == kBlockLength) {
      // A full block is compressed only once more input shows it is not the chunk's last.
      const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
      if (blocks_compressed_ + 1 == kChunkLength / kBlockLength) {
        // The chunk's last block: the chunk is complete and not the last of the input.
        const Words8 value = compress(chunk_value_, block_.data(), chunk_counter_, kBlockLength,
                                      flags | kChunkEnd);
        ++chunk_counter_;
        push_chunk_value(value);
        chunk_value_ = kIv;
        blocks_compressed_ = 0;
      } else {
        chunk_value_ = compress(chunk_value_, block_.data(), chunk_counter_, kBlockLength, flags);
        ++blocks_compressed_;
      }
      block_length_ = 0;
    }
    const std::size_t take = std::min(left, kBlockLength - block_length_);
    std::memcpy(block_.data() + block_length_, in, take);
    block_length_ = static_cast<std::uint8_t>(block_length_ + take);
    in += take;
    left -= take;
  }
  return *this;
}

Blake3Hash Blake3Hasher::finalize() const noexcept {
  // The chunk in progress (possibly empty) is the input's last; with nothing on the stack it is
  // the root itself.
  std::array<std::uint8_t, kBlockLength> block{};
  std::memcpy(block.data(), block_.data(), block_length_);
  const std::uint32_t flags = (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd;
  if (stack_length_ == 0) {
    return to_bytes(compress(chunk_value_, block.data(), chunk_counter_, block_length_,
                             flags | kRoot));
  }
  Words8 value = compress(chunk_value_, block.data(), chunk_counter_, block_length_, flags);
  for (std::size_t i = stack_length_; i-- > 0;) {
    value = parent_value(stack_[i], value, i == 0 ? kRoot : 0);
  }
  return to_bytes(value);
}

Blake3Hash blake3(ByteView data) { return Blake3Hasher().update(data).finalize(); }

}  // namespace platform
