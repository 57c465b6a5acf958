/*
 * Converts bytes to and from base58 (Bitcoin alphabet) and unpadded lower-case base32. The base58
 * directions treat the data as one big number, kept in a digit array least significant first, and
 * multiply in one input symbol at a time; each leading zero byte maps to one leading '1'
 * character, and back. Base32 shifts bits through an accumulator, taking out five bits per
 * character or eight per byte. Characters are looked up through reverse tables built at compile
 * time.
 */
#include "networking/libp2p/multibase.hpp"

#include <array>

namespace networking::libp2p {

namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Every byte value starts at -1, so any character outside the alphabet (upper-case base32 letters,
// for example) looks up as invalid.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kBase58Reverse = reverse_table(kBase58Alphabet);
constexpr auto kBase32Reverse = reverse_table(kBase32Alphabet);

}  // namespace

// Example: {0x00, 0x01} has one zero byte, which becomes '1', and the rest is the number 1, whose
// single digit is alphabet[1] = '2', giving "12".
std::string base58btc_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;  // digits in use, least significant first
  // Each step multiplies the number held in digits by 256 and adds the byte, carrying base-58
  // digits upward; `used` only grows, and the size estimate keeps j inside the vector.
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    for (; j < used || carry != 0; ++j) {
      carry += 256u * digits[j];
      digits[j] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  // Digits are stored least significant first, so they are read backwards to print the most
  // significant first.
  for (std::size_t j = used; j-- > 0;) out.push_back(kBase58Alphabet[digits[j]]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view text,
                                                          std::size_t max_bytes) {
  // Every character carries at least log2(58) > 5.8 bits, so a text longer than this decodes
  // to more than max_bytes (leading '1's are one byte each).
  if (text.size() > max_bytes * 138 / 100 + 1) return std::nullopt;
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // 733/1000 is just above log(58)/log(256), so the buffer holds every byte that the non-'1'
  // characters can produce.
  std::vector<std::uint8_t> bytes((text.size() - zeros) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const int digit = kBase58Reverse[static_cast<unsigned char>(text[i])];
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    std::size_t j = 0;
    for (; j < used || carry != 0; ++j) {
      carry += 58u * bytes[j];
      bytes[j] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  if (zeros + used > max_bytes) return std::nullopt;
  std::vector<std::uint8_t> out(zeros, 0);
  out.reserve(zeros + used);
  // Example: "12" gives one zero byte for the '1', then digit 1 becomes the byte 1, so {0x00,
  // 0x01}.
  for (std::size_t j = used; j-- > 0;) out.push_back(bytes[j]);
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    // buffer is never cleared; only its low bits are read, and unsigned overflow simply drops the
    // high ones.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 31]);
    }
  }
  // Leftover bits are padded with zeros on the right. Example: one byte 0xff gives 31 ('7'), then
  // its last 3 bits shifted left by 2, which is 28 ('4'): "74".
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = kBase32Reverse[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Leftover bits (fewer than 5 would be a whole character too many) must be zero padding.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace networking::libp2p
