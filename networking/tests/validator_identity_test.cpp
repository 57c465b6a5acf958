#include "networking/validator_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace networking {
namespace {

TEST(ValidatorIdentity, SharesThePeerIdOfTheKeyFileButSignsWithAKeyOfItsOwn) {
  char pattern[] = "/tmp/validator-identity-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/p2p.key";
  const auto first = ValidatorIdentity::new_with_key_path(path);
  const auto second = ValidatorIdentity::new_with_key_path(path);
  std::filesystem::remove_all(pattern);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->peer_id(), second->peer_id());
  EXPECT_NE(first->verifying_key(), second->verifying_key());
  // Not the key behind the peer id either.
  EXPECT_NE(std::vector<std::uint8_t>(first->peer_id().bytes().begin() + 6, first->peer_id().bytes().end()),
            std::vector<std::uint8_t>(first->verifying_key().to_bytes().begin(),
                                      first->verifying_key().to_bytes().end()));

  const auto message = platform::byte_view("block 17");
  const auto signature = first->sign(message);
  EXPECT_TRUE(first->verify(message, signature));
  EXPECT_FALSE(second->verify(message, signature));
  EXPECT_FALSE(first->verify(platform::byte_view("block 18"), signature));
  EXPECT_FALSE(first->verify(message, platform::byte_view("short")));
}

TEST(ValidatorIdentity, PassesTheKeyFileErrorOnUnchanged) {
  const auto result = ValidatorIdentity::new_with_key_path("/proc/version/p2p.key");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cannot create the directory of /proc/version/p2p.key");
}

struct Note {
  std::string text;
  std::uint64_t height = 0;
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.text, self.height);
  }
  friend bool operator==(const Note&, const Note&) = default;
};

TEST(SignedMessage, IsItsContentKeyAndSignatureInTheRecordEncoding) {
  SignedMessage<Note> message{{"hello", 7}, {}, {}};
  message.public_key.fill(0xaa);
  message.signature.fill(0xbb);
  const auto bytes = platform::encode_record(message);
  // u64 length + 5 bytes of text, u64 height, 32 + 64 raw bytes.
  ASSERT_EQ(bytes.size(), 8u + 5 + 8 + 32 + 64);
  EXPECT_EQ(bytes[8], 'h');
  EXPECT_EQ(bytes[21], 0xaa);
  EXPECT_EQ(bytes.back(), 0xbb);
  const auto back = platform::decode_record<SignedMessage<Note>>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message);
  const auto cut = platform::decode_record<SignedMessage<Note>>(
      platform::ByteView(bytes).first(bytes.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, platform::DecodeErrorKind::unexpected_end);
  EXPECT_EQ(cut.error().message.rfind("struct SignedMessage", 0), 0u) << cut.error().message;
}

}  // namespace
}  // namespace networking
