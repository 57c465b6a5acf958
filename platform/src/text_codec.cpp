/*
 * Base64 and hex encoding and strict decoding of byte strings. Decoding goes through two 256-entry
 * tables built at compile time from the alphabets, mapping each byte to its 6-bit or 4-bit value
 * or to kInvalid, so one lookup both converts and checks a character. The encoders size their
 * output exactly up front and write through a raw pointer.
 */
#include "platform/text_codec.hpp"

#include <array>

namespace platform {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
// No Base64 or hex digit has the value 255, so it marks bytes outside the alphabet.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> base64_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return values;
}

constexpr std::array<std::uint8_t, 256> hex_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::uint8_t i = 0; i < 10; ++i) values['0' + i] = i;
  for (std::uint8_t i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<std::uint8_t>(10 + i);
    values['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return values;
}

constexpr auto kBase64Values = base64_values();
constexpr auto kHexValues = hex_values();

}  // namespace

std::string base64_encode(ByteView data) {
  std::string text;
  // Every started group of three bytes gives four characters: 5 bytes make (5 + 2) / 3 * 4 = 8.
  text.resize((data.size() + 2) / 3 * 4);
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The 24 bits of three bytes split into four 6-bit indices, highest first.
    const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 |
                                data[i + 2];
    *out++ = kBase64Alphabet[group >> 18];
    *out++ = kBase64Alphabet[group >> 12 & 0x3F];
    *out++ = kBase64Alphabet[group >> 6 & 0x3F];
    *out++ = kBase64Alphabet[group & 0x3F];
  }
  // One or two leftover bytes are padded with zero bits; one byte gives two characters and "==",
  // two give three and "=".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    const std::uint32_t group =
        std::uint32_t{data[i]} << 16 | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
    *out++ = kBase64Alphabet[group >> 18];
    *out++ = kBase64Alphabet[group >> 12 & 0x3F];
    *out++ = rest == 2 ? kBase64Alphabet[group >> 6 & 0x3F] : '=';
    *out++ = '=';
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Only the last two characters are checked for padding; an "=" anywhere earlier reaches the
  // table and fails as kInvalid. Empty text decodes to an empty vector.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> data;
  // E.g. 8 characters ending in one "=" give 8 / 4 * 3 - 1 = 5 bytes.
  data.reserve(text.size() / 4 * 3 - padding);
  // The padded last group holds fewer than three bytes, so it is decoded apart below.
  const std::size_t full_groups = text.size() / 4 - (padding > 0 ? 1 : 0);
  for (std::size_t g = 0; g < full_groups; ++g) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t value = kBase64Values[static_cast<unsigned char>(text[4 * g + k])];
      if (value == kInvalid) return std::nullopt;
      group = group << 6 | value;
    }
    data.push_back(static_cast<std::uint8_t>(group >> 16));
    data.push_back(static_cast<std::uint8_t>(group >> 8));
    data.push_back(static_cast<std::uint8_t>(group));
  }
  if (padding > 0) {
    const std::string_view last = text.substr(text.size() - 4);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const std::uint8_t value = kBase64Values[static_cast<unsigned char>(last[k])];
      if (value == kInvalid) return std::nullopt;
      group = group << 6 | value;
    }
    // The bits below the last whole byte must be zero, so every byte string has one text.
    if (padding == 2) {
      // Two characters hold 12 bits: the top 8 are the byte and the low 4 must be zero; e.g.
      // "Zg==" gives 0x660, so 0x66.
      if ((group & 0x0F) != 0) return std::nullopt;
      data.push_back(static_cast<std::uint8_t>(group >> 4));
    } else {
      // Three characters hold 18 bits: two bytes and 2 spare bits that must be zero.
      if ((group & 0x03) != 0) return std::nullopt;
      data.push_back(static_cast<std::uint8_t>(group >> 10));
      data.push_back(static_cast<std::uint8_t>(group >> 2));
    }
  }
  return data;
}

std::string hex_encode(ByteView data) {
  std::string text;
  text.resize(data.size() * 2);
  char* out = text.data();
  for (const std::uint8_t byte : data) {
    *out++ = kHexDigits[byte >> 4];
    *out++ = kHexDigits[byte & 0x0F];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> data;
  data.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // text[i + 1] is in range because the length is even; both digits are looked up before either
    // is checked.
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(text[i])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(text[i + 1])];
    if (high == kInvalid || low == kInvalid) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return data;
}

}  // namespace platform
