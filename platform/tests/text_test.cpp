#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, long enough for the eight-byte path", true},
      {"caf\xC3\xA9", true},       // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
      {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},      // U+E000, just above them
      {std::string("a\0b", 3), true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong U+007F
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xE0\x9F\xBF", false},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},  // lone continuation byte
      {"\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"\xE2\x82x", false},              // continuation missing mid-text
      {"0123456789abcdef\xC3(", false},  // fault after the ASCII fast path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << debug_quote(c.text);
  }
}

TEST(Utf8, StepReportsMaximalIllFormedSubparts) {
  struct Case {
    std::string text;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", 1, true},
      {"\xE2\x82\xAC!", 3, true},
      {"\xE2\x82!", 2, false},     // lead and one fitting continuation
      {"\xF0\x9F\x98", 3, false},  // cut off at the end of the text
      {"\xE0\x80\x80", 1, false},  // second byte out of range: only the lead is the subpart
      {"\xC0\x80", 1, false},
      {"\x80\x80", 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Step step = next_utf8_step(c.text);
    EXPECT_EQ(step.length, c.length) << debug_quote(c.text);
    EXPECT_EQ(step.valid, c.valid) << debug_quote(c.text);
  }
}

TEST(CutUtf8Prefix, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"abcdefghij", 8, "abcdefgh"},
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"", 8, ""},
      {"abc", 0, ""},
      {"abcdefg\xE2\x82\xACx", 8, "abcdefg"},          // € spans bytes 7 to 9
      {"abcde\xE2\x82\xACx", 8, "abcde\xE2\x82\xAC"},  // € ends exactly at byte 8
      {"ab\xF0\x9F\x98\x80"
       "cd",
       3, "ab"},
      {"ab\xF0\x9F\x98\x80"
       "cd",
       5, "ab"},
      {"ab\xF0\x9F\x98\x80"
       "cd",
       6, "ab\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      {"\xC3\xA9", 1, ""},
      // Not UTF-8: cut where the byte count falls.
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
      {"abc\x80\x80\x80\x80\x80\x80", 4, "abc\x80"},
      {"abc\xE2\x82"
       "defgh",
       4, "abc\xE2"},  // truncated sequence: not a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_utf8_prefix(c.text, c.max_bytes), c.expected)
        << debug_quote(c.text) << " cut to " << c.max_bytes;
  }
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // C1 control NEL
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\""},
      {"'/", R"("'/")"},
      {"bad\xFF", R"("bad\xff")"},
      {"\xE2\x82!", R"("\xe2\x82!")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.expected);
  }
}

TEST(PercentEncodePathSegment, EncodesAllButUnreservedAndDotSegments) {
  struct Case {
    std::string segment;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"..%2F", "..%252F"},
      {"?#[]@!$&'()*+,;=:", "%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"v1.2", "v1.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_path_segment(c.segment), c.expected) << debug_quote(c.segment);
  }
}

}  // namespace
}  // namespace platform
