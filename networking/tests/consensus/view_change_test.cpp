/*
 * Checks the view-change message against the byte layout its digest and binary form must keep. The
 * digest is compared with SHA-256 computed by Python's hashlib over the view as a little-endian
 * 8-byte integer, the certificate's block hash (nothing when there is no certificate) and the
 * validator id bytes. create stores that digest as the signature, and verify accepts it without
 * logging. Every single-field change makes verify fail with one debug line reporting the lengths
 * it compared. The encoded form must decode back to an equal, verifiable message, and decoding
 * must refuse a truncated buffer and a certificate marker other than a bool.
 */
#include "networking/consensus/view_change.hpp"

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
using consensus_test::leveled_lines;
using consensus_test::vote_of;

// Builds a certificate from two votes, by v1 and v2, with the same numbers 3 and 0 and the given
// block. It dereferences the result of from_votes, so these two votes must be enough to form it.
QuorumCert cert_for(std::string_view block) {
  const std::vector<std::pair<std::string, CommitVote>> pairs = {
      {"v1", vote_of("v1", 3, 0, block)}, {"v2", vote_of("v2", 3, 0, block)}};
  // The certificate is bound to the chain id "chain".
  return *QuorumCert::from_votes(pairs, bytes_of("chain"));
}

TEST(ViewChangeMessage, DigestMatchesHashlibOverTheLayout) {
  QuorumCert short_hash = cert_for("b");
  // A two-byte block hash shows that the digest takes the hash at whatever length it has, rather
  // than as a fixed 32-byte field.
  short_hash.block_hash = {0xAB, 0xCD};
  struct Case {
    std::uint64_t view;
    std::optional<QuorumCert> qc;
    std::string id;
  };
  // 258 is 0x0102, so only the bytes 02 01 followed by six zeros match "<Q" and byte order shows.
  // UINT64_MAX fills all eight bytes. The 300-byte id is longer than any one-byte length could
  // describe.
  const std::vector<Case> cases = {
      {0, std::nullopt, ""},
      {1, std::nullopt, "validator-1"},
      {UINT64_MAX, cert_for("block"), "v\xC3\xA9"},
      {258, short_hash, std::string(300, 'z')},
  };
  std::string lines;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    // Each field gets an "x" prefix so an empty hash or id still forms a token for Python's
    // split(); the script drops it again with [1:].
    const std::string qc_hash = c.qc ? platform::hex_encode(c.qc->block_hash) : "";
    lines += std::to_string(c.view) + " x" + qc_hash + " x" +
             platform::hex_encode(platform::byte_view(c.id)) + "\n";
    ours.push_back(platform::hex_encode(ViewChangeMessage::digest(c.view, c.qc, c.id)));
  }
  // Sends one line per case on stdin and reads one hex digest per line back, in the same order.
  const auto answer = platform::test_support::run_command_with_input(
      "/usr/bin/python3 -c '\n"
      "import hashlib, struct, sys\n"
      "for line in sys.stdin:\n"
      "    view, qc, vid = line.split()\n"
      "    data = struct.pack(\"<Q\", int(view)) + bytes.fromhex(qc[1:]) + bytes.fromhex(vid[1:])\n"
      "    print(hashlib.sha256(data).hexdigest())\n'",
      lines);
  // The command has to run, so the test depends on /usr/bin/python3 being present.
  ASSERT_TRUE(answer);
  std::istringstream in(*answer);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string theirs;
    in >> theirs;
    // The case index is streamed so that a mismatch names the case.
    EXPECT_EQ(ours[i], theirs) << i;
  }
}

TEST(ViewChangeMessage, CreateStampsTheDigestAndVerifyAcceptsIt) {
  // Runs once without a certificate and once with one.
  for (auto qc : {std::optional<QuorumCert>(), std::optional<QuorumCert>(cert_for("block"))}) {
    const auto message = ViewChangeMessage::create(4, qc, "v1");
    EXPECT_EQ(message.new_view, 4u);
    EXPECT_EQ(message.highest_qc, qc);
    EXPECT_EQ(message.validator_id, "v1");
    const auto digest = ViewChangeMessage::digest(4, qc, "v1");
    // The signature is the digest bytes themselves, so create needs no key.
    EXPECT_EQ(message.signature, std::vector<std::uint8_t>(digest.begin(), digest.end()));
    // A default capture: a passing verify must write nothing at all.
    platform::log::CapturedLog log;
    EXPECT_TRUE(message.verify());
    EXPECT_TRUE(log.messages().empty());
  }
}

// Each case changes one field of a valid message. The expected line shows the lengths verify
// reads: qc_hash_len from the certificate's hash, or 0 without one; sig_len from the signature;
// expected_len from the freshly computed 32-byte digest.
TEST(ViewChangeMessage, VerifyFailsOnAnyChangeWithTheLengthsInTheDebugLine) {
  struct Case {
    const char* name;
    std::function<void(ViewChangeMessage&)> change;
    std::string line;
  };
  const std::string head = "DEBUG ViewChange verify FAILED: ";
  const std::vector<Case> cases = {
      {"view", [](ViewChangeMessage& m) { m.new_view = 5; },
       head + "new_view=5 validator=v1 qc_hash_len=32 sig_len=32 expected_len=32"},
      {"certificate hash", [](ViewChangeMessage& m) { m.highest_qc->block_hash.pop_back(); },
       head + "new_view=4 validator=v1 qc_hash_len=31 sig_len=32 expected_len=32"},
      {"certificate removed", [](ViewChangeMessage& m) { m.highest_qc.reset(); },
       head + "new_view=4 validator=v1 qc_hash_len=0 sig_len=32 expected_len=32"},
      {"validator id", [](ViewChangeMessage& m) { m.validator_id = "v2"; },
       head + "new_view=4 validator=v2 qc_hash_len=32 sig_len=32 expected_len=32"},
      {"digest cut", [](ViewChangeMessage& m) { m.signature.pop_back(); },
       head + "new_view=4 validator=v1 qc_hash_len=32 sig_len=31 expected_len=32"},
      {"digest extended", [](ViewChangeMessage& m) { m.signature.push_back(0); },
       head + "new_view=4 validator=v1 qc_hash_len=32 sig_len=33 expected_len=32"},
      {"no digest", [](ViewChangeMessage& m) { m.signature.clear(); },
       head + "new_view=4 validator=v1 qc_hash_len=32 sig_len=0 expected_len=32"},
  };
  const auto original = ViewChangeMessage::create(4, cert_for("block"), "v1");
  for (const Case& c : cases) {
    // A copy of the original, so every case starts from a message that verifies.
    ViewChangeMessage message = original;
    c.change(message);
    // The failure line is at DEBUG, so the capture has to include that level.
    platform::log::CapturedLog log("networking::consensus=debug");
    EXPECT_FALSE(message.verify()) << c.name;
    EXPECT_EQ(leveled_lines(log), std::vector<std::string>{c.line}) << c.name;
  }
}

TEST(ViewChangeMessage, BinaryFormRoundTripsWithAndWithoutCertificate) {
  for (auto qc : {std::optional<QuorumCert>(), std::optional<QuorumCert>(cert_for("block"))}) {
    const auto message = ViewChangeMessage::create(9, qc, "v1");
    const auto bytes = message.encode();
    // The optional certificate takes one marker byte, followed by its record when it is present.
    const std::size_t qc_size = qc ? 1 + platform::encoded_record_size(*qc) : 1;
    // Without a certificate and with id "v1": 8 + 1 + 8 + 2 + 8 + 32 + 8 + the timestamp text
    // length. The 8s around the 2-byte id and the 32-byte signature appear in each case whatever
    // is encoded.
    EXPECT_EQ(bytes.size(), 8 + qc_size + 8 + 2 + 8 + 32 + 8 + message.timestamp.text_length());
    const auto back = ViewChangeMessage::decode(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, message);
    EXPECT_TRUE(back->verify());
    // Dropping the last byte has to fail, with an error prefixed by the struct name.
    const auto cut = ViewChangeMessage::decode(platform::ByteView(bytes).first(bytes.size() - 1));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("struct ViewChangeMessage: "))
        << cut.error().message;
  }
  auto bad_marker = ViewChangeMessage::create(9, std::nullopt, "v1").encode();
  // Byte 8 is the certificate marker right after the 8-byte view. Setting it to 2, which is
  // neither 0 nor 1, must give invalid_bool.
  bad_marker[8] = 2;
  const auto refused = ViewChangeMessage::decode(bad_marker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::DecodeErrorKind::invalid_bool);
}

}  // namespace
}  // namespace networking::consensus
