// A record with every form of the binary record encoding, for the codec's tests and its fuzz
// target.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/record_time.hpp"

namespace platform::test_support {

enum class Colour : std::uint32_t { red, green, blue };
constexpr std::uint32_t record_variant_count(Colour) { return 3; }

struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};

struct Pair {
  std::uint16_t number = 0;
  std::string name;

  static constexpr std::string_view record_name = "struct Pair";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.number, self.name);
  }
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Everything {
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double real = 0;
  Colour colour = Colour::red;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 4> fixed{};
  std::optional<std::uint32_t> maybe;
  std::vector<Pair> pairs;
  std::variant<Nothing, Pair, std::uint64_t> choice;
  RecordTime time;
  std::optional<RecordTime> later;
  std::vector<std::string> texts;

  static constexpr std::string_view record_name = "struct Everything";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.flag, self.u8, self.u16, self.u32, self.u64, self.i8, self.i16, self.i32, self.i64,
         self.real, self.colour, self.text, self.bytes, self.fixed, self.maybe, self.pairs,
         self.choice, self.time, self.later, self.texts);
  }
  // Doubles compare by their bits, so NaNs and -0.0 are told apart.
  friend bool operator==(const Everything& a, const Everything& b) {
    const auto tie = [](const Everything& r) {
      return std::tie(r.flag, r.u8, r.u16, r.u32, r.u64, r.i8, r.i16, r.i32, r.i64, r.colour,
                      r.text, r.bytes, r.fixed, r.maybe, r.pairs, r.choice, r.time, r.later,
                      r.texts);
    };
    return std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real) &&
           tie(a) == tie(b);
  }
};

}  // namespace platform::test_support
