/*
 * Checks the JSON reader and writer against each other. Most cases parse a text and compare the
 * canonically written result, which pins down number layout, byte-sorted keys, string escaping and
 * U+FFFD repair, while others build values directly or call the reader's error-reporting entry.
 * The reader's rules are tested too: refused inputs, the 128-level nesting limit, duplicate keys,
 * debug notation and member lookup.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace platform {
namespace {

// Parses and rewrites the text; "<not JSON>" marks a parse failure so a comparison fails visibly
// instead of dereferencing an empty result.
std::string canonical(std::string_view text) {
  const auto value = parse_json(text);
  if (!value) return "<not JSON>";
  return write_json(*value);
}

// Builds depth opening then depth closing brackets, so 3 gives "[[[]]]", three levels of nesting.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Wraps the elements in one more array, adding exactly one level of nesting.
std::string in_array(std::string_view elements) {
  return std::string("[").append(elements).append("]");
}

// Numbers are re-written from their parsed value. Plain layout for 1e-5 <= |x| < 1e16 with
// ".0" on whole numbers, the exponent form outside that range.
TEST(JsonWriter, WritesNumbersInTheCanonicalForm) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The pairs sit on both sides of each layout boundary: 1E-5 stays plain while 9.99e-6 switches
  // to the exponent, and 9999999999999998.0 stays plain while 1e16 switches.
  const Case cases[] = {
      {"1e2", "100.0"},
      {"1234.0", "1234.0"},
      {"1234.5", "1234.5"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"-12.34", "-12.34"},
      {"0.001234", "0.001234"},
      {"1.5e-7", "1.5e-7"},
      {"1E-5", "0.00001"},
      {"1.25e-5", "0.0000125"},
      {"9.99e-6", "9.99e-6"},
      {"1e-6", "1e-6"},
      {"1e15", "1000000000000000.0"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e16"},
      {"1.5e16", "1.5e16"},
      {"123456789012345680000.0", "1.2345678901234568e20"},
      {"1e+300", "1e300"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"5e-324", "5e-324"},
      {"-2.5e-10", "-2.5e-10"},
      {"0.30000000000000004", "0.30000000000000004"},
      // Integers stay integers, signed and unsigned over their full ranges.
      {"0", "0"},
      {"-0", "0"},
      {"42", "42"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9007199254740993", "9007199254740993"},
      // Beyond both integer ranges a number is read as a double.
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
  };
  // Streaming the input text names the failing case, since the loop runs every case under one
  // test.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.text), c.expected) << c.text;
  }
}

TEST(JsonWriter, KeepsUnsignedSignedAndFloatingApart) {
  EXPECT_TRUE(parse_json("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse_json("-9223372036854775808")->is_number_integer());
  EXPECT_FALSE(parse_json("-9223372036854775808")->is_number_unsigned());
  EXPECT_TRUE(parse_json("1.0")->is_number_float());
  // Values built directly, not parsed, keep the extremes of both integer types.
  EXPECT_EQ(write_json(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write_json(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWriter, EveryWrittenDoubleReadsBackBitForBit) {
  // A fixed seed makes the 200000 sampled bit patterns repeatable; raw 64-bit words cover
  // subnormals, negative zero and every exponent.
  std::mt19937_64 random(20260417);
  for (int i = 0; i < 200000; ++i) {
    const double value = std::bit_cast<double>(random());
    // Non-finite values are skipped because the writer turns them into null, as the next test
    // shows.
    if (!std::isfinite(value)) continue;
    std::string text;
    write_json_double(text, value);
    const auto back = parse_json(text);
    ASSERT_TRUE(back && back->is_number_float()) << text;
    // Comparing bit patterns catches a sign lost from zero, which double equality would accept.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()),
              std::bit_cast<std::uint64_t>(value))
        << text;
  }
}

TEST(JsonWriter, WritesNonFiniteNumbersAsNull) {
  EXPECT_EQ(write_json(Json(std::numeric_limits<double>::quiet_NaN())), "null");
  // Only the infinite element becomes null; the integer beside it is written unchanged.
  EXPECT_EQ(write_json(Json::array({std::numeric_limits<double>::infinity(), 1})), "[null,1]");
}

TEST(JsonWriter, SortsKeysByBytesAtEveryLevel) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Byte order puts "B" before "a", the empty key first and "a" before "ab"; the escaped key is
  // written as raw multi-byte UTF-8, whose lead byte sorts after every ASCII key, and arrays keep
  // their order.
  const Case cases[] = {
      {R"({"a":1,"B":2})", R"({"B":2,"a":1})"},
      {R"({ "z" : { "y" : 1, "x" : [ { "d" : 1, "c" : 2 } ] }, "\u00e9" : 0, "A" : null })",
       "{\"A\":null,\"z\":{\"x\":[{\"c\":2,\"d\":1}],\"y\":1},\"\xC3\xA9\":0}"},
      {R"({"ab":1,"a":2,"":3,"b":4})", R"({"":3,"a":2,"ab":1,"b":4})"},
      {R"([3,1,2])", R"([3,1,2])"},
      {R"({"action":"RECV","id":"k","args":[1.0,7,{"b":true,"a":false}]})",
       R"({"action":"RECV","args":[1.0,7,{"a":false,"b":true}],"id":"k"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.text), c.expected) << c.text;
  }
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string value;
    std::string expected;
  };
  // Only the quote, backslash and bytes below 0x20 are escaped; slash, 0x7f and well-formed
  // multi-byte UTF-8 pass through. A lone 0xFF and a truncated sequence each give one U+FFFD,
  // while the three-byte \xED\xA0\x80 gives three.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xF0\x9F\x98\x80\n", "\"\xF0\x9F\x98\x80\\n\""},
      // Ill-formed bytes from code become U+FFFD, one per maximal subpart.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82!", "\"\xEF\xBF\xBD!\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // Each expected text is also parsed and rewritten, so written output must be a fixed point of
  // the reader and writer.
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(Json(c.value)), c.expected);
    // The reader takes every written string back unchanged (or with its U+FFFD).
    const auto back = parse_json(c.expected);
    ASSERT_TRUE(back) << c.expected;
    EXPECT_EQ(write_json(*back), c.expected);
  }
}

TEST(JsonWriter, WriteToAppends) {
  std::string out = "RECV ";
  // Appending keeps the "RECV " prefix, and the two values follow each other with no separator.
  write_to(out, *parse_json(R"({"b":[1,2],"a":"x"})"));
  write_to(out, Json(nullptr));
  EXPECT_EQ(out, R"(RECV {"a":"x","b":[1,2]}null)");
}

TEST(JsonWriter, WritesValuesDeeperThanAnyParsedOne) {
  // Far deeper than the reader's 128-level limit, so the writer and the debug notation must handle
  // values that only code can build.
  constexpr int kDepth = 100000;
  Json value = Json::object();
  for (int i = 0; i < kDepth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  EXPECT_EQ(write_json(value), std::string(kDepth, '[') + "{}" + std::string(kDepth, ']'));
  // Each level adds "Array [" and "]", which together are as long as "Array []", and the innermost
  // "Object {}" adds 9.
  EXPECT_EQ(json_debug_notation(value).size(), kDepth * std::string("Array []").size() + 9);
}

// Parsing the written text must give an equal value, and writing that again must reproduce the
// same text.
TEST(JsonReader, ParseWriteParseIsIdentity) {
  const char* texts[] = {
      R"( { "b" : [ 1 , -2 , 3.5 , 1e2 , true , false , null ] , "a" : { } , "c" : [ ] } )",
      R"("just a string")",
      "\t\r\n 17 \n",
      R"([[],[[]],{"k":{"k":{"k":"v"}}}])",
      R"({"s":"\u0041\u00e9\ud83d\ude00\/\n"})",
  };
  for (const char* text : texts) {
    const auto first = parse_json(text);
    ASSERT_TRUE(first) << text;
    const std::string written = write_json(*first);
    const auto second = parse_json(written);
    ASSERT_TRUE(second) << written;
    EXPECT_EQ(*second, *first) << written;
    EXPECT_EQ(write_json(*second), written);
  }
}

TEST(JsonReader, RefusesWhatIsNotOneJsonValue) {
  // std::string is used so the embedded-NUL cases keep the bytes after the NUL, which a C string
  // would cut off.
  const std::string texts[] = {
      "",
      "   ",
      "{",
      "[1,]",
      R"({"a":1,})",
      R"({"a":1} x)",
      "[1] [2]",
      "01",
      "1e999",
      "-1e999",
      "NaN",
      "Infinity",
      "'single'",
      "// comment\n1",
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      R"("\ud800")",
      "\"tab\tinside\"",
      std::string("1\0", 2),
      std::string("[1]\0junk", 9),
      std::string("\0", 1),
  };
  for (const auto& text : texts) {
    const JsonParseResult result = parse_json_with_error(text);
    EXPECT_FALSE(result.value) << text;
    EXPECT_FALSE(result.error.empty()) << text;
  }
  // Surrounding whitespace is accepted, and success leaves the error empty.
  const JsonParseResult good = parse_json_with_error(" [1] ");
  ASSERT_TRUE(good.value);
  EXPECT_TRUE(good.error.empty());
}

TEST(JsonReader, LimitsNestingTo128Levels) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // 127 openers plus the innermost "{}" make 128 object levels; wrapping them in an array gives
  // 129, which is refused.
  std::string objects_128;
  for (int i = 0; i < 127; ++i) objects_128 += R"({"a":)";
  objects_128 += "{}" + std::string(127, '}');
  // Two 127-deep siblings inside one array each reach 128, so the limit applies to depth, not to
  // the total count of containers.
  const Case cases[] = {
      {nested_arrays(kMaxJsonDepth), true},
      {nested_arrays(kMaxJsonDepth + 1), false},
      {in_array(nested_arrays(kMaxJsonDepth - 1) + "," + nested_arrays(kMaxJsonDepth - 1)), true},
      {objects_128, true},
      {in_array(objects_128), false},
      {nested_arrays(1000000), false},
      {std::string(1000000, '['), false},
  };
  for (const auto& c : cases) {
    const JsonParseResult result = parse_json_with_error(c.text);
    EXPECT_EQ(result.value.has_value(), c.accepted) << c.text.substr(0, 40);
    // Only short refused texts must name the limit in their error; the substr keeps messages for
    // million-byte inputs readable.
    if (!c.accepted && c.text.size() < 1000) {
      EXPECT_NE(result.error.find("128"), std::string::npos);
    }
  }
}

TEST(JsonReader, DuplicateKeysLastWinsOrRefused) {
  struct Case {
    const char* text;
    const char* last_wins;  // nullptr: refused even by default
    bool refused_on_request;
  };
  // Repeated keys count as duplicates only within one object, and keys that differ only in case
  // are distinct.
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":{"x":1},"a":[2]})", R"({"a":[2]})", true},
      {R"({"o":{"k":1,"j":0,"k":3}})", R"({"o":{"j":0,"k":3}})", true},
      {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])", false},
      {R"({"a":{"a":1}})", R"({"a":{"a":1}})", false},
      {R"({"a":1,"A":2})", R"({"A":2,"a":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.text), c.last_wins) << c.text;
    // On request, any duplicate key refuses the whole text with a "duplicate key" error; by
    // default the last value wins.
    const JsonParseResult strict = parse_json_with_error(c.text, {.reject_duplicate_keys = true});
    EXPECT_EQ(!strict.value, c.refused_on_request) << c.text;
    if (c.refused_on_request) {
      EXPECT_NE(strict.error.find("duplicate key"), std::string::npos);
    }
  }
}

TEST(JsonDebugNotation, ShowsTheVariantOfEveryValue) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Floats keep the writer's canonical layout inside Number, and object entries appear in
  // byte-sorted key order, joined by ", ".
  const Case cases[] = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"false", "Bool(false)"},
      {"5", "Number(5)"},
      {"-7", "Number(-7)"},
      {"1e2", "Number(100.0)"},
      {"1.5e-7", "Number(1.5e-7)"},
      {R"("x")", R"(String("x"))"},
      {R"("say \"hi\"\n")", R"(String("say \"hi\"\n"))"},
      {"[]", "Array []"},
      {R"(["v-1","v-2"])", R"(Array [String("v-1"), String("v-2")])"},
      {"{}", "Object {}"},
      {R"({"k":[1,{}],"a\"":null})", R"(Object {"a\"": Null, "k": Array [Number(1), Object {}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_debug_notation(*parse_json(c.text)), c.expected) << c.text;
  }
}

TEST(JsonMember, OnlyObjectsHaveMembers) {
  // json_member returns a pointer that is null only for an absent key or a non-object; a member
  // holding null still gives a non-null pointer.
  const Json object = {{"a", 1}, {"n", nullptr}};
  ASSERT_NE(json_member(object, "a"), nullptr);
  EXPECT_EQ(*json_member(object, "a"), 1);
  ASSERT_NE(json_member(object, "n"), nullptr) << "a null member is a member";
  EXPECT_EQ(json_member(object, "b"), nullptr);
  EXPECT_EQ(json_member(Json::array({"a"}), "a"), nullptr);
  EXPECT_EQ(json_member(Json("a"), "a"), nullptr);
}

}  // namespace
}  // namespace platform
