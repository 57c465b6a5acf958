#include "networking/peer_validator_mapping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "spin_barrier.hpp"

namespace networking {
namespace {

using namespace std::chrono_literals;

ValidatorIdentityBinding binding(std::string peer, std::string voter, std::string validator) {
  ValidatorIdentityBinding b;
  b.peer_id = std::move(peer);
  b.voter_id = std::move(voter);
  b.validator_id = std::move(validator);
  b.aux_text_1 = "aux-" + b.peer_id;
  b.registered_at = 1700000000;
  return b;
}

platform::Ed25519PublicKey public_key_of(std::uint8_t byte) {
  platform::Ed25519PublicKey key;
  key.fill(byte);
  return key;
}

TEST(PeerValidatorMapper, NewMapperIsEmptyAndKnowsItsOwnIds) {
  const PeerValidatorMapper mapper("val-self", "");
  EXPECT_EQ(mapper.mapped_count(), 0u);
  EXPECT_TRUE(mapper.get_all_validators().empty());
  EXPECT_FALSE(mapper.lookup_by_voter_id("val-self"));
  EXPECT_TRUE(mapper.is_our_id("val-self"));
  // The engine passes an empty alternative id, so the empty text is "ours".
  EXPECT_TRUE(mapper.is_our_id(""));
  EXPECT_FALSE(mapper.is_our_id("val-sel"));
  EXPECT_FALSE(mapper.is_our_id("VAL-SELF"));

  const PeerValidatorMapper with_alt("val-self", "alt");
  EXPECT_TRUE(with_alt.is_our_id("alt"));
  EXPECT_FALSE(with_alt.is_our_id(""));
}

// One text can be a voter id of one binding, a validator id of another and a peer id of a third:
// the voter-id try wins, then the validator-id try, then the peer-id try.
TEST(PeerValidatorMapper, LookupTriesVoterThenValidatorThenPeerId) {
  platform::log::CapturedLog log("networking::peer_validator_mapping=debug");
  PeerValidatorMapper mapper("self", "");
  mapper.register_binding(binding("p1", "shared", "v1"));
  mapper.register_binding(binding("p2", "w2", "shared"));
  mapper.register_binding(binding("shared", "w3", "v3"));
  mapper.register_binding(binding("p4", "w4", "dual"));
  mapper.register_binding(binding("dual", "w5", "v5"));
  // A second binding under an already bound peer id replaces the first; the first one's voter
  // and validator entries stay and now lead to the second.
  mapper.register_binding(binding("p6", "old-voter", "old-val"));
  mapper.register_binding(binding("p6", "new-voter", "new-val"));

  struct Case {
    std::string_view id;
    std::optional<std::string_view> validator;  // of the binding found
  };
  const Case cases[] = {
      {"shared", "v1"},          // voter id, although also a validator id and a peer id
      {"dual", "dual"},          // validator id (of p4), although also the peer id of v5
      {"w3", "v3"},              // voter id
      {"v1", "v1"},              // validator id
      {"p2", "shared"},          // only a peer id: the third try
      {"old-voter", "new-val"},  // through the replaced binding's entries
      {"old-val", "new-val"},
      {"new-voter", "new-val"},
      {"nobody", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = mapper.lookup_by_voter_id(c.id);
    ASSERT_EQ(found.has_value(), c.validator.has_value()) << c.id;
    EXPECT_EQ(mapper.is_known_validator(c.id), c.validator.has_value()) << c.id;
    if (found) {
      EXPECT_EQ(found->validator_id, *c.validator) << c.id;
    }
  }

  EXPECT_EQ(mapper.lookup_by_peer_id("p6")->voter_id, "new-voter");
  EXPECT_EQ(mapper.lookup_by_peer_id("p6")->aux_text_1, "aux-p6");
  EXPECT_FALSE(mapper.lookup_by_peer_id("v1"));
  EXPECT_EQ(mapper.mapped_count(), 6u);
  std::vector<std::string> peers;
  for (const auto& b : mapper.get_all_validators()) peers.push_back(b.peer_id);
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"dual", "p1", "p2", "p4", "p6", "shared"}));

  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0], "Registered binding: p1 -> shared -> v1");
}

TEST(PeerValidatorMapper, LearnsAKeyOnceAndNeverReplacesIt) {
  platform::log::CapturedLog log("networking::peer_validator_mapping=info");
  PeerValidatorMapper mapper("self", "");
  mapper.register_binding(binding("peer-a", "voter-a", "val-a"));

  mapper.update_public_key("stranger", public_key_of(9));  // unknown: nothing
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(mapper.lookup_by_peer_id("peer-a")->has_public_key());

  mapper.update_public_key("voter-a", public_key_of(1));
  EXPECT_EQ(mapper.lookup_by_peer_id("peer-a")->public_key, public_key_of(1));
  mapper.update_public_key("val-a", public_key_of(2));
  mapper.update_public_key("peer-a", public_key_of(3));
  EXPECT_EQ(mapper.lookup_by_voter_id("val-a")->public_key, public_key_of(1));
  // The line names the id as it was passed.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Updated public key for validator voter-a"});
}

TEST(PeerValidatorMapper, TwoConcurrentKeyUpdatesStoreOneKey) {
  platform::log::CapturedLog log("networking::peer_validator_mapping=info");
  PeerValidatorMapper mapper("self", "");
  constexpr int kRounds = 5000;
  std::vector<std::string> voters;
  for (int round = 0; round < kRounds; ++round) {
    const std::string peer = "peer-" + std::to_string(round);
    voters.push_back(peer + "-voter");
    mapper.register_binding(binding(peer, voters.back(), peer + "-val"));
  }
  // Both threads start each round together on the same binding with different keys.
  test_support::SpinBarrier round_start(2);
  const auto updater = [&](std::uint8_t byte) {
    return std::thread([&, byte] {
      for (const std::string& voter : voters) {
        round_start.wait();
        mapper.update_public_key(voter, public_key_of(byte));
      }
    });
  };
  std::thread a = updater(0xAA);
  std::thread b = updater(0xBB);
  a.join();
  b.join();
  for (int round = 0; round < kRounds; ++round) {
    const auto key = mapper.lookup_by_peer_id("peer-" + std::to_string(round))->public_key;
    EXPECT_TRUE(key == public_key_of(0xAA) || key == public_key_of(0xBB)) << round;
  }
  EXPECT_EQ(log.messages().size(), std::size_t{kRounds});  // one stored key per binding
}

TEST(ValidatorIdentityBinding, TouchStoresWholeUnixSeconds) {
  ValidatorIdentityBinding b = binding("p", "v", "x");
  b.touch(std::chrono::system_clock::time_point(1700000123999ms));
  EXPECT_EQ(b.last_seen, 1700000123u);
  b.touch(std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(b.last_seen, 0u);
  const auto before = std::chrono::system_clock::now();
  b.touch();
  EXPECT_GE(b.last_seen,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

TEST(ExtractLabel, FindsTheFirstQuotedValueOfTheLabel) {
  struct Case {
    std::string_view text;
    std::string_view label;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {R"(peer_id="12D3Koo" name="v1")", "name", "v1"},
      // A plain substring search: "id" matches the end of "user_id", and the first match wins.
      {R"(user_id="u1" id="x")", "id", "u1"},
      {R"(id="first" id="second")", "id", "first"},
      {R"(id="")", "id", ""},
      {R"(id="unterminated)", "id", std::nullopt},
      {R"(id = "spaced")", "id", std::nullopt},
      {R"(name="v1")", "id", std::nullopt},
      {"", "id", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto value = extract_label(c.text, c.label);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
    if (value) {
      EXPECT_EQ(*value, *c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace networking
