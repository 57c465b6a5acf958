// Unsigned varints as multiformats writes them (LEB128, at most 9 bytes, minimal form) and the
// length-prefixed reads built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace networking::libp2p {

// 9 bytes hold 63 bits; multiformats allows no more.
inline constexpr std::size_t kMaxVarintBytes = 9;
inline constexpr std::uint64_t kMaxVarintValue = (std::uint64_t{1} << 63) - 1;

enum class VarintStatus : std::uint8_t {
  ok,
  incomplete,  // the bytes end inside the varint: read more
  invalid,     // longer than 9 bytes or not minimal (a trailing 0x00 group)
};

struct VarintRead {
  VarintStatus status = VarintStatus::incomplete;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes taken, when ok
};

// Reads one varint at the front of `bytes`.
VarintRead read_varint(std::span<const std::uint8_t> bytes) noexcept;

// Writes `value` (at most kMaxVarintValue) at `out`, which has room for kMaxVarintBytes;
// returns the number of bytes written.
std::size_t write_varint(std::uint64_t value, std::uint8_t* out) noexcept;
std::size_t varint_length(std::uint64_t value) noexcept;

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
void append_varint(std::string& out, std::uint64_t value);

// A reader over a byte span that keeps its position; every failure leaves it where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  bool empty() const noexcept { return position_ == bytes_.size(); }
  std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  std::size_t position() const noexcept { return position_; }

  std::optional<std::uint64_t> varint() noexcept;
  // `count` bytes, or nothing when fewer remain.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) noexcept;
  // A varint length and that many bytes; a length above `cap` fails before anything is read.
  std::optional<std::span<const std::uint8_t>> length_prefixed(std::size_t cap) noexcept;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace networking::libp2p
