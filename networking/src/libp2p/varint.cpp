/*
 * Encodes and decodes unsigned LEB128 varints, seven bits per byte with the low group first and
 * the high bit set on every byte but the last. ByteReader builds length-prefixed reads on
 * read_varint and moves its position only when a read succeeds.
 */
#include "networking/libp2p/varint.hpp"

namespace networking::libp2p {

VarintRead read_varint(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Reaching byte kMaxVarintBytes without a final byte fails.
    if (i == kMaxVarintBytes) return {VarintStatus::invalid};
    const std::uint8_t byte = bytes[i];
    value |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80u) == 0) {
      // A last group of zero after the first byte means a shorter form existed.
      if (byte == 0 && i > 0) return {VarintStatus::invalid};
      return {VarintStatus::ok, value, i + 1};
    }
  }
  // Nine or more bytes with no final byte can never become valid, so only a shorter run is
  // reported as incomplete.
  if (bytes.size() >= kMaxVarintBytes) return {VarintStatus::invalid};
  return {VarintStatus::incomplete};
}

// Example: 300 becomes 0xAC 0x02, the low seven bits 0x2C with the continuation bit set, then the
// remaining 2.
std::size_t write_varint(std::uint64_t value, std::uint8_t* out) noexcept {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// The byte count write_varint would produce, for example 1 for 127 and 2 for 128.
std::size_t varint_length(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t buffer[10];
  const std::size_t n = write_varint(value, buffer);
  out.insert(out.end(), buffer, buffer + n);
}

void append_varint(std::string& out, std::uint64_t value) {
  std::uint8_t buffer[10];
  const std::size_t n = write_varint(value, buffer);
  out.append(reinterpret_cast<const char*>(buffer), n);
}

std::optional<std::uint64_t> ByteReader::varint() noexcept {
  const VarintRead read = read_varint(bytes_.subspan(position_));
  // position_ moves only on ok, so a caller can retry after more bytes arrive.
  if (read.status != VarintStatus::ok) return std::nullopt;
  position_ += read.length;
  return read.value;
}

std::optional<std::span<const std::uint8_t>> ByteReader::bytes(std::size_t count) noexcept {
  if (count > remaining()) return std::nullopt;
  const auto out = bytes_.subspan(position_, count);
  position_ += count;
  return out;
}

std::optional<std::span<const std::uint8_t>> ByteReader::length_prefixed(
    std::size_t cap) noexcept {
  const std::size_t start = position_;
  const auto length = varint();
  // On any failure the position returns to before the length, so the length varint is not consumed
  // either; these checks also leave the bytes() call below no way to fail.
  if (!length || *length > cap || *length > remaining()) {
    position_ = start;
    return std::nullopt;
  }
  return bytes(static_cast<std::size_t>(*length));
}

}  // namespace networking::libp2p
