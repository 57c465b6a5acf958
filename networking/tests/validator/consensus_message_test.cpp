// The gossip envelope of proposals, votes and view-change requests.
#include "networking/validator/consensus_message.hpp"

#include <gtest/gtest.h>

#include "block_fixture.hpp"
#include "platform/ed25519.hpp"

namespace networking::validator {
namespace {

using platform::DecodeErrorKind;

std::vector<ConsensusMessage> samples() {
  const auto key = platform::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
  return {
      ConsensusMessage{ConsensusMessage::Proposal{test_support::block_at(12)}},
      ConsensusMessage{consensus::CommitVote::new_signed({1, 2}, 12, 3,
                                                         std::vector<std::uint8_t>(32, 9), "v1", key)},
      ConsensusMessage{consensus::ViewChangeMessage::create(4, std::nullopt, "v2")},
  };
}

TEST(ConsensusMessage, EachKindComesBackAsItWasSent) {
  for (const ConsensusMessage& message : samples()) {
    const auto bytes = message.encode();
    const auto decoded = ConsensusMessage::decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, message);
    EXPECT_EQ(decoded->value.index(), message.value.index());
  }
}

TEST(ConsensusMessage, AnythingButOneWholeMessageIsRefused) {
  const auto vote = samples()[1].encode();
  std::vector<std::uint8_t> trailing = vote;
  trailing.push_back(0);
  std::vector<std::uint8_t> unknown_kind = vote;
  unknown_kind[0] = 3;  // the u32 kind index, little-endian: past the three kinds
  const std::vector<std::uint8_t> truncated(vote.begin(), vote.end() - 1);
  const std::string repair = "mesh_repair:12D3KooW";
  const std::vector<std::uint8_t> announcement(repair.begin(), repair.end());
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DecodeErrorKind kind;
  } cases[] = {
      {"a byte after the message", trailing, DecodeErrorKind::trailing_bytes},
      {"a fourth kind", unknown_kind, DecodeErrorKind::invalid_value},
      {"a cut message", truncated, DecodeErrorKind::unexpected_end},
      {"nothing", {}, DecodeErrorKind::unexpected_end},
  };
  for (const auto& c : cases) {
    const auto decoded = ConsensusMessage::decode(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().message;
  }
  // The mesh's repair announcements share the topic; they are not ours.
  EXPECT_FALSE(ConsensusMessage::decode(announcement));
}

}  // namespace
}  // namespace networking::validator
