// Vote admission, the tally and the commit, over engines whose validators are listed with their
// keys (v00, v01, ...; this validator is v00 unless a case says otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commit_fixture.hpp"
#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "networking/consensus/vote_processing.hpp"
#include "networking/health_registry.hpp"
#include "platform/log.hpp"
#include "spin_barrier.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus_test {
namespace {

using consensus::hex8;
using consensus::SharedBlock;

// Matches whole lines only; a prefix of a line does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Keeps the lines whose level prefix matches, for example every "WARN ..." line.
std::vector<std::string> with_level(const std::vector<std::string>& lines, std::string_view level) {
  std::vector<std::string> picked;
  for (const std::string& line : lines) {
    if (line.starts_with(level)) picked.push_back(line);
  }
  return picked;
}

// The peer id is derived from the voter id, so two bindings with different voters never share a
// peer.
ValidatorIdentityBinding binding(std::string voter, std::string validator) {
  ValidatorIdentityBinding bound;
  bound.voter_id = std::move(voter);
  bound.validator_id = std::move(validator);
  bound.peer_id = "peer-of-" + bound.voter_id;
  return bound;
}

// Appends a copy of the list, so every validator appears twice. The eligible list is then twice as
// long as the set of distinct ids.
std::vector<ValidatorInfo> twice(std::vector<ValidatorInfo> list) {
  const std::vector<ValidatorInfo> copy = list;
  list.insert(list.end(), copy.begin(), copy.end());
  return list;
}

// The ids vid gives for indices from up to, but not including, to; ids(0, 10) gives ten ids.
std::vector<std::string> ids(std::size_t from, std::size_t to) {
  std::vector<std::string> list;
  for (std::size_t i = from; i < to; ++i) list.push_back(vid(i));
  return list;
}

// The tally of one block voted for by `voters` in turn, against the size of the eligible list
// and of the active set.
TEST(ProcessCommitVote, TallyAndQuorumByEligibleAndActiveValidators) {
  struct Case {
    std::string name;
    std::string self;
    std::vector<ValidatorInfo> validators;
    std::vector<std::string> voters;
    std::size_t commits_at;  // the vote (counted from 1) that commits
    std::string first_tally;
    std::string guard;  // the QUORUM_GUARD line every counted vote writes, if any
    std::vector<std::string> qc_errors;
  };
  const std::string guard_2 =
      "WARN QUORUM_GUARD: denominator=2 is below safe threshold (known=2, required=2). This may "
      "indicate health filtering leaked into vote acceptance.";
  // The quorum numbers are the ones the engine logs. In the 2-eligible case this validator's own
  // vote, v00, is one of the two that commit. In the 15-effective case, votes 8 and 9 reach the
  // tally's quorum but fail the certificate, which is why the commit waits for vote 10.
  const Case cases[] = {
      {"4 eligible", "v00", keyed_validators(4), {"v01", "v02"}, 2,
       "Votes for height=1: 1/4 (need 2 from 4 effective, 4 known, 4 active)", "", {}},
      {"20 eligible and active", "v00", keyed_validators(20), ids(0, 10), 10,
       "Votes for height=1: 1/20 (need 10 from 20 effective, 20 known, 20 active)", "", {}},
      // Each validator listed twice: 20 eligible entries, 10 ids in the active set. The tally
      // asks for 8 of 15 while the certificate needs 10 of 20 signers.
      {"20 entries of 10 validators", "v00", twice(keyed_validators(10)), ids(0, 10), 10,
       "Votes for height=1: 1/15 (need 8 from 15 effective, 20 known, 10 active)", "",
       {"ERROR QC signature verification failed: Insufficient signatures: 8 < 10 required",
        "ERROR QC signature verification failed: Insufficient signatures: 9 < 10 required"}},
      {"2 eligible", "v00", keyed_validators(2), {"v00", "v01"}, 2,
       "Votes for height=1: 1/2 (need 2 from 2 effective, 2 known, 2 active)", guard_2, {}},
      {"1 eligible", "val-a", keyed_validators(1), {"v00"}, 1,
       "Votes for height=1: 1/1 (need 1 from 1 effective, 1 known, 1 active)",
       "WARN QUORUM_GUARD: denominator=1 is below safe threshold (known=1, required=1). This may "
       "indicate health filtering leaked into vote acceptance.",
       {}},
      // Nobody eligible: this validator's own vote commits alone.
      {"0 eligible", "val-a", {validator_info("v00", "127.0.0.1:9000")}, {"val-a"}, 1,
       "Votes for height=1: 1/0 (need 0 from 0 effective, 0 known, 2 active)",
       "WARN QUORUM_GUARD: denominator=0 is below safe threshold (known=0, required=0). This may "
       "indicate health filtering leaked into vote acceptance.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case, with the block placed among the pending blocks before any
    // vote.
    EngineFixture f(c.self, true, c.validators);
    const Block block = make_block(1, 0, zero_hash());
    pend(f, block);
    // Read before the votes, because the certificate check at the end must use the same eligible
    // count.
    const std::size_t known = f.engine->eligible_validators().size();
    std::vector<std::string> qc_errors;
    for (std::size_t k = 1; k <= c.voters.size(); ++k) {
      SCOPED_TRACE(k);
      // A new capture for each vote, so each vote's lines are checked on their own.
      platform::log::CapturedLog log("networking::consensus=debug");
      f.engine->process_commit_vote(vote_for(c.voters[k - 1], block));
      const auto lines = leveled_lines(log);
      if (k == 1) {
        // Only the first vote's tally is fixed; later ones only grow the count.
        EXPECT_TRUE(has_line(lines, "DEBUG " + c.first_tally));
      }
      // The guard line must appear on every counted vote when the case expects one, and on none
      // otherwise.
      EXPECT_EQ(has_line(lines, c.guard), !c.guard.empty());
      for (const std::string& error : with_level(lines, "ERROR")) qc_errors.push_back(error);
      // The height stays 0 before the committing vote and stays 1 after it: later votes commit
      // nothing more.
      EXPECT_EQ(f.engine->get_current_height(), k < c.commits_at ? 0u : 1u);
      if (k == c.commits_at) {
        // The committing vote logs both the certificate and the commit, with votes equal to k and
        // this validator as the committer.
        EXPECT_TRUE(has_line(lines, "INFO QC formed height=1 view=0 votes=" + std::to_string(k) +
                                        " hash=" + hex8_of(block) + " (all signatures verified)"));
        EXPECT_TRUE(has_line(lines, "INFO BLOCK COMMITTED: height=1 hash=" + hex8_of(block) +
                                        " prev=0000000000000000 view=0 validator=" + c.self));
      }
    }
    // Errors are gathered over all the votes. Only the twice-listed case has any: one for vote 8
    // and one for vote 9.
    EXPECT_EQ(qc_errors, c.qc_errors);
    EXPECT_EQ(f.engine->get_block(1), block);
    const auto cert = f.engine->get_quorum_cert(1);
    ASSERT_TRUE(cert);
    // The certificate holds exactly as many signatures as the vote that committed, so votes after
    // the commit are not added.
    EXPECT_EQ(cert->signatures.size(), c.commits_at);
    EXPECT_TRUE(cert->verify_signatures(known));
    EXPECT_EQ(f.engine->get_pending_blocks_count(), 0u);
  }
}

// Validators for the admission cases: v00 (this one, listed without a key), v01, v02 and v03
// with keys and texts, v04 below the stake threshold, v05 without a usable endpoint and v06
// listed with an all-zero key.
std::vector<ValidatorInfo> admission_validators() {
  // v00 loses its listed key, and v02 and v03 get texts. "node-x" is then a prefix of both texts,
  // while "node-x2" is a prefix of only v03's.
  std::vector<ValidatorInfo> list = keyed_validators(4);
  list[0].key_bytes.clear();
  list[2].text_b = "node-x1-east";
  list[3].text_b = "node-x2-west";
  list.push_back(validator_info("v04", "8.8.8.8:9000", -1));
  list.push_back(validator_info("v05", "127.0.0.1:9000"));
  list.push_back(validator_info("v06"));
  list.back().key_bytes.assign(32, 0);
  return list;
}

struct AdmissionCase {
  std::string name;
  // Optional setup run on the engine before the vote is sent; nullptr means the engine is used as
  // built.
  std::function<void(consensus::SimpleBFT&)> setup;
  std::function<consensus::CommitVote(const Block&)> vote;
  // Refused: the WARN lines; admitted: none.
  std::vector<std::string> warnings;
  // Admitted: the validator it counts for.
  std::string counted_as;
  // Whether the refusal also raises the rejected_inputs conflict metric. In the cases shown, only
  // votes that could not be attributed to any validator do.
  bool rejected_as_input = false;
};

void run_admission(const AdmissionCase& c) {
  SCOPED_TRACE(c.name);
  // The fourth argument 0 differs from the other fixtures; every admission case runs on this same
  // setup.
  EngineFixture f("v00", true, admission_validators(), 0);
  const Block block = make_block(1, 0, zero_hash());
  pend(f, block);
  if (c.setup) c.setup(*f.engine);
  // Read after setup, so that only the vote itself is checked for changing the active count.
  const std::size_t active = f.engine->get_connected_peers_count();
  // At info level, the WARN lines are captured while the debug tally is not.
  platform::log::CapturedLog log("networking::consensus=info");
  f.engine->process_commit_vote(c.vote(block));
  const auto lines = leveled_lines(log);
  EXPECT_EQ(with_level(lines, "WARN"), c.warnings);
  EXPECT_EQ(f.engine->get_conflict_metrics().rejected_inputs, c.rejected_as_input ? 1u : 0u);
  // A refused vote leaves the block with no counted voter. An admitted vote counts for exactly one
  // validator.
  if (c.counted_as.empty()) {
    EXPECT_TRUE(counted(f, block).empty());
    EXPECT_EQ(f.engine->get_connected_peers_count(), active);
  } else {
    EXPECT_EQ(counted(f, block), std::vector<std::string>{c.counted_as});
    EXPECT_EQ(f.engine->get_connected_peers_count(), active);  // a listed validator already
  }
}

TEST(ProcessCommitVote, VotesThatDoNotCount) {
  // Followed in each case by the voter id, the height and the view of the vote.
  const std::string bad_signature = "WARN REJECTED: Invalid Ed25519 signature in vote from ";
  // mapped_count is 1 only in the last case, where a binding exists for the id but names nobody
  // eligible.
  const auto non_validator = [](std::string id, int mapped) {
    return "WARN REJECTED: Vote from non-validator: " + id +
           " (mapped_count=" + std::to_string(mapped) + ")";
  };
  const AdmissionCase cases[] = {
      {"a field changed after signing", nullptr,
       [](const Block& b) {
         // The vote is signed for view 0, then its view is changed to 1. The signature no longer
         // matches, and two warnings name view 1.
         auto vote = vote_for("v01", b);
         vote.view = 1;
         return vote;
       },
       {"WARN Invalid signature in vote from v01 for height 1 view 1",
        bad_signature + "v01 for height 1 view 1"}, "", false},
      {"a valid signature under a key nobody gave for the id", nullptr,
       [](const Block& b) { return vote_for("v01", b, 0, "outsider"); },
       {bad_signature + "v01 for height 1 view 0"}, "", false},
      {"the listed key after another was registered for the id",
       [](consensus::SimpleBFT& e) {
         // Once a key is registered for v01, it is the only key accepted for v01; a vote under the
         // listed key is refused.
         e.register_validator_pubkey("v01", key_for("rotated").verifying_key());
       },
       [](const Block& b) { return vote_for("v01", b); },
       {bad_signature + "v01 for height 1 view 0"}, "", false},
      {"this validator's own id under another key", nullptr,
       [](const Block& b) { return vote_for("v00", b, 0, "outsider"); },
       {bad_signature + "v00 for height 1 view 0"}, "", false},
      {"a validator listed with an all-zero key", nullptr,
       [](const Block& b) { return vote_for("v06", b); },
       {bad_signature + "v06 for height 1 view 0"}, "", false},
      {"a unique prefix of a validator's text under another key", nullptr,
       [](const Block& b) { return vote_for("node-x2", b, 0, "outsider"); },
       {bad_signature + "node-x2 for height 1 view 0"}, "", false},
      {"another chain once the chain id is set",
       [](consensus::SimpleBFT& e) { e.set_chain_id(bytes_of("chain")); },
       [](const Block& b) { return vote_for("v01", b, 0, "", "other"); },
       {"WARN REJECTED: Vote from v01 has wrong chain_id: 6f74686572 vs 636861696e"}, "", false},
      {"an ejected validator",
       [](consensus::SimpleBFT& e) { e.equivocation_tracker().eject_validator("v01"); },
       [](const Block& b) { return vote_for("v01", b); },
       {"WARN REJECTED: Vote from ejected validator v01 (equivocated)"}, "", false},
      {"an id nobody lists", nullptr, [](const Block& b) { return vote_for("stranger", b); },
       {non_validator("stranger", 0)}, "", true},
      {"the empty id", nullptr, [](const Block& b) { return vote_for("", b, 0, "outsider"); },
       {non_validator("", 0)}, "", true},
      {"a prefix of two validators' texts", nullptr,
       [](const Block& b) { return vote_for("node-x", b, 0, "v02"); },
       {non_validator("node-x", 0)}, "", true},
      {"a stake below the threshold", nullptr, [](const Block& b) { return vote_for("v04", b); },
       {non_validator("v04", 0)}, "", true},
      {"a listed validator without a usable endpoint", nullptr,
       [](const Block& b) { return vote_for("v05", b); }, {non_validator("v05", 0)}, "", true},
      {"a binding to a validator nobody lists",
       [](consensus::SimpleBFT& e) { e.peer_mapper().register_binding(binding("alias", "ghost")); },
       [](const Block& b) { return vote_for("alias", b, 0, "outsider"); },
       {non_validator("alias", 1)}, "", true},
  };
  // Each case runs on its own fresh engine.
  for (const AdmissionCase& c : cases) run_admission(c);
}

TEST(ProcessCommitVote, VotesThatCountAndForWhom) {
  const AdmissionCase cases[] = {
      {"a listed validator under its listed key", nullptr,
       [](const Block& b) { return vote_for("v01", b); }, {}, "v01"},
      {"a key registered for the id before the listed one",
       [](consensus::SimpleBFT& e) {
         // A vote signed with the registered key counts, even though the list holds another key
         // for v01.
         e.register_validator_pubkey("v01", key_for("rotated").verifying_key());
       },
       [](const Block& b) { return vote_for("v01", b, 0, "rotated"); }, {}, "v01"},
      {"an alias under the key registered for its validator",
       [](consensus::SimpleBFT& e) {
         // The alias is bound to v01, so its vote is checked under v01's registered key and
         // counted as v01.
         e.peer_mapper().register_binding(binding("alias", "v01"));
         e.register_validator_pubkey("v01", key_for("rotated").verifying_key());
       },
       [](const Block& b) { return vote_for("alias", b, 0, "rotated"); }, {}, "v01"},
      {"a listed id whose binding names a validator nobody lists",
       [](consensus::SimpleBFT& e) { e.peer_mapper().register_binding(binding("v01", "ghost")); },
       [](const Block& b) { return vote_for("v01", b); }, {}, "v01"},
      {"a prefix of one validator's text, under its key", nullptr,
       [](const Block& b) { return vote_for("node-x2", b, 0, "v03"); }, {}, "v03"},
      {"this validator's own id under its own key", nullptr,
       [](const Block& b) { return vote_for("v00", b); }, {}, "v00"},
      {"any chain while the chain id is not set", nullptr,
       [](const Block& b) { return vote_for("v01", b, 0, "", "other"); }, {}, "v01"},
  };
  for (const AdmissionCase& c : cases) run_admission(c);
}

// v01 votes twice directly and once through its alias: all three count as the single validator
// v01.
TEST(ProcessCommitVote, ALaterVoteOfTheSameValidatorReplacesItsFirst) {
  EngineFixture f("v00", true, keyed_validators(4));
  f.engine->peer_mapper().register_binding(binding("v01-alias", "v01"));
  const Block block = make_block(1, 0, zero_hash());
  pend(f, block);
  platform::log::CapturedLog log("networking::consensus=debug");
  f.engine->process_commit_vote(vote_for("v01", block));
  f.engine->process_commit_vote(vote_for("v01", block));
  f.engine->process_commit_vote(vote_for("v01-alias", block, 0, "v01"));
  EXPECT_EQ(counted(f, block), std::vector<std::string>{"v01"});
  const auto entry = f.engine->get_pending_block(1, block.hash());
  ASSERT_TRUE(entry);
  // The entry keeps the last vote received, which carries the alias id, so each later vote
  // replaced the one before.
  EXPECT_EQ(entry->votes.at("v01").validator_id, "v01-alias");
  const std::string tally = "DEBUG Votes for height=1: 1/4 (need 2 from 4 effective, 4 known, 4 active)";
  const auto lines = leveled_lines(log);
  // All three votes logged the same 1/4 tally, so the count never grew past one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), tally), 3);

  // The second validator commits it; the certificate names each signature's own id.
  f.engine->process_commit_vote(vote_for("v02", block));
  const auto cert = f.engine->get_quorum_cert(1);
  ASSERT_TRUE(cert);
  std::vector<std::string> signers;
  for (const auto& entry : cert->signatures) signers.push_back(entry.validator_id);
  // Signers appear under the id each vote was signed with, not the validator it counted for.
  EXPECT_EQ(signers, (std::vector<std::string>{"v01-alias", "v02"}));
  EXPECT_TRUE(cert->verify_signatures(4));
  EXPECT_EQ(f.engine->get_connected_peers_count(), 4u);  // the alias is not one more validator
}

// Two rival blocks x and y at height 1, both pending.
std::pair<Block, Block> pend_rivals(EngineFixture& f) {
  // The last argument makes the two hashes differ while height, view and previous hash stay the
  // same.
  std::pair<Block, Block> rivals{make_block(1, 0, zero_hash(), "x"),
                                 make_block(1, 0, zero_hash(), "y")};
  pend(f, rivals.first);
  pend(f, rivals.second);
  return rivals;
}

// An outside party with a key of its own, signing under the ids of real validators: nothing it
// sends counts, commits or ejects.
TEST(ProcessCommitVote, ForgedVotesNeitherCommitNorEject) {
  EngineFixture f("v00", true, keyed_validators(4));
  const auto [x, y] = pend_rivals(f);
  // Counted, these forged votes would look like each validator voting for both rivals.
  for (const std::string voter : {"v01", "v02", "v03"}) {
    f.engine->process_commit_vote(vote_for(voter, x, 0, "outsider"));
    f.engine->process_commit_vote(vote_for(voter, y, 0, "outsider"));
  }
  // The empty id, signed by the outsider, is refused too.
  f.engine->process_commit_vote(vote_for("", x, 0, "outsider"));
  EXPECT_EQ(f.engine->get_current_height(), 0u);
  EXPECT_TRUE(counted(f, x).empty());
  EXPECT_TRUE(counted(f, y).empty());
  // No forged vote produced evidence or ejected anyone: a vote is checked before equivocation is
  // looked for.
  EXPECT_TRUE(f.engine->get_equivocation_evidence().empty());
  for (const std::string voter : {"v01", "v02", "v03"}) {
    EXPECT_FALSE(f.engine->is_validator_ejected(voter));
  }
  // The real validators still commit.
  f.engine->process_commit_vote(vote_for("v01", x));
  f.engine->process_commit_vote(vote_for("v02", x));
  EXPECT_EQ(f.engine->get_current_height(), 1u);
}

// A binding learns only a key that a vote was checked against.
TEST(ProcessCommitVote, AForgedFirstVoteTeachesTheBindingNoKey) {
  EngineFixture f("v00", true, keyed_validators(4));
  f.engine->peer_mapper().register_binding(binding("v01-alias", "v01"));
  const Block block = make_block(1, 0, zero_hash());
  pend(f, block);
  // The first vote through the alias is signed by the outsider. It fails the check, so the binding
  // keeps no key.
  f.engine->process_commit_vote(vote_for("v01-alias", block, 0, "outsider"));
  EXPECT_FALSE(f.engine->get_validator_binding("v01-alias")->has_public_key());
  EXPECT_TRUE(counted(f, block).empty());

  // A vote signed with v01's key passes the check, and only then does the binding learn that key.
  f.engine->process_commit_vote(vote_for("v01-alias", block, 0, "v01"));
  EXPECT_EQ(f.engine->get_validator_binding("v01-alias")->public_key,
            key_for("v01").verifying_key());
  EXPECT_EQ(counted(f, block), std::vector<std::string>{"v01"});
}

TEST(ProcessCommitVote, TwoBlocksAtOneHeightAndViewEjectTheValidator) {
  EngineFixture f("v00", true, keyed_validators(4));
  const auto [x, y] = pend_rivals(f);
  // The first vote, for x, is counted normally.
  f.engine->process_commit_vote(vote_for("v01", x));
  {
    platform::log::CapturedLog log("networking::consensus=error");
    // A second vote by the same validator at the same height and view, for y, is the equivocation.
    f.engine->process_commit_vote(vote_for("v01", y));
    EXPECT_EQ(leveled_lines(log),
              (std::vector<std::string>{
                  "ERROR EQUIVOCATION DETECTED! Validator v01 voted for TWO different blocks at "
                  "height 1 view 0",
                  "ERROR   Block A: " + hex8_of(x),
                  "ERROR   Block B: " + hex8_of(y),
                  "ERROR Validator v01 has been EJECTED for equivocation!",
              }));
  }
  EXPECT_TRUE(f.engine->is_validator_ejected("v01"));
  // The equivocating vote for y is not counted.
  EXPECT_TRUE(counted(f, y).empty());
  const auto evidence = f.engine->get_equivocation_evidence();
  ASSERT_EQ(evidence.size(), 1u);
  // vote_a holds the block voted first and vote_b the second.
  EXPECT_EQ(evidence[0].vote_a.block_hash, hash_bytes(x));
  EXPECT_EQ(evidence[0].vote_b.block_hash, hash_bytes(y));

  // Its later votes stop at the ejection check, and it no longer counts among the known.
  platform::log::CapturedLog log("networking::consensus=debug");
  // Once ejected, v01 is refused before anything else. v02's tally then shows 3 known but still 4
  // active: ejection removes v01 from the known set but not from the active one.
  f.engine->process_commit_vote(vote_for("v01", x, 0));
  f.engine->process_commit_vote(vote_for("v02", y));
  const auto lines = leveled_lines(log);
  EXPECT_TRUE(has_line(lines, "WARN REJECTED: Vote from ejected validator v01 (equivocated)"));
  EXPECT_TRUE(
      has_line(lines, "DEBUG Votes for height=1: 1/3 (need 2 from 3 effective, 3 known, 4 active)"));
}

// The vote an equivocator cast before it was caught must not stay in a pending block: the quorum
// is reckoned among the validators without it from then on, so that vote would stand in for an
// eligible signer the certificate does not have.
TEST(ProcessCommitVote, VotesCountedBeforeAnEjectionStopCounting) {
  EngineFixture f("v00", true, keyed_validators(4));
  const auto [x, y] = pend_rivals(f);
  f.engine->process_commit_vote(vote_for("v01", x));
  EXPECT_EQ(counted(f, x), std::vector<std::string>{"v01"});
  f.engine->process_commit_vote(vote_for("v01", y));
  ASSERT_TRUE(f.engine->is_validator_ejected("v01"));
  // Ejection also removes v01's earlier vote for x.
  EXPECT_TRUE(counted(f, x).empty());

  // One vote is not a quorum of the three left; two are, and v01 is not among the signers.
  f.engine->process_commit_vote(vote_for("v02", x));
  EXPECT_EQ(f.engine->get_current_height(), 0u);
  f.engine->process_commit_vote(vote_for("v03", x));
  ASSERT_EQ(f.engine->get_current_height(), 1u);
  const auto cert = f.engine->get_quorum_cert(1);
  ASSERT_TRUE(cert);
  for (const auto& entry : cert->signatures) EXPECT_NE(entry.validator_id, "v01");
}

// A validator signing one block under its id and another under an alias is caught as one
// validator, and neither id speaks for it afterwards.
TEST(ProcessCommitVote, AnAliasCannotSignASecondBlockUnseen) {
  EngineFixture f("v00", true, keyed_validators(4));
  f.engine->peer_mapper().register_binding(binding("v01-alias", "v01"));
  const auto [x, y] = pend_rivals(f);
  f.engine->process_commit_vote(vote_for("v01", x));
  platform::log::CapturedLog log("networking::consensus=error");
  // Signed with v01's key under the alias and attributed to v01, so it meets v01's vote for x. The
  // log names the id the vote came with.
  f.engine->process_commit_vote(vote_for("v01-alias", y, 0, "v01"));
  const auto lines = leveled_lines(log);
  // The same four lines as a direct equivocation: the detection line, both block hashes and the
  // ejection line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "ERROR EQUIVOCATION DETECTED! Validator v01-alias voted for TWO different blocks at "
            "height 1 view 0");
  EXPECT_EQ(lines[3], "ERROR Validator v01-alias has been EJECTED for equivocation!");
  // Ejecting the validator also stops its alias.
  EXPECT_TRUE(f.engine->is_validator_ejected("v01"));
  EXPECT_TRUE(f.engine->is_validator_ejected("v01-alias"));
  EXPECT_EQ(f.engine->eligible_validators().size(), 3u);
  const auto evidence = f.engine->get_equivocation_evidence();
  ASSERT_EQ(evidence.size(), 1u);
  // The evidence records the validator, not the alias that signed.
  EXPECT_EQ(evidence[0].validator_id, "v01");
}

TEST(ProcessCommitVote, AcceptedVotesFeedTheActiveSetAndHealthAsTheirValidator) {
  EngineFixture f("v00", true, keyed_validators(4));
  auto registry = std::make_shared<HealthRegistry>("v00");
  f.engine->set_health_registry(registry);
  f.engine->peer_mapper().register_binding(binding("v01-alias", "v01"));
  // A block the engine does not hold: the vote still counts as a sign of life.
  f.engine->process_commit_vote(vote_for("v01-alias", make_block(3, 2, zero_hash()), 2, "v01"));
  const auto status = registry->get_health_status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].validator_id, "v01");
  EXPECT_EQ(status[0].height, 3u);
  EXPECT_EQ(status[0].last_vote_view, 2u);
  // The alias adds no one to the active set.
  EXPECT_EQ(f.engine->get_connected_peers_count(), 4u);
}

TEST(CommitBlockWithQc, TheNextHeightOnTheLastCommittedBlock) {
  struct Case {
    std::string name;
    Block block;
    std::string line;
    std::uint64_t committed = 0;
  };
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"two heights ahead", make_block(2, 0, zero_hash()),
       "WARN Cannot commit block at height 2 when current is 0 (expected 1)"},
      {"the first block on another hash", make_block(1, 0, hash_of("elsewhere")),
       "ERROR CONFLICT: Block at height 1 has wrong prev_hash! expected=0000000000000000 got=" +
           hex8(hash_of("elsewhere"))},
      // The height after the last one would be 0 again: nothing follows the top height.
      {"a block at 0 after the top height", make_block(0, 0, zero_hash()),
       "WARN Cannot commit block at height 0 when current is 18446744073709551615 (expected 0)",
       kTop},
  };
  // A fresh engine for each case; only the top-height case restores a committed height first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f("v00", true, keyed_validators(4));
    if (c.committed != 0) f.engine->restore_from_persisted_state(c.committed, 0, std::nullopt);
    auto blocks = f.engine->subscribe_blocks();
    platform::log::CapturedLog log("networking::consensus=info");
    // Each block is refused on its height or its previous hash, so the empty certificate argument
    // is never used.
    f.engine->commit_block_with_qc(SharedBlock::make(c.block), {});
    // Exactly one line: the refusal, and no commit line after it.
    EXPECT_EQ(leveled_lines(log), std::vector<std::string>{c.line});
    EXPECT_EQ(f.engine->get_current_height(), c.committed);
    // A refused block is neither finalized nor published.
    EXPECT_EQ(f.engine->get_finalized_blocks_count(), 0u);
    EXPECT_FALSE(blocks.try_recv());
  }
}

TEST(CommitBlockWithQc, ARestoredSnapshotsHashStandsInOnce) {
  EngineFixture f("v00", true, keyed_validators(4));
  const auto snapshot_hash = hash_of("snapshot head");
  // Restores height 5 with the snapshot's head hash, which the engine has no block for.
  f.engine->restore_from_snapshot_state(5, 0, snapshot_hash);
  {
    // The engine holds no block at 5, but the zero hash is not what it stands on either.
    platform::log::CapturedLog log("networking::consensus=info");
    // A block at 6 built on the zero hash is checked against the snapshot hash and refused.
    f.engine->commit_block_with_qc(SharedBlock::make(make_block(6, 0, zero_hash())), {});
    EXPECT_EQ(leveled_lines(log),
              (std::vector<std::string>{
                  "INFO SNAPSHOT OVERRIDE: Using override hash for height 5 prev_hash verification",
                  "ERROR CONFLICT: Block at height 6 has wrong prev_hash! expected=" +
                      hex8(snapshot_hash) + " got=0000000000000000",
              }));
    // A refused commit leaves the override in place for the next attempt.
    EXPECT_TRUE(f.engine->get_prev_hash_override());
  }
  // Built on the snapshot hash, this block passes, and its commit clears the override.
  const Block next = make_block(6, 0, snapshot_hash);
  platform::log::CapturedLog log("networking::consensus=info");
  f.engine->commit_block_with_qc(SharedBlock::make(next), {});
  EXPECT_EQ(leveled_lines(log),
            (std::vector<std::string>{
                "INFO SNAPSHOT OVERRIDE: Using override hash for height 5 prev_hash verification",
                "INFO SNAPSHOT OVERRIDE: Cleared after successful block commit",
                "INFO BLOCK COMMITTED: height=6 hash=" + hex8_of(next) + " prev=" +
                    hex8(snapshot_hash) + " view=0 validator=v00",
            }));
  EXPECT_EQ(f.engine->get_current_height(), 6u);
  EXPECT_FALSE(f.engine->get_prev_hash_override());
}

TEST(CommitBlockWithQc, TheOverrideGoesWithTheFirstCommitWhateverItsHeight) {
  EngineFixture f("v00", true, keyed_validators(4));
  f.engine->restore_from_snapshot_state(5, 0, hash_of("snapshot head"));
  const Block stored = make_block(7, 0, zero_hash(), "stored");
  // Restoring height 7 with a stored block after the snapshot means the engine holds the block
  // under the next commit.
  f.engine->restore_from_persisted_state(7, 0, stored);
  platform::log::CapturedLog log("networking::consensus=info");
  const Block next = make_block(8, 0, hash_bytes(stored));
  // The block at 8 is checked against the stored block at 7, so no override line is logged. The
  // override is still cleared by this first successful commit.
  f.engine->commit_block_with_qc(SharedBlock::make(next), {});
  EXPECT_EQ(leveled_lines(log),
            (std::vector<std::string>{
                "INFO SNAPSHOT OVERRIDE: Cleared after successful block commit",
                "INFO BLOCK COMMITTED: height=8 hash=" + hex8_of(next) + " prev=" +
                    hex8_of(stored) + " view=0 validator=v00",
            }));
  EXPECT_FALSE(f.engine->get_prev_hash_override());
}

TEST(CommitBlockWithQc, ACommitReplacesItsRivalsAndIsPublished) {
  EngineFixture f("v00", true, keyed_validators(4));
  auto blocks = f.engine->subscribe_blocks();
  const Block x = make_block(1, 0, zero_hash(), "x");
  const Block y = make_block(1, 0, zero_hash(), "y");
  const Block z = make_block(1, 0, zero_hash(), "z");
  // Three rival blocks at height 1 are pending at once.
  for (const Block* block : {&x, &y, &z}) pend(f, *block);
  f.engine->process_commit_vote(vote_for("v01", x));
  f.engine->process_commit_vote(vote_for("v03", y));
  // Advances the fixture clock so that the commit time differs from the time the fixture was
  // built.
  f.clock.advance(std::chrono::seconds(3));

  platform::log::CapturedLog log("networking::consensus=info");
  // The second vote for x gives it 2 of 4 and commits it over y and z.
  f.engine->process_commit_vote(vote_for("v02", x));
  const auto lines = leveled_lines(log);
  const std::string rivals_yz = "[\"" + hex8_of(y) + "\", \"" + hex8_of(z) + "\"]";
  const std::string rivals_zy = "[\"" + hex8_of(z) + "\", \"" + hex8_of(y) + "\"]";
  const std::string committing = "INFO Committing block at height 1 with 2 competing candidates "
                                 "(rejected: ";
  // The rejected rivals may be listed in either order, so both orders are accepted.
  EXPECT_TRUE(has_line(lines, committing + rivals_yz + ")") ||
              has_line(lines, committing + rivals_zy + ")"));
  EXPECT_EQ(lines.back(), "INFO BLOCK COMMITTED: height=1 hash=" + hex8_of(x) +
                              " prev=0000000000000000 view=0 validator=v00");
  EXPECT_EQ(f.engine->get_conflict_metrics().competing_candidates, 4u);  // 2 seen, 2 rejected
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 0u);
  EXPECT_EQ(f.engine->get_block(1), x);
  // Both times equal the clock after the advance, which is the moment of the commit.
  EXPECT_EQ(f.engine->get_last_block_time(), f.clock.now());
  EXPECT_EQ(f.engine->get_last_progress(), f.clock.now());
  EXPECT_EQ(f.engine->get_liveness_metrics(), (consensus::LivenessValues{1, 0, 0, 0, 0, 0, 0}));
  const auto cert = f.engine->get_quorum_cert(1);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->block_hash, hash_bytes(x));
  EXPECT_EQ(cert->chain_id, bytes_of("chain"));
  EXPECT_EQ(cert->height, 1u);
  EXPECT_EQ(cert->view, 0u);
  EXPECT_TRUE(cert->verify_signatures(4));
  // Exactly one block is published: the committed one.
  const auto published = blocks.try_recv();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->hash, x.hash());
  EXPECT_FALSE(blocks.try_recv());

  // A late vote for the committed block still counts as a sign of life, and nothing else.
  f.engine->process_commit_vote(vote_for("v03", x));
  EXPECT_EQ(f.engine->get_current_height(), 1u);
  EXPECT_EQ(f.engine->get_qc_count(), 1u);
}

TEST(CommitBlockWithQc, ACommitInALaterViewCountsAsOneAfterAViewChange) {
  EngineFixture f("v00", true, keyed_validators(4));
  // The leader of (1, 2) among four is v03.
  const Block block = make_block(1, 2, zero_hash());
  // The proposal from the leader of view 2 moves the engine to view 2 and places the block among
  // the pending blocks.
  f.engine->apply_external_block(block, "v03");
  ASSERT_EQ(f.engine->get_current_view(), 2u);
  platform::log::CapturedLog log("networking::consensus=info");
  // The votes are cast at view 2, the view the engine is in.
  f.engine->process_commit_vote(vote_for("v01", block, 2));
  f.engine->process_commit_vote(vote_for("v02", block, 2));
  EXPECT_TRUE(has_line(leveled_lines(log), "INFO COMMIT AFTER VIEW-CHANGE: height=1 view=2 "
                                           "block_hash=" + hex8_of(block) +
                                               " - liveness verified"));
  EXPECT_EQ(f.engine->get_liveness_metrics(), (consensus::LivenessValues{1, 2, 0, 1, 0, 0, 2}));
}

// The certificate takes the view the engine is in; a vote cast in an earlier one fails it until
// its validator votes again.
TEST(CommitBlockWithQc, VotesFromAnEarlierViewHoldTheCertificateBack) {
  EngineFixture f("v00", true, keyed_validators(4));
  const Block block = make_block(1, 0, zero_hash());
  pend(f, block);
  // v01 votes at view 0, before the view changes.
  f.engine->process_commit_vote(vote_for("v01", block, 0));
  // The leader of (1, 1) among four is v02: its proposal moves the engine to view 1.
  f.engine->apply_external_block(make_block(1, 1, zero_hash(), "later"), "v02");
  ASSERT_EQ(f.engine->get_current_view(), 1u);

  {
    platform::log::CapturedLog log("networking::consensus=error");
    // v02's vote makes two, but the certificate is built for view 1, so v01's view-0 signature
    // fails it.
    f.engine->process_commit_vote(vote_for("v02", block, 1));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"QC signature verification failed: Invalid signature from v01"});
  }
  EXPECT_EQ(f.engine->get_current_height(), 0u);
  // Both votes stay counted after the failed certificate.
  EXPECT_EQ(counted(f, block), (std::vector<std::string>{"v01", "v02"}));

  // v01's new vote at view 1 replaces its view-0 vote, and the certificate then verifies.
  f.engine->process_commit_vote(vote_for("v01", block, 1));
  EXPECT_EQ(f.engine->get_current_height(), 1u);
  EXPECT_EQ(f.engine->get_quorum_cert(1)->view, 1u);
}

TEST(CommitBlockWithQc, BlocksBufferedForTheNextHeightAreRetried) {
  EngineFixture f("v00", true, keyed_validators(4));
  const auto chain = chain_of(7);
  // Commits the first five blocks, so the next height is 6.
  f.catch_up({chain.begin(), chain.begin() + 5});
  // The block at 7 is ahead of the next height, so it is buffered; it is applied twice.
  f.engine->apply_external_block(chain[6], "v01");
  f.engine->apply_external_block(chain[6], "v01");
  pend(f, chain[5]);
  platform::log::CapturedLog log("networking::consensus=debug");
  // Committing height 6 takes two votes and then retries what was buffered for 7.
  f.engine->process_commit_vote(vote_for("v01", chain[5]));
  f.engine->process_commit_vote(vote_for("v02", chain[5]));
  EXPECT_EQ(f.engine->get_current_height(), 6u);
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 0u);
  const auto entry = f.engine->get_pending_block(7, chain[6].hash());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->proposer, "v01");  // the proposer it came with
  // Both buffered copies are retried, and each logs both lines, yet they leave a single pending
  // entry.
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 1u);
  const auto lines = leveled_lines(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO Trying buffered block at height 7 (current=6)"),
            2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEBUG Buffered block now pending votes"), 2);
}

// The last votes of two rival blocks at one height, processed on two threads at the same
// moment: one block commits, the height moves by one and one block is published. Each round is
// the next height; a lost race shows only now and then: many rounds.
TEST(ProcessCommitVote, RivalCommitsAtOneHeightCommitOneBlock) {
  EngineFixture f("v00", true, keyed_validators(4));
  auto published = f.engine->subscribe_blocks();
  constexpr std::uint64_t kRounds = 400;
  // Two parties meet at the barrier before and after the racing call, so the checks run only once
  // both calls have returned.
  test_support::SpinBarrier start(2);
  // Written by the main thread before the first wait of a round and read by the other thread after
  // it; the barrier orders the write and the read.
  consensus::CommitVote theirs;
  std::thread other([&] {
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      start.wait();
      f.engine->process_commit_vote(theirs);
      start.wait();
    }
  });
  std::vector<std::uint8_t> prev = zero_hash();
  std::vector<std::uint64_t> published_per_round;
  for (std::uint64_t height = 1; height <= kRounds; ++height) {
    const Block x = make_block(height, 0, prev, "x");
    const Block y = make_block(height, 0, prev, "y");
    pend(f, x);
    pend(f, y);
    // After these votes x has v01 and y has v02. The two racing votes would each bring their block
    // to 2 of 4.
    f.engine->process_commit_vote(vote_for("v01", x));
    f.engine->process_commit_vote(vote_for("v02", y));
    const consensus::CommitVote ours = vote_for("v03", x);
    // The racing vote for y is this validator's own, v00.
    theirs = vote_for("v00", y);
    start.wait();
    f.engine->process_commit_vote(ours);
    start.wait();

    // No ASSERT here: the other thread waits for every round.
    EXPECT_EQ(f.engine->get_current_height(), height);
    std::uint64_t sent = 0;
    while (published.try_recv()) ++sent;
    published_per_round.push_back(sent);
    const auto committed = f.engine->get_block(height);
    const auto cert = f.engine->get_quorum_cert(height);
    EXPECT_TRUE(committed && cert);
    if (committed && cert) {
      EXPECT_EQ(cert->block_hash, hash_bytes(*committed));
      EXPECT_TRUE(cert->verify_signatures(4));
      // The next round builds on whichever block won, so each round is the next height.
      prev = hash_bytes(*committed);
    }
  }
  other.join();
  // Exactly one block is published in every round, whichever block won.
  EXPECT_EQ(published_per_round, std::vector<std::uint64_t>(kRounds, 1));
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 0u);
}

// The cases show that our id, when empty or all zero bytes at any length, admits any chain. A set
// id admits only an equal vote id, and never an empty one.
TEST(VoteRules, AChainIdNotSetAdmitsEveryChain) {
  struct Case {
    std::vector<std::uint8_t> vote;
    std::vector<std::uint8_t> ours;
    bool admitted;
  };
  for (const Case& c : std::vector<Case>{
           {bytes_of("chain"), bytes_of("chain"), true},
           {bytes_of("chain"), bytes_of("other"), false},
           {bytes_of("chain"), std::vector<std::uint8_t>(32, 0), true},
           {bytes_of("chain"), {}, true},
           {{}, bytes_of("chain"), false},
           {std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(31, 0), true},
       }) {
    EXPECT_EQ(consensus::chain_id_admits(c.vote, c.ours), c.admitted)
        << c.vote.size() << " bytes against " << c.ours.size();
  }
}

TEST(VoteRules, EveryVoterIdSpeaksForOneValidatorOrNone) {
  // Eligible: val-a, val-b (text_b "node-b-1"), val-c and val-d (text_b "node-cd-..." both), in
  // that order; this validator is "self", not listed.
  std::vector<ValidatorInfo> list;
  for (const auto& [id, text_b] : std::vector<std::pair<std::string, std::string>>{
           {"val-a", ""}, {"val-b", "node-b-1"}, {"val-c", "node-cd-3"}, {"val-d", "node-cd-4"}}) {
    ValidatorInfo entry = validator_info(id);
    entry.text_b = text_b;
    list.push_back(entry);
  }
  const auto shared = std::make_shared<const std::vector<ValidatorInfo>>(list);
  // The eligible set is the shared list with indices 0 to 3, so every entry is eligible.
  const consensus::EligibleValidators eligible(shared, {0, 1, 2, 3});
  ValidatorIdentityBinding to_c;
  to_c.validator_id = "val-c";
  to_c.voter_id = "alias";
  // A copy of the alias binding, pointed at val-z, which the list does not hold.
  ValidatorIdentityBinding to_unlisted = to_c;
  to_unlisted.validator_id = "val-z";
  struct Case {
    std::string voter;
    std::optional<ValidatorIdentityBinding> binding;
    std::optional<std::string> validator;
  };
  for (const Case& c : std::vector<Case>{
           {"self", std::nullopt, "self"},  // its own id, listed or not
           {"val-b", std::nullopt, "val-b"},
           {"alias", to_c, "val-c"},               // bound: the bound validator
           {"val-a", to_unlisted, "val-a"},        // bound to nobody eligible: its own entry
           {"alias", to_unlisted, std::nullopt},
           {"node-b", std::nullopt, "val-b"},      // the one text_b it begins
           {"node-cd", std::nullopt, std::nullopt},  // the text_b of two validators
           {"node-b", to_unlisted, std::nullopt},  // a bound id is not taken by its text
           {"", std::nullopt, std::nullopt},
           {"nobody", std::nullopt, std::nullopt},
       }) {
    const std::optional<consensus::Attribution> found =
        consensus::attribute_vote(c.voter, "self", eligible, c.binding);
    ASSERT_EQ(found.has_value(), c.validator.has_value()) << "voter id '" << c.voter << "'";
    if (!found) continue;
    EXPECT_EQ(found->validator_id, *c.validator) << c.voter;
    // Only an attribution to this validator's own id comes without a list entry, because "self" is
    // not listed.
    EXPECT_EQ(found->entry == nullptr, *c.validator == "self") << c.voter;
    // A binding given for the voter is carried into every attribution found, including the one
    // that falls back to the voter's own entry.
    EXPECT_EQ(found->binding.has_value(), c.binding.has_value()) << c.voter;
  }
}

}  // namespace
}  // namespace networking::consensus_test
