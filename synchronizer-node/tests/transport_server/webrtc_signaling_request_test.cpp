/*
 * Tests how a signaling HTTP request is read into a SignalingRequest or turned into a
 * SignalingRefusal with an HTTP status and a text. The refusal cases show the checks in order: the
 * content type first (415), then the body length (413), then JSON syntax (400), then the fit of
 * the JSON to the record's fields (422). The accepted cases cover the object form, the
 * five-element array form, a missing or null candidate list, and a body exactly at the length
 * limit.
 */
#include "synchronizer_node/transport_server/webrtc_signaling_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace synchronizer_node::transport_server {
namespace {

// A complete offer in object form with all five fields; it is the valid body in both readers'
// tests and the base of the body padded to the limit.
constexpr std::string_view kFull =
    R"({"type":"offer","session_id":"s1","client_id":"c1","sdp":"v=0","ice_candidates":["a","b"]})";

// Type and subtype match without regard to case, and blanks around the value and parameters after
// ';' are ignored. The subtype must be json, or a non-empty name followed by +json, so
// "application/+json", "application/x-json" and "application/jsonx" are refused.
TEST(IsJsonContentType, AcceptsJsonAndJsonSuffixesWithParameters) {
  struct Case {
    std::string_view value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/ld+JSON;profile=x", true},
      {" application/json ", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-json", false},
      {"application/+json", false},
      {"application", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

// Refusals, in the order the reader applies them.
TEST(ReadSignalingRequest, RefusesWhatDoesNotReadWithItsStatusAndText) {
  // One refusal: the content type (absent when nullopt), the body, and the expected status and
  // text.
  struct Case {
    std::optional<std::string_view> content_type;
    std::string body;
    unsigned status;
    std::string text;  // the whole answer, or its beginning when it ends in "..."
  };
  // One byte over the limit; with "text/plain" it still gets 415, which shows that the content
  // type is checked before the length.
  const std::string too_long(kMaxSignalingBody + 1, ' ');
  const std::string k415 = "Expected request with `Content-Type: application/json`";
  const std::string k400 = "Failed to parse the request body as JSON: ";
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string tail = R"("session_id":"s","client_id":"c","sdp":"x")";
  // Syntax errors win over field errors: an object cut off after a repeated "type" is a 400, while
  // a complete object with a repeated key is a 422. A six-element array is reported as trailing
  // characters, but a NUL inside a string is only a generic 400.
  const Case cases[] = {
      {std::nullopt, std::string(kFull), 415, k415},
      {"text/plain", std::string(kFull), 415, k415},
      {"text/plain", too_long, 415, k415},
      {"application/json", too_long, 413, "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "", 400, k400 + "..."},
      {"application/json", "hello", 400, k400 + "..."},
      {"application/json", R"({"type":"offer")", 400, k400 + "..."},
      {"application/json", std::string(kFull) + " x", 400, k400 + "..."},
      {"application/json", R"({"type":"offer","type":)", 400, k400 + "..."},  // not JSON first
      {"application/json", R"(["offer","s","c","x",null,6])", 400, k400 + "trailing characters"},
      // A NUL byte is no JSON white space: whatever follows a complete value is still there.
      {"application/json", std::string(kFull) + std::string("\0", 1), 400, k400 + "trailing characters"},
      {"application/json", std::string(kFull) + std::string("\0junk", 5), 400,
       k400 + "trailing characters"},
      {"application/json", std::string(R"(":")") + std::string("\0", 1) + R"({"type":"offer"})", 400,
       k400 + "trailing characters"},
      {"application/json", std::string(R"({"type":"of)") + std::string("\0", 1) + R"(fer"})", 400,
       k400 + "..."},
      {"application/json", "{}", 422, k422 + "missing field `type`"},
      {"application/json", R"({"type":"offer"})", 422, k422 + "missing field `session_id`"},
      {"application/json", R"({"sdp":"x","type":"offer","session_id":"s"})", 422,
       k422 + "missing field `client_id`"},
      {"application/json", R"({"type":"offer","session_id":"s","client_id":"c"})", 422,
       k422 + "missing field `sdp`"},
      {"application/json", R"({"type":"offer","type":"offer",)" + tail + "}", 422,
       k422 + "duplicate field `type`"},
      {"application/json", R"({"ice_candidates":null,"ice_candidates":[],"type":"offer",)" + tail + "}",
       422, k422 + "duplicate field `ice_candidates`"},
      {"application/json", R"({"type":null,)" + tail + "}", 422,
       k422 + "type: invalid type: null, expected a string"},
      {"application/json", R"({"type":"offer","session_id":"s","client_id":"c","sdp":5})", 422,
       k422 + "sdp: invalid type: integer `5`, expected a string"},
      {"application/json", R"({"type":{"a":1},)" + tail + "}", 422,
       k422 + "type: invalid type: map, expected a string"},
      {"application/json", R"({"type":"offer",)" + tail + R"(,"ice_candidates":"a"})", 422,
       k422 + "ice_candidates: invalid type: string, expected a sequence"},
      {"application/json", R"({"type":"offer",)" + tail + R"(,"ice_candidates":["a",1.5]})", 422,
       k422 + "ice_candidates[1]: invalid type: floating point `1.5`, expected a string"},
      {"application/json", R"(["offer","s","c","x"])", 422,
       k422 + "invalid length 4, expected struct SignalingRequest with 5 elements"},
      {"application/json", "[]", 422,
       k422 + "invalid length 0, expected struct SignalingRequest with 5 elements"},
      {"application/json", R"(["offer",true,"c","x",null])", 422,
       k422 + "[1]: invalid type: boolean `true`, expected a string"},
      {"application/json", R"("offer")", 422,
       k422 + "invalid type: string, expected struct SignalingRequest"},
      {"application/json", "null", 422, k422 + "invalid type: null, expected struct SignalingRequest"},
  };
  // Each case must come back as a refusal; a text ending in "..." is matched as a prefix that must
  // be followed by at least one more character, and any other text must match exactly.
  for (const auto& c : cases) {
    // Names the case by at most 80 bytes of its body, so the blank-padded bodies do not flood the
    // output.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto read = read_signaling_request(c.content_type, c.body);
    // get_if gives null when the read produced a request, and the ASSERT then ends the test.
    const auto* refusal = std::get_if<SignalingRefusal>(&read);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, c.status);
    if (c.text.ends_with("...")) {
      // Drops the three dots, so that only the fixed part of the text is compared.
      std::string_view prefix = std::string_view(c.text).substr(0, c.text.size() - 3);
      EXPECT_TRUE(refusal->body.starts_with(prefix)) << refusal->body;
      EXPECT_GT(refusal->body.size(), prefix.size()) << "no reason after the prefix";
    } else {
      EXPECT_EQ(refusal->body, c.text);
    }
  }
}

// Each body must read into a request whose five fields equal the expected ones.
TEST(ReadSignalingRequest, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    std::string body;
    SignalingRequest expected;
  };
  // The same record with and without candidates; an absent or null ice_candidates reads as an
  // empty list.
  const SignalingRequest full{"offer", "s1", "c1", "v=0", {"a", "b"}};
  const SignalingRequest bare{"offer", "s1", "c1", "v=0", {}};
  // The largest body that is accepted: the record padded with blanks up to the limit.
  std::string at_limit(kFull);
  // Pads kFull with spaces to exactly kMaxSignalingBody bytes. It is accepted because the limit is
  // inclusive and trailing JSON white space is allowed, while one more byte gets 413.
  at_limit.resize(kMaxSignalingBody, ' ');
  const Case cases[] = {
      {std::string(kFull), full},
      {at_limit, full},
      {R"({"type":"offer","session_id":"s1","client_id":"c1","sdp":"v=0"})", bare},
      {R"({"type":"offer","session_id":"s1","client_id":"c1","sdp":"v=0","ice_candidates":null})",
       bare},
      // Members the record does not have are skipped whatever they hold, repeated or not.
      {R"({"x":[{"type":1}],"x":null,"sdp":"v=0","client_id":"c1","session_id":"s1","type":"offer"})",
       bare},
      // Escapes in keys and values are read as JSON reads them.
      {R"({"\u0074ype":"offer","session_id":"s1","client_id":"c1","sdp":"v\u003d0"})", bare},
      {R"(["offer","s1","c1","v=0",["a","b"]])", full},
      {R"( ["offer","s1","c1","v=0",null] )", bare},
      {R"({"type":"answer","session_id":"","client_id":"","sdp":""})", {"answer", "", "", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto read = read_signaling_request("application/json", c.body);
    const auto* request = std::get_if<SignalingRequest>(&read);
    // The message is built only when the assertion fails, and then read holds a refusal, so
    // std::get reaches the refusal text.
    ASSERT_NE(request, nullptr) << std::get<SignalingRefusal>(read).body;
    EXPECT_EQ(request->type, c.expected.type);
    EXPECT_EQ(request->session_id, c.expected.session_id);
    EXPECT_EQ(request->client_id, c.expected.client_id);
    EXPECT_EQ(request->sdp, c.expected.sdp);
    EXPECT_EQ(request->ice_candidates, c.expected.ice_candidates);
  }
}

}  // namespace
}  // namespace synchronizer_node::transport_server
