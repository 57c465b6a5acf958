#include "networking/transport_hierarchy/webrtc_stack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace networking {
namespace {

using ::testing::HasSubstr;

TEST(WebRTCBinSettings, TakesIceServersInWebrtcbinsForm) {
  struct Case {
    std::vector<IceServer> servers;
    std::optional<std::string> stun;
    std::vector<std::string> turn;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{}, std::nullopt, {}, ""},
      {{{{"stun:stun.example.org:3478"}, "", ""}}, "stun://stun.example.org:3478", {}, ""},
      {{{{"turn:198.51.100.7:3478?transport=udp", "turns:relay.example.org:5349"},
         "1700003600:alice",
         "p/w+="}},
       std::nullopt,
       {"turn://1700003600%3Aalice:p%2Fw%2B%3D@198.51.100.7:3478?transport=udp",
        "turns://1700003600%3Aalice:p%2Fw%2B%3D@relay.example.org:5349"},
       ""},
      {{{{"stun:a:1"}, "", ""}, {{"stun:b:2"}, "", ""}}, std::nullopt, {}, "only one STUN server"},
      {{{{"turn:relay:3478"}, "", ""}}, std::nullopt, {}, "has no credential"},
      {{{{"http://relay:3478"}, "", ""}}, std::nullopt, {}, "is not scheme:host"},
      {{{{"stun:user@relay:3478"}, "", ""}}, std::nullopt, {}, "is not scheme:host"},
      {{{{"relay:3478"}, "", ""}}, std::nullopt, {}, "neither stun, turn nor turns"},
      {{{{"stun:"}, "", ""}}, std::nullopt, {}, "is not scheme:host"},
  };
  for (const auto& c : cases) {
    auto made = WebRTCBinSettings::from_ice_servers(c.servers);
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<WebRTCBinSettings>(made)) << std::get<std::string>(made);
      const auto& settings = std::get<WebRTCBinSettings>(made);
      EXPECT_EQ(settings.stun_server, c.stun);
      EXPECT_EQ(settings.turn_servers, c.turn);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(made));
      EXPECT_THAT(std::get<std::string>(made), HasSubstr(c.refusal));
    }
  }
}

}  // namespace
}  // namespace networking
