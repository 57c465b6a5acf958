// Views of raw bytes, so one signature serves vectors, arrays and texts alike.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// Read-only bytes. std::vector<std::uint8_t>, std::array<std::uint8_t, N> and spans convert
// to it implicitly; texts go through byte_view.
using ByteView = std::span<const std::uint8_t>;

inline ByteView byte_view(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view text_view(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace platform
