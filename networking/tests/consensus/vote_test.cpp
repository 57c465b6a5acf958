#include "networking/consensus/vote.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../platform/tests/run_command.hpp"
#include "consensus_test_support.hpp"
#include "platform/text_codec.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus {
namespace {

using consensus_test::bytes_of;
using consensus_test::hash_of;
using consensus_test::key_for;
using consensus_test::leveled_lines;
using consensus_test::vote_of;

std::vector<std::uint8_t> hex(std::string_view text) { return *platform::hex_decode(text); }

bool python_has_cryptography() {
  return platform::test_support::command_succeeds(
      "/usr/bin/python3 -c 'import cryptography.hazmat.primitives.asymmetric.ed25519'");
}

TEST(CommitVote, SigningMessageIsTheFieldsBackToBack) {
  const auto message = CommitVote::create_signing_message(hex("6331"), 1, 2, hex("abcd"), "v");
  EXPECT_EQ(platform::hex_encode(message),
            "6331"
            "0100000000000000"
            "0200000000000000"
            "abcd"
            "76");
  EXPECT_EQ(message.size(), 21u);
  EXPECT_EQ(message.capacity(), 21u);
  EXPECT_EQ(CommitVote::create_signing_message({}, 0, 0, {}, "").size(), 16u);
}

// Votes of every size on both sides of the stack buffer: chain ids, hashes and ids from empty
// to a few hundred bytes.
std::vector<CommitVote> votes_of_many_sizes() {
  std::vector<CommitVote> votes;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string id = "validator-" + std::string(i * 9, 'x') + "-\xC3\xA9";
    std::vector<std::uint8_t> chain(i % 3 == 0 ? 0 : 32 + i, static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> block(i % 5 == 0 ? 0 : 32, static_cast<std::uint8_t>(i * 7));
    votes.push_back(CommitVote::new_signed(std::move(chain), i * 1000003, i * 7919,
                                           std::move(block), id, key_for(id)));
  }
  return votes;
}

TEST(CommitVote, VotesSignedHereVerifyInPythonOverTheLayout) {
  if (!python_has_cryptography()) GTEST_SKIP() << "/usr/bin/python3 has no cryptography module";
  std::string lines;
  const auto votes = votes_of_many_sizes();
  for (const CommitVote& vote : votes) {
    // Python builds the message itself from the fields; the leading x keeps empty fields.
    lines += "x" + platform::hex_encode(vote.chain_id) + " " + std::to_string(vote.height) + " " +
             std::to_string(vote.view) + " x" + platform::hex_encode(vote.block_hash) + " x" +
             platform::hex_encode(platform::byte_view(vote.validator_id)) + " " +
             platform::hex_encode(vote.public_key) + " " + platform::hex_encode(vote.signature) +
             "\n";
  }
  const auto answer = platform::test_support::run_command_with_input(
      "/usr/bin/python3 -c '\n"
      "import struct, sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "good = 0\n"
      "for line in sys.stdin:\n"
      "    chain, height, view, block, vid, key, sig = line.split()\n"
      "    message = (bytes.fromhex(chain[1:]) + struct.pack(\"<QQ\", int(height), int(view))\n"
      "               + bytes.fromhex(block[1:]) + bytes.fromhex(vid[1:]))\n"
      "    Ed25519PublicKey.from_public_bytes(bytes.fromhex(key)).verify(\n"
      "        bytes.fromhex(sig), message)\n"
      "    good += 1\n"
      "print(good)\n'",
      lines);
  ASSERT_TRUE(answer) << "Python refused a vote";
  EXPECT_EQ(*answer, std::to_string(votes.size()) + "\n");
}

TEST(CommitVote, VotesSignedInPythonVerifyHere) {
  if (!python_has_cryptography()) GTEST_SKIP() << "/usr/bin/python3 has no cryptography module";
  const auto answer = platform::test_support::run_command_with_input(
      "/usr/bin/python3 -c '\n"
      "import struct\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat\n"
      "for i in range(30):\n"
      "    key = Ed25519PrivateKey.generate()\n"
      "    chain = bytes([i]) * (i * 3)\n"
      "    block = bytes([255 - i]) * 32\n"
      "    vid = (\"v\" * (i * 10)).encode()\n"
      "    height, view = 2 ** 64 - 1 - i, i * 31\n"
      "    message = chain + struct.pack(\"<QQ\", height, view) + block + vid\n"
      "    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)\n"
      "    print(\"x\" + chain.hex(), height, view, \"x\" + block.hex(), \"x\" + vid.hex(),\n"
      "          public.hex(), key.sign(message).hex())\n'",
      "");
  ASSERT_TRUE(answer);
  std::istringstream in(*answer);
  std::string chain, block, id, key, signature;
  std::uint64_t height = 0, view = 0;
  std::size_t count = 0;
  while (in >> chain >> height >> view >> block >> id >> key >> signature) {
    CommitVote vote;
    vote.chain_id = hex(chain.substr(1));
    vote.height = height;
    vote.view = view;
    vote.block_hash = hex(block.substr(1));
    const auto id_bytes = hex(id.substr(1));
    vote.validator_id.assign(id_bytes.begin(), id_bytes.end());
    const auto key_bytes = hex(key);
    const auto signature_bytes = hex(signature);
    std::copy(key_bytes.begin(), key_bytes.end(), vote.public_key.begin());
    std::copy(signature_bytes.begin(), signature_bytes.end(), vote.signature.begin());
    EXPECT_TRUE(vote.verify_signature()) << count;
    ++count;
  }
  EXPECT_EQ(count, 30u);
}

TEST(CommitVote, AnyFieldChangedAfterSigningFailsWithTheSignatureWarning) {
  struct Case {
    const char* name;
    std::function<void(CommitVote&)> change;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"chain id", [](CommitVote& v) { v.chain_id.push_back(0); },
       "WARN Invalid signature in vote from v1 for height 5 view 2"},
      {"height", [](CommitVote& v) { v.height = 6; },
       "WARN Invalid signature in vote from v1 for height 6 view 2"},
      {"view", [](CommitVote& v) { v.view = 3; },
       "WARN Invalid signature in vote from v1 for height 5 view 3"},
      {"block hash", [](CommitVote& v) { v.block_hash[31] ^= 1; },
       "WARN Invalid signature in vote from v1 for height 5 view 2"},
      {"validator id", [](CommitVote& v) { v.validator_id = "v2"; },
       "WARN Invalid signature in vote from v2 for height 5 view 2"},
      {"signature", [](CommitVote& v) { v.signature[0] ^= 0x80; },
       "WARN Invalid signature in vote from v1 for height 5 view 2"},
      // Another valid key: the signature is not its signature.
      {"public key", [](CommitVote& v) { v.public_key = key_for("v2").verifying_key(); },
       "WARN Invalid signature in vote from v1 for height 5 view 2"},
  };
  const CommitVote signed_vote = vote_of("v1", 5, 2, "block");
  {
    platform::log::CapturedLog log;
    EXPECT_TRUE(signed_vote.verify_signature());
    EXPECT_TRUE(signed_vote.verify());
    EXPECT_TRUE(log.messages().empty());
  }
  for (const Case& c : cases) {
    CommitVote vote = signed_vote;
    c.change(vote);
    platform::log::CapturedLog log;
    EXPECT_FALSE(vote.verify_signature()) << c.name;
    EXPECT_EQ(leveled_lines(log), std::vector<std::string>{c.warning}) << c.name;
  }
}

TEST(CommitVote, AKeyThatIsNotAPointFailsWithTheKeyWarning) {
  const std::string not_points[] = {
      std::string(64, 'f'),                                                // y >= p
      "0100000000000000000000000000000000000000000000000000000000000000",  // small order
      "0200000000000000000000000000000000000000000000000000000000000000",  // y with no x
  };
  for (const std::string& bytes : not_points) {
    CommitVote vote = vote_of("v1", 5, 2, "block");
    const auto key = hex(bytes);
    std::copy(key.begin(), key.end(), vote.public_key.begin());
    platform::log::CapturedLog log;
    EXPECT_FALSE(vote.verify()) << bytes;
    EXPECT_EQ(leveled_lines(log),
              std::vector<std::string>{"WARN Invalid public key in vote from v1"})
        << bytes;
  }
}

TEST(CommitVote, SigningIsDeterministic) {
  EXPECT_EQ(vote_of("v1", 5, 2, "block"), vote_of("v1", 5, 2, "block"));
  EXPECT_EQ(vote_of("v1", 5, 2, "block").public_key, key_for("v1").verifying_key());
}

TEST(CommitVote, BinaryFormIsTheFieldsInOrderWithRawKeyAndSignature) {
  const CommitVote vote = vote_of("v1", 5, 2, "block", "c1");
  const auto bytes = vote.encode();
  const std::string expected =
      "0200000000000000"
      "6331"
      "2000000000000000" +
      platform::hex_encode(vote.block_hash) +
      "0200000000000000"
      "7631"
      "0500000000000000"
      "0200000000000000" +
      platform::hex_encode(vote.public_key) + platform::hex_encode(vote.signature);
  EXPECT_EQ(platform::hex_encode(bytes), expected);
  const auto back = CommitVote::decode(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, vote);
  EXPECT_TRUE(back->verify_signature());

  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, bytes.size() - 1}) {
    const auto short_read = CommitVote::decode(platform::ByteView(bytes).first(cut));
    ASSERT_FALSE(short_read) << cut;
    EXPECT_EQ(short_read.error().kind, platform::DecodeErrorKind::unexpected_end);
    EXPECT_TRUE(short_read.error().message.starts_with("struct CommitVote: "))
        << short_read.error().message;
  }
}

}  // namespace
}  // namespace networking::consensus
