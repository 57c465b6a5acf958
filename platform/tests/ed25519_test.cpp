#include "platform/ed25519.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

std::array<std::uint8_t, 32> from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Ed25519, PublicKeyOfTheRfc8032Vectors) {
  struct Case {
    std::string_view seed;
    std::string_view public_key;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
  };
  for (const auto& c : cases) {
    const auto seed = from_hex(c.seed);
    EXPECT_EQ(Ed25519SigningKey::from_seed(seed).verifying_key(), from_hex(c.public_key));
  }
}

TEST(Ed25519, GeneratedKeysDiffer) {
  EXPECT_NE(Ed25519SigningKey::generate().verifying_key(),
            Ed25519SigningKey::generate().verifying_key());
}

}  // namespace
}  // namespace platform
