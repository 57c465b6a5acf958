/*
 * Table-driven tests for check_sdp_syntax. It returns nullopt for a description it accepts, or a
 * message for one it rejects, usually prefixed with the 1-based line number of the record at
 * fault. The accepted cases cover real browser offers, bare line feeds, a missing final line end
 * and most session-level and media-level record types. The rejected cases check the exact message
 * for each kind of error: wrong start, missing required record, order, unknown type, bad form,
 * control characters and malformed field contents.
 */
#include "synchronizer_node/transport_server/webrtc_sdp_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "webrtc_test_support.hpp"

namespace synchronizer_node::transport_server {
namespace {

constexpr std::string_view kHead = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
// A data-channel media line with port, protocol and format, the fields an "m=" record must have.
constexpr std::string_view kMedia = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

// Joins a head and the records that follow it.
std::string sdp(std::string_view head, std::string_view rest = "") {
  return std::string(head) + std::string(rest);
}

TEST(CheckSdpSyntax, AcceptsWellFormedDescriptions) {
  const std::string cases[] = {
      std::string(test::kAiortcOffer),
      std::string(test::kChromiumOffer),
      sdp(kHead),  // no media at all is still SDP
      "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\n",  // bare line feeds
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0",  // no end on the last line
      "v=0\r\no=- 1 2 IN IP4 host.example\r\ns= \r\ni=info\r\nu=http://x/\r\ne=a@b\r\ne=c@d\r\n"
      "p=+1 555\r\nc=IN IP4 224.2.1.1/127\r\nb=AS:128\r\nt=0 0\r\nr=604800 3600 0\r\nt=1 2\r\n"
      "z=2882844526 -1h\r\nk=prompt\r\na=recvonly\r\n"
      "m=audio 49170/2 RTP/AVP 0 8\r\ni=voice\r\nc=IN IP4 224.2.1.1\r\nc=IN IP4 224.2.1.2\r\n"
      "b=AS:64\r\nk=prompt\r\na=rtpmap:0 PCMU/8000\r\na=flag\r\n"
      "m=video 0 RTP/AVP 31\r\n",
      sdp(kHead, std::string(kMedia) + "a=msid-semantic: WMS\r\na=empty-value:\r\n"),
  };
  // Each text is printed when its check fails, so the failing case can be identified.
  for (const auto& text : cases) EXPECT_EQ(check_sdp_syntax(text), std::nullopt) << text;
}

TEST(CheckSdpSyntax, RefusesTextThatIsNotSdpNamingTheLine) {
  struct Case {
    std::string text;
    std::string_view why;
  };
  const Case cases[] = {
      {"", "empty session description"},
      {"hello", "line 1: a session description begins with \"v=0\""},
      {"v=1\r\n", "line 1: a session description begins with \"v=0\""},
      {"V=0\r\n", "line 1: a session description begins with \"v=0\""},
      {"\r\nv=0\r\n", "line 1: a session description begins with \"v=0\""},
      {"v=0\r\n", "missing \"o=\" record"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nt=0 0\r\n", "missing \"s=\" record"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n", "missing \"t=\" record"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n" + std::string(kMedia), "missing \"t=\" record"},
      {"v=0\r\ns=-\r\no=- 1 2 IN IP4 0.0.0.0\r\nt=0 0\r\n", "line 3: \"o=\" record out of place"},
      {sdp(kHead, "s=again\r\n"), "line 5: \"s=\" record out of place"},
      {sdp(kHead, "v=0\r\n"), "line 5: \"v=\" record out of place"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nr=1 2 3\r\nt=0 0\r\n",
       "line 4: \"r=\" record out of place"},
      {sdp(kHead, "a=x\r\nc=IN IP4 0.0.0.0\r\n"), "line 6: \"c=\" record out of place"},
      {sdp(kHead, std::string(kMedia) + "t=0 0\r\n"), "line 6: \"t=\" record out of place"},
      {sdp(kHead, std::string(kMedia) + "a=x\r\ni=late\r\n"), "line 7: \"i=\" record out of place"},
      {sdp(kHead, "x=1\r\n"), "line 5: unknown record type \"x=\""},
      {sdp(kHead, "a=x\r\n\r\na=y\r\n"), "line 6: expected a record \"<type>=<value>\""},
      {sdp(kHead, "a =x\r\n"), "line 5: expected a record \"<type>=<value>\""},
      {sdp(kHead, "i=\r\n"), "line 5: empty \"i=\" record"},
      {sdp(kHead, "i=a\rb\r\n"), "line 5: control character in the record"},
      {sdp(kHead, std::string("i=a\0b\r\n", 7)), "line 5: control character in the record"},
      {"v=0\r\no=- 1 2 IN IP4\r\ns=-\r\nt=0 0\r\n", "line 2: malformed \"o=\" record"},
      {"v=0\r\no=- one 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "line 2: malformed \"o=\" record"},
      {"v=0\r\no=-  1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "line 2: malformed \"o=\" record"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=now 0\r\n", "line 4: malformed \"t=\" record"},
      {sdp(kHead, "m=application 9 UDP/DTLS/SCTP\r\n"), "line 5: malformed \"m=\" record"},
      {sdp(kHead, "m=application x UDP/DTLS/SCTP webrtc-datachannel\r\n"),
       "line 5: malformed \"m=\" record"},
      {sdp(kHead, "m=application 9 UDP//SCTP webrtc-datachannel\r\n"),
       "line 5: malformed \"m=\" record"},
      {sdp(kHead, std::string(kMedia) + "c=IN IP4\r\n"), "line 6: malformed \"c=\" record"},
      {sdp(kHead, "b=AS\r\n"), "line 5: \"b=\" record out of place"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nb=AS\r\nt=0 0\r\n", "line 4: malformed \"b=\" record"},
      {sdp(kHead, "a=:value\r\n"), "line 5: malformed \"a=\" record"},
      {sdp(kHead, "a=na me\r\n"), "line 5: malformed \"a=\" record"},
  };
  // The expected text must match exactly, line number included.
  for (const auto& c : cases) EXPECT_EQ(check_sdp_syntax(c.text), c.why) << c.text;
}

}  // namespace
}  // namespace synchronizer_node::transport_server
