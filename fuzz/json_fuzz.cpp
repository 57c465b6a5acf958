// The JSON reader and the canonical writer.
//
// Any text: the reader accepts it exactly when nlohmann does and it nests no deeper than
// kMaxJsonDepth; with duplicate keys refused it accepts a subset, giving the same value. An
// accepted value written, read again and written again gives the same value and the same text,
// which is valid UTF-8. Also fed: strings of raw bytes and doubles of raw bits, as values built
// in code hold them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace {

using platform::Json;

// The deepest nesting of arrays and objects in a text nlohmann accepted (outside strings).
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Written, read again and written again: the same value and the same text.
void check_round_trip(const Json& value) {
  const std::string text = platform::write_json(value);
  FUZZ_CHECK(platform::is_valid_utf8(text), text);
  const auto again = platform::parse_json(text, {.reject_duplicate_keys = true});
  FUZZ_CHECK(again.has_value(), "the canonical text does not read back: " + text);
  FUZZ_CHECK(*again == value, text);
  FUZZ_CHECK(platform::write_json(*again) == text, text);
}

void fuzz_text(std::string_view text) {
  const auto lenient = platform::parse_json(text);
  const auto strict = platform::parse_json(text, {.reject_duplicate_keys = true});
  // nlohmann's lexer ends the input at a NUL byte, which no JSON text holds unescaped.
  const Json reference = Json::parse(text.begin(), text.end(), nullptr, false);
  const bool nlohmann_accepts =
      !reference.is_discarded() && text.find('\0') == std::string_view::npos;

  if (nlohmann_accepts) {
    const bool shallow = nesting_depth(text) <= platform::kMaxJsonDepth;
    FUZZ_CHECK(lenient.has_value() == shallow, "nesting decides alone what nlohmann accepts");
  } else {
    FUZZ_CHECK(!lenient.has_value(), "accepted a text nlohmann refuses");
  }
  if (strict) {
    FUZZ_CHECK(lenient.has_value() && *lenient == *strict, "duplicate-free text reads alike");
  }
  if (!lenient) return;
  FUZZ_CHECK(*lenient == reference, "differs from nlohmann's value");
  check_round_trip(*lenient);
}

void fuzz_string(std::string_view bytes) {
  const Json value = std::string(bytes);
  const std::string text = platform::write_json(value);
  FUZZ_CHECK(platform::is_valid_utf8(text), text);
  const auto again = platform::parse_json(text);
  FUZZ_CHECK(again && again->is_string(), text);
  if (platform::is_valid_utf8(bytes)) {
    FUZZ_CHECK(again->get_ref<const std::string&>() == bytes, text);
  }
  check_round_trip(*again);
}

void fuzz_double(std::string_view bytes) {
  if (bytes.size() < sizeof(double)) return;
  double number;
  std::memcpy(&number, bytes.data(), sizeof number);
  std::string text;
  platform::write_json_double(text, number);
  const auto again = platform::parse_json(text);
  FUZZ_CHECK(again.has_value(), text);
  if (!std::isfinite(number)) {
    FUZZ_CHECK(again->is_null(), text);
    return;
  }
  FUZZ_CHECK(again->is_number_float(), text);
  const double read = again->get<double>();
  FUZZ_CHECK(read == number && std::signbit(read) == std::signbit(number), text);
  check_round_trip(Json(number));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the form; most inputs are texts.
  switch (data[0]) {
    case 's': fuzz_string(rest); break;
    case 'd': fuzz_double(rest); break;
    default: fuzz_text(rest); break;
  }
  return 0;
}
