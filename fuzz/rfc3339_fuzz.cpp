// The RFC 3339 reader and writer.
//
// Any text the reader accepts is an instant of years 0000 to 9999; written and read again it is
// the same instant, and written again the same text. Written with a fixed number of fraction
// digits it reads back as the instant truncated to them. Also fed: instants of raw bits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/rfc3339.hpp"

namespace {

using platform::UtcTime;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

void check_instant(UtcTime time) {
  const std::string text = platform::format_rfc3339(time);
  const auto again = platform::parse_rfc3339(text);
  FUZZ_CHECK(again.has_value(), text);
  FUZZ_CHECK(*again == time, text);
  FUZZ_CHECK(platform::format_rfc3339(*again) == text, text);

  std::uint32_t unit = 1'000'000'000;
  for (int digits = 0; digits <= 9; ++digits, unit /= 10) {
    const std::string fixed = platform::format_rfc3339_fixed(time, digits);
    const auto truncated = platform::parse_rfc3339(fixed);
    FUZZ_CHECK(truncated.has_value(), fixed);
    FUZZ_CHECK(truncated->seconds == time.seconds, fixed);
    FUZZ_CHECK(truncated->nanos == time.nanos / unit * unit, fixed);
  }
}

void fuzz_text(std::string_view text) {
  const auto time = platform::parse_rfc3339(text);
  if (!time) return;
  FUZZ_CHECK(time->seconds >= kFirstSecond && time->seconds <= kLastSecond, std::string(text));
  FUZZ_CHECK(time->nanos < 1'000'000'000, std::string(text));
  check_instant(*time);
}

void fuzz_bits(std::string_view bytes) {
  std::uint64_t seconds_bits = 0;
  std::uint32_t nanos_bits = 0;
  std::memcpy(&seconds_bits, bytes.data(), std::min(bytes.size(), sizeof seconds_bits));
  if (bytes.size() > sizeof seconds_bits) {
    bytes.remove_prefix(sizeof seconds_bits);
    std::memcpy(&nanos_bits, bytes.data(), std::min(bytes.size(), sizeof nanos_bits));
  }
  constexpr auto span = static_cast<std::uint64_t>(kLastSecond - kFirstSecond + 1);
  check_instant(UtcTime{kFirstSecond + static_cast<std::int64_t>(seconds_bits % span),
                        nanos_bits % 1'000'000'000});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'b') {
    fuzz_bits(rest);
  } else {
    fuzz_text(rest);
  }
  return 0;
}
