// Version-4 UUIDs drawn from the operating system's random source.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Fills `out` from the kernel's random source (getrandom). Blocks only until the kernel's pool
// is first seeded at boot. Throws std::system_error when the kernel refuses, which leaves no
// safe way to go on.
void fill_os_random(std::span<std::uint8_t> out);

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 (RFC 4122 variant) UUID.
  static Uuid random_v4();

  // Lower-case hyphenated form, 36 characters: "0f8fad5b-d9cb-469f-a165-70867728950e".
  std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& uuid) const noexcept;
};

}  // namespace platform
