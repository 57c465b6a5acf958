#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(MaskUrlUserinfo, HidesOnlyTheUserInformation) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://user:pass@host", "https://***@host"},
      {"https://user:pass@host:8443/a/b?q=1#f", "https://***@host:8443/a/b?q=1#f"},
      {"http://token@10.0.0.1:9000/", "http://***@10.0.0.1:9000/"},
      {"http://us@er:p@ss@host/x", "http://***@host/x"},  // the last "@" ends it
      {"user:pass@host:8080", "***@host:8080"},           // no scheme
      {"http://[::1]:8080/v", "http://[::1]:8080/v"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"http://host?who=a@b", "http://host?who=a@b"},
      {"http://@host", "http://***@host"},
      {"https://validator.example/", "https://validator.example/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_userinfo(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace platform
