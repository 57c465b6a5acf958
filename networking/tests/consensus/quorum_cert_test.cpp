/*
 * Tests the quorum certificate: the quorum size rule, signature verification, building a
 * certificate from votes, the entry count, and the binary encoding. Votes come from `vote_of`,
 * which signs as the named validator at height 7, view 1, and `cert_of` folds them into a
 * certificate for chain "chain". Each verification case runs twice, with and without precomputed
 * signature flags, to show the flags never change the outcome. Logs are captured throughout so
 * that quiet paths can be checked as quiet.
 */
#include "networking/consensus/quorum_cert.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "consensus_test_support.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus {
namespace {

using consensus_test::bytes_of;
using consensus_test::hash_of;
using consensus_test::leveled_lines;
using consensus_test::vote_of;

using Pairs = std::vector<std::pair<std::string, CommitVote>>;

// Pairs of the named validators' own votes for `block` at height 7, view 1.
Pairs pairs_of(std::initializer_list<std::string_view> ids, std::string_view block = "block") {
  Pairs pairs;
  for (const auto id : ids) pairs.emplace_back(std::string(id), vote_of(id, 7, 1, block));
  return pairs;
}

// Dereferences without checking, so callers must pass non-empty pairs that agree on height, view
// and hash, or `from_votes` returns nothing.
QuorumCert cert_of(const Pairs& pairs) { return *QuorumCert::from_votes(pairs, bytes_of("chain")); }

TEST(QuorumSize, HalfRoundedUpAndAtLeastTwo) {
  // Index is the validator count n. For n >= 2 the size is n/2 rounded up, never below 2: n=4
  // gives 2, n=5 gives 3. Below that it is n itself, so 0 needs none and 1 needs 1.
  const std::size_t expected[] = {0, 1, 2, 2, 2, 3, 3, 4, 4,  5,  5,
                                  6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11};
  for (std::size_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(quorum_size(n), expected[n]) << n;
  // SIZE_MAX is odd, so half rounded up is SIZE_MAX / 2 + 1. Computing it as (n + 1) / 2 would
  // wrap to 0 here, so this case pins a form that does not overflow.
  EXPECT_EQ(quorum_size(SIZE_MAX), SIZE_MAX / 2 + 1);
}

TEST(QuorumCert, VerifySignaturesChecksCountThenDuplicatesThenSignatures) {
  auto with_bad_signature = [](Pairs pairs, std::size_t i) {
    // Flipping one bit of byte 5 keeps the signature well formed but makes it fail to verify.
    pairs[i].second.signature[5] ^= 1;
    return pairs;
  };
  auto with_bad_key = [](Pairs pairs, std::size_t i) {
    // An all-0xFF key is not a valid curve point, which produces the "Invalid public key" error
    // rather than "Invalid signature".
    pairs[i].second.public_key.fill(0xFF);
    return pairs;
  };
  Pairs renamed = pairs_of({"v1", "v2"});
  // The signature covers the signed id, so relabelling the pair must make that entry fail to
  // verify.
  renamed[1].first = "v9";  // signed as v2

  struct Case {
    const char* name;
    QuorumCert cert;
    std::size_t validators;
    std::string error;  // empty: passes
  };
  // A default certificate has no entries. Its chain id is set only so that the flag pass below has
  // a chain to sign against.
  QuorumCert empty;
  empty.chain_id = bytes_of("chain");
  // The order of checks shows in the cases: the count against quorum_size goes first (5 validators
  // need 3, so 2 entries fail even with a duplicate and a bad signature). Duplicate ids go next,
  // then signatures in entry order, stopping at the first bad one.
  const std::vector<Case> cases = {
      {"empty, no validators", empty, 0, ""},
      {"empty, one validator", empty, 1, "Insufficient signatures: 0 < 1 required"},
      {"two of four", cert_of(pairs_of({"v1", "v2"})), 4, ""},
      {"one of four", cert_of(pairs_of({"v1"})), 4, "Insufficient signatures: 1 < 2 required"},
      // The count passes (3 against 2); every id is walked before any signature.
      {"duplicate after a passing count",
       cert_of(with_bad_signature(pairs_of({"v1", "v2", "v1"}), 0)), 4,
       "Duplicate signer detected: v1"},
      {"too few with a duplicate and a bad signature",
       cert_of(with_bad_signature(pairs_of({"v1", "v1"}), 1)), 5,
       "Insufficient signatures: 2 < 3 required"},
      {"pair id other than the signed id", cert_of(renamed), 2, "Invalid signature from v9"},
      {"first bad entry in order",
       cert_of(with_bad_key(with_bad_signature(pairs_of({"v1", "v2", "v3"}), 1), 2)), 3,
       "Invalid signature from v2"},
      {"key that is not a point", cert_of(with_bad_key(pairs_of({"v1", "v2"}), 0)), 2,
       "Invalid public key for v1"},
  };
  for (const Case& c : cases) {
    platform::log::CapturedLog log;
    const CheckResult result = c.cert.verify_signatures(c.validators);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // Verification must log nothing, whether it passes or fails.
    EXPECT_TRUE(log.messages().empty()) << c.name;

    // Flags for the entries that do verify, as vote admission knows them, change no outcome:
    // neither the count and duplicate checks before the signatures nor a bad entry after them.
    std::vector<bool> checked;
    // Each flag is the result of checking one entry against the certificate's own chain id,
    // height, view and hash, in entry order.
    for (const QcSignatureEntry& entry : c.cert.signatures) {
      checked.push_back(check_vote_signature(entry.public_key, entry.signature, c.cert.chain_id,
                                             c.cert.height, c.cert.view, c.cert.block_hash,
                                             entry.validator_id) == SignatureCheck::valid);
    }
    const CheckResult flagged = c.cert.verify_signatures(c.validators, checked);
    ASSERT_EQ(flagged.has_value(), result.has_value()) << c.name;
    if (!result) {
      EXPECT_EQ(flagged.error(), result.error()) << c.name;
    }
  }
}

TEST(QuorumCert, CertifiesOnlyItsOwnFields) {
  // Each signature covers the certificate's chain id, height, view and hash.
  const std::vector<std::function<void(QuorumCert&)>> changes = {
      [](QuorumCert& c) { c.chain_id = bytes_of("other"); },
      [](QuorumCert& c) { c.height += 1; },
      [](QuorumCert& c) { c.view += 1; },
      [](QuorumCert& c) { c.block_hash = hash_of("other"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh certificate per change, so each lambda alters exactly one signed field. The first
    // entry is always the first to fail.
    QuorumCert cert = cert_of(pairs_of({"v1", "v2"}));
    changes[i](cert);
    const auto result = cert.verify_signatures(2);
    ASSERT_FALSE(result) << i;
    EXPECT_EQ(result.error(), "Invalid signature from v1") << i;
  }
}

TEST(QuorumCert, FromVotesTakesTheFirstVoteAsReferenceAndThePairIds) {
  Pairs pairs = pairs_of({"v1", "v2", "v3"});
  pairs[1].first = "alias-of-v2";
  // Only the pairs' height, view and hash are compared. The chain id comes from the argument.
  pairs[2].second.chain_id = bytes_of("another chain");  // chain ids are not compared
  platform::log::CapturedLog log;
  const auto cert = QuorumCert::from_votes(pairs, bytes_of("given chain"));
  ASSERT_TRUE(cert);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(cert->chain_id, bytes_of("given chain"));
  EXPECT_EQ(cert->block_hash, hash_of("block"));
  EXPECT_EQ(cert->height, 7u);
  EXPECT_EQ(cert->view, 1u);
  ASSERT_EQ(cert->signatures.size(), 3u);
  const std::string ids[] = {"v1", "alias-of-v2", "v3"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cert->signatures[i].validator_id, ids[i]);
    // Keys and signatures are carried over unchanged from each vote. Only the id comes from the
    // pair.
    EXPECT_EQ(cert->signatures[i].public_key, pairs[i].second.public_key);
    EXPECT_EQ(cert->signatures[i].signature, pairs[i].second.signature);
  }
}

TEST(QuorumCert, FromVotesRefusesVotesThatDisagree) {
  Pairs other_hash = pairs_of({"v1", "v2"});
  other_hash.push_back({"v3", vote_of("v3", 7, 1, "other block")});
  Pairs other_height = pairs_of({"v1"});
  other_height.push_back({"v2", vote_of("v2", 8, 1, "block")});
  Pairs other_view = pairs_of({"v1"});
  other_view.push_back({"v2", vote_of("v2", 7, 0, "block")});
  Pairs longer_hash = pairs_of({"v1", "v2"});
  // A hash one byte longer also counts as a mismatch, so hashes are compared whole, including
  // their length.
  longer_hash[1].second.block_hash.push_back(0);
  for (const Pairs* pairs : {&other_hash, &other_height, &other_view, &longer_hash}) {
    platform::log::CapturedLog log;
    EXPECT_FALSE(QuorumCert::from_votes(*pairs, bytes_of("chain")));
    // Each refusal logs exactly one warning.
    EXPECT_EQ(leveled_lines(log),
              std::vector<std::string>{"WARN Mismatched votes in QC formation"});
  }
  platform::log::CapturedLog log;
  // An empty input is refused without a warning.
  EXPECT_FALSE(QuorumCert::from_votes(Pairs{}, bytes_of("chain")));
  EXPECT_TRUE(log.messages().empty());
}

TEST(QuorumCert, HasQuorumCountsEntriesWithoutLookingAtThem) {
  // Three entries, all v1: duplicates still count. quorum_size is 3 for 5 and 6 validators, and 4
  // for 7.
  const QuorumCert cert = cert_of(pairs_of({"v1", "v1", "v1"}));
  EXPECT_TRUE(cert.has_quorum(5));
  EXPECT_TRUE(cert.has_quorum(6));
  EXPECT_FALSE(cert.has_quorum(7));
  // quorum_size(0) is 0, so an empty certificate meets it. With one validator it needs one entry.
  EXPECT_TRUE(QuorumCert{}.has_quorum(0));
  EXPECT_FALSE(QuorumCert{}.has_quorum(1));
}

TEST(QuorumCert, BinaryFormRoundTripsAndNamesTheFailingRecord) {
  const QuorumCert cert = cert_of(pairs_of({"v1", "v2"}));
  const auto bytes = cert.encode();
  // chain id, hash, two entries of 8 + 2 + 32 + 64, height, view, the time text.
  EXPECT_EQ(bytes.size(),
            8 + 5 + 8 + 32 + 8 + 2 * (8 + 2 + 96) + 8 + 8 + 8 + cert.timestamp.text_length());
  const auto back = QuorumCert::decode(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, cert);
  // The decoded certificate still verifies, so every signed field survives the round trip.
  EXPECT_TRUE(back->verify_signatures(2));

  // A cut inside the first entry's signature names the entry; one in the time names the cert.
  const std::size_t in_entry = 8 + 5 + 8 + 32 + 8 + 8 + 2 + 40;
  const auto entry_cut = QuorumCert::decode(platform::ByteView(bytes).first(in_entry));
  ASSERT_FALSE(entry_cut);
  EXPECT_TRUE(entry_cut.error().message.starts_with("struct QcSignatureEntry: "))
      << entry_cut.error().message;
  // Dropping the final byte cuts into the timestamp text, which belongs to the certificate itself,
  // not to an entry.
  const auto time_cut = QuorumCert::decode(platform::ByteView(bytes).first(bytes.size() - 1));
  ASSERT_FALSE(time_cut);
  EXPECT_TRUE(time_cut.error().message.starts_with("struct QuorumCert: "))
      << time_cut.error().message;
}

}  // namespace
}  // namespace networking::consensus
