// JSON values: reading with a nesting limit, and the canonical writer.
//
// Values are nlohmann::json. Its objects are std::map, so members are kept in ascending byte
// order of their keys, and it keeps unsigned, signed and floating numbers apart.
//
// The canonical text is compact (no white space), object keys in ascending byte order,
// integers as integers over the full i64 and u64 ranges, and other numbers as the shortest
// decimal that reads back as the same double:
//   - plain when 1e-5 <= |x| < 1e16, with ".0" on whole numbers: 100.0, 0.1, 0.00001,
//     1000000000000000.0;
//   - otherwise one digit, the remaining digits after a point, "e" and the exponent with no
//     "+" and no leading zeros: 1e16, 1.5e-7, 1.2345678901234568e20, 5e-324;
//   - zero as 0.0 and -0.0; NaN and infinities, which JSON cannot hold, as null.
// Strings escape \" \\ \b \f \n \r \t and other control characters as \u00XX (lower-case
// hex); "/", DEL and non-ASCII characters are written as they stand. Bytes that are not
// well-formed UTF-8 (only possible in values built in code) are written as U+FFFD, so the
// text is always valid UTF-8.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Json = nlohmann::json;

// Arrays and objects nested deeper than this are not accepted as JSON: a hostile text could
// otherwise build a value whose recursive handling exhausts the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonParseOptions {
  // Off: a repeated key keeps its last value. On: a repeated key makes the text not JSON.
  bool reject_duplicate_keys = false;
};

struct JsonParseResult {
  std::optional<Json> value;  // empty when the text is not JSON
  std::string error;          // why, when value is empty
};

// The whole text must be one JSON value; only white space may surround it. Invalid UTF-8
// inside strings, numbers out of the double range and nesting beyond kMaxJsonDepth make the
// text not JSON. Never throws for bad input.
std::optional<Json> parse_json(std::string_view text, JsonParseOptions options = {});
JsonParseResult parse_json_with_error(std::string_view text, JsonParseOptions options = {});

// The member `key` of `value` when `value` is an object that has one.
const Json* json_member(const Json& value, std::string_view key);

// The canonical text of a value. Iterative, so a value of any depth can be written.
std::string write_json(const Json& value);
// Appends the canonical text of value to out.
void write_to(std::string& out, const Json& value);

// Pieces of the canonical writer, for texts assembled by hand.
void write_json_string(std::string& out, std::string_view text);
void write_json_double(std::string& out, double value);

// The debugging notation: Null, Bool(true), Number(5), String("x") (text quoted as
// debug_quote does), Array [a, b], Object {"k": v}; numbers as in the canonical text,
// a NaN or an infinity as Null.
std::string json_debug_notation(const Json& value);

}  // namespace platform
