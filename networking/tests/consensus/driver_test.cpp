// The engine's drivers: block production by the leader, the leader timeout and the
// view-change protocol.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/binary_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commit_fixture.hpp"
#include "engine_fixture.hpp"
#include "networking/consensus/driver.hpp"
#include "spin_barrier.hpp"

namespace networking::consensus_test {
namespace {

using consensus::ViewChangeMessage;
using consensus::ViewChangeVerdict;

std::string peer_of(std::string_view id) {
  std::string peer = "peer-";
  peer.append(id);
  return peer;
}

ValidatorIdentityBinding binding_of(const std::string& id) {
  ValidatorIdentityBinding binding;
  binding.validator_id = id;
  binding.peer_id = peer_of(id);
  return binding;
}

// Binds every validator of the fixture to the peer "peer-<id>".
void bind_all(EngineFixture& fixture) {
  std::vector<ValidatorIdentityBinding> bindings;
  for (const std::string& id : kValidatorIds) bindings.push_back(binding_of(id));
  ASSERT_EQ(fixture.engine->bind_validators(bindings), kValidatorIds.size());
}

TEST(BlockProduction, TheLeaderProposesOnceFromTheQueuesAndVotesForIt) {
  // Height 1 in view 0 is led by entry 1 of three.
  EngineFixture leader("val-b");
  auto out = leader.engine->subscribe_votes();
  leader.engine->queue_credit_update({"acct", 5, {}});
  leader.engine->queue_session_record(SessionRecord{});

  const auto block = leader.engine->try_produce_block();
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)->height, 1u);
  EXPECT_EQ((*block)->view, 0u);
  EXPECT_EQ((*block)->prev_hash, zero_hash());
  EXPECT_EQ((*block)->credit_updates.size(), 1u);
  EXPECT_EQ((*block)->session_records.size(), 1u);
  EXPECT_EQ(leader.engine->get_pending_updates_count(), 0u);
  EXPECT_EQ(leader.engine->get_own_vote(1, 0), block->hash);
  ASSERT_TRUE(leader.receivers->blocks_out.try_recv());
  ASSERT_TRUE(out.try_recv());
  EXPECT_EQ(leader.queued_votes().size(), 1u);

  // A second block at one height and view would be an equivocation.
  EXPECT_FALSE(leader.engine->try_produce_block());
  // A validator that does not lead proposes nothing.
  EngineFixture other("val-c");
  EXPECT_FALSE(other.engine->try_produce_block());
}

// A block must fit one gossip message of the overlay: a leader whose queues hold more than that
// proposes what fits and leaves the rest for its next block, and a record no block could carry
// is dropped instead of stopping its queue for good.
TEST(BlockProduction, AProposalTakesWhatFitsOneGossipMessage) {
  EngineFixture leader("val-b");
  SessionRecord typical{};
  typical.text_a = "session-0000";
  typical.text_b = "peer-12D3KooWExamplePeerIdentityText";
  SessionRecord huge{};
  huge.text_a = std::string(64 * 1024, 'x');
  leader.engine->queue_session_record(huge);
  for (int i = 0; i < 1000; ++i) leader.engine->queue_session_record(typical);

  const auto block = leader.engine->try_produce_block();
  ASSERT_TRUE(block);
  const std::size_t records = (*block)->session_records.size();
  EXPECT_GT(records, 100u);
  EXPECT_LT(records, 1000u);
  EXPECT_LE(platform::encoded_record_size(**block), 64u * 1024 - 1024);
  for (const SessionRecord& record : (*block)->session_records) EXPECT_EQ(record, typical);
}

// Two proposals of one height and view race, once with the real clock (two blocks) and once
// with the clock standing still (the same block twice, both finding the vote theirs).
class RacingProposals : public ::testing::TestWithParam<bool> {};

TEST_P(RacingProposals, OnlyTheOneVotedForGoesOutAndOnlyOnce) {
  for (int round = 0; round < 100; ++round) {
    EngineFixture leader("val-b");
    leader.utc_stands_still = GetParam();
    test_support::SpinBarrier start(2);
    auto propose = [&] {
      start.wait();
      leader.engine->try_produce_block();
    };
    std::thread a(propose), b(propose);
    a.join();
    b.join();
    auto sent = leader.receivers->blocks_out.try_recv();
    ASSERT_TRUE(sent) << round;
    EXPECT_EQ(leader.engine->get_own_vote(1, 0), sent.value().hash) << round;
    EXPECT_FALSE(leader.receivers->blocks_out.try_recv()) << "two blocks went out in round "
                                                          << round;
  }
}
INSTANTIATE_TEST_SUITE_P(Clocks, RacingProposals, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Standing" : "Running"; });

TEST(BlockProduction, ACommitBeforeTheDriverFirstRunsStillLetsTheNextLeaderPropose) {
  // val-c leads height 2. Height 1 commits by votes handed in before its driver task has run.
  EngineFixture next("val-c");
  const Block first = make_block(1, 0, zero_hash(), "first");
  ASSERT_TRUE(std::holds_alternative<consensus::BlockApplyResult::PendingVotes>(
      next.engine->apply_external_block(first, "val-b").value));
  next.engine->process_commit_vote(vote_for("val-b", first));
  next.engine->process_commit_vote(vote_for("val-c", first));
  ASSERT_EQ(next.engine->get_current_height(), 1u);

  consensus::DriverConfig config;
  config.block_interval = {};
  boost::asio::co_spawn(next.io, next.engine->run(std::move(next.receivers->votes), config),
                        boost::asio::detached);
  next.io.restart();
  next.io.run_for(std::chrono::milliseconds(200));
  auto sent = next.receivers->blocks_out.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent.value()->height, 2u);
}

TEST(BlockProduction, APayloadWhoseBlockLostItsHeightIsQueuedAgain) {
  EngineFixture leader("val-b");
  leader.engine->queue_credit_update({"acct", 5, {}});
  ASSERT_TRUE(leader.engine->try_produce_block());
  EXPECT_EQ(leader.engine->get_pending_updates_count(), 0u);
  // Another block takes height 1 (by catch-up); the proposal's update goes back to the queue.
  leader.catch_up({make_block(1, 0, zero_hash(), "other")});
  leader.engine->liveness_round({});
  EXPECT_EQ(leader.engine->get_pending_updates_count(), 1u);
}

TEST(BlockProduction, TheBlockIntervalHoldsTheNextProposalBack) {
  EngineFixture leader("val-b");
  EXPECT_FALSE(leader.engine->try_produce_block(std::chrono::seconds(1)));
  leader.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(leader.engine->try_produce_block(std::chrono::seconds(1)));
}

TEST(LeaderTimeout, FiresAfterThirtySecondsWithoutProgressAndRequestsOncePerCooldown) {
  EngineFixture fixture("val-a");
  auto requests = fixture.engine->subscribe_view_changes();
  fixture.clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(fixture.engine->check_leader_timeout());
  fixture.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(fixture.engine->check_leader_timeout());

  EXPECT_TRUE(fixture.engine->initiate_view_change());
  auto sent = requests.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->new_view, 1u);
  EXPECT_EQ(sent->validator_id, "val-a");
  EXPECT_TRUE(sent->verify());
  fixture.clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(fixture.engine->initiate_view_change());
  fixture.clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(fixture.engine->initiate_view_change());
  // Its own request alone is not a quorum of three.
  EXPECT_EQ(fixture.engine->get_current_view(), 0u);

  // Progress stops the timeout.
  fixture.engine->mark_progress();
  EXPECT_FALSE(fixture.engine->check_leader_timeout());
}

TEST(ViewChange, ReceivedRequestsCountOnlyWhenIntactBoundEligibleAndAhead) {
  struct Case {
    const char* name;
    std::uint64_t view;
    std::string validator;
    std::string peer;
    bool tamper;
    ViewChangeVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"bound and eligible", 1, "val-b", peer_of("val-b"), false, ViewChangeVerdict::Counted},
      {"changed after signing", 1, "val-b", peer_of("val-b"), true, ViewChangeVerdict::Invalid},
      {"delivered by another validator's peer", 1, "val-b", peer_of("val-c"), false,
       ViewChangeVerdict::Unbound},
      {"delivered by an unknown peer", 1, "val-b", "peer-x", false, ViewChangeVerdict::Unbound},
      {"our own id from a peer", 1, "val-a", peer_of("val-b"), false, ViewChangeVerdict::Unbound},
      {"unlisted validator", 1, "val-x", peer_of("val-x"), false, ViewChangeVerdict::NotEligible},
      {"empty id", 1, "", peer_of("val-b"), false, ViewChangeVerdict::NotEligible},
      {"prefix of a validator id", 1, "val-", peer_of("val-b"), false,
       ViewChangeVerdict::NotEligible},
      {"current view", 0, "val-b", peer_of("val-b"), false, ViewChangeVerdict::Stale},
      {"too far ahead", consensus::kMaxViewChangeAhead + 1, "val-b", peer_of("val-b"), false,
       ViewChangeVerdict::TooFarAhead},
      {"top view", ~std::uint64_t{0}, "val-b", peer_of("val-b"), false,
       ViewChangeVerdict::TooFarAhead},
  };
  for (const Case& c : cases) {
    EngineFixture fixture("val-a");
    bind_all(fixture);
    ViewChangeMessage message = ViewChangeMessage::create(c.view, std::nullopt, c.validator);
    if (c.tamper) message.new_view += 1;
    EXPECT_EQ(fixture.engine->process_view_change(message, c.peer), c.verdict) << c.name;
    EXPECT_EQ(fixture.engine->get_current_view(), 0u) << c.name;
  }
}

TEST(ViewChange, OneValidatorCountsOnceAndAQuorumOfDistinctValidatorsMovesTheView) {
  // Seven validators: a quorum of four.
  std::vector<ValidatorInfo> seven;
  std::vector<ValidatorIdentityBinding> bindings;
  for (int i = 0; i < 7; ++i) {
    const std::string id = fmt::format("v{}", i);
    seven.push_back(validator_info(id));
    bindings.push_back(binding_of(id));
  }
  EngineFixture fixture("v0", true, seven);
  ASSERT_EQ(fixture.engine->bind_validators(bindings), 7u);
  auto count = [&](std::string id) {
    return fixture.engine->process_view_change(ViewChangeMessage::create(3, std::nullopt, id),
                                               peer_of(id));
  };
  EXPECT_EQ(count("v1"), ViewChangeVerdict::Counted);
  EXPECT_EQ(count("v1"), ViewChangeVerdict::Counted);  // a repeat replaces, it does not add
  EXPECT_EQ(count("v2"), ViewChangeVerdict::Counted);
  EXPECT_EQ(fixture.engine->get_current_view(), 0u);
  EXPECT_EQ(count("v3"), ViewChangeVerdict::Counted);
  EXPECT_EQ(count("v4"), ViewChangeVerdict::Advanced);
  EXPECT_EQ(fixture.engine->get_current_view(), 3u);
  EXPECT_EQ(fixture.engine->get_liveness_metrics().view_change_height, 1u);
  // The move restarted the leader timer; requests for views up to the new one are stale.
  EXPECT_EQ(fixture.engine->get_last_progress(), fixture.clock.now());
  EXPECT_EQ(count("v5"), ViewChangeVerdict::Stale);
}

TEST(ViewChange, AValidatorThatVotedInItsViewAtTheNextHeightSendsTheVoteAgainInsteadOfLeaving) {
  EngineFixture fixture("val-a");
  auto requests = fixture.engine->subscribe_view_changes();
  // Height 1 in view 0 is led by val-b.
  fixture.engine->apply_external_block(make_block(1, 0, zero_hash()), "val-b");
  const auto first = fixture.receivers->vote_broadcast.try_recv();
  ASSERT_TRUE(first);
  fixture.clock.advance(consensus::kLeaderTimeout);
  ASSERT_TRUE(fixture.engine->check_leader_timeout());
  EXPECT_FALSE(fixture.engine->initiate_view_change());
  EXPECT_FALSE(requests.try_recv());
  const auto again = fixture.receivers->vote_broadcast.try_recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->encode(), first->encode());
  // Once per cooldown.
  EXPECT_FALSE(fixture.engine->initiate_view_change());
  EXPECT_FALSE(fixture.receivers->vote_broadcast.try_recv());
  fixture.clock.advance(consensus::kViewChangeCooldown);
  EXPECT_FALSE(fixture.engine->initiate_view_change());
  EXPECT_TRUE(fixture.receivers->vote_broadcast.try_recv());
  EXPECT_FALSE(requests.try_recv());
  EXPECT_EQ(fixture.engine->get_current_view(), 0u);
}

// The long simulation's 7-validator partition, seed 16, cut the network in the middle of a
// commit: the side cut off committed the leader's block with the vote of one validator of the
// other side, and that side then moved to the next view and certified a second block at the
// same height, its four including the validator that had voted for the first. The same with
// three: val-b leads height 1 and commits its block with val-a's vote; val-c never sees it.
TEST(ViewChange, Seed16AValidatorThatVotedBeforeTheCutDoesNotHelpTheOtherSideLeaveTheView) {
  EngineFixture a("val-a"), b("val-b"), c("val-c");
  for (EngineFixture* f : {&a, &b, &c}) bind_all(*f);
  const Block block = make_block(1, 0, zero_hash());
  b.engine->apply_external_block(block, "val-b");
  a.engine->apply_external_block(block, "val-b");
  const auto vote_of_a = a.receivers->vote_broadcast.try_recv();
  ASSERT_TRUE(vote_of_a);
  for (consensus::CommitVote& own : b.queued_votes()) b.engine->process_commit_vote(std::move(own));
  b.engine->process_commit_vote(*vote_of_a);
  ASSERT_EQ(b.engine->get_current_height(), 1u);

  // val-a and val-c see no commit for the leader timeout.
  auto from_a = a.engine->subscribe_view_changes();
  auto from_c = c.engine->subscribe_view_changes();
  for (EngineFixture* f : {&a, &c}) {
    f->clock.advance(consensus::kLeaderTimeout);
    ASSERT_TRUE(f->engine->check_leader_timeout());
    f->engine->initiate_view_change();
  }
  if (const auto request = from_a.try_recv()) {
    c.engine->process_view_change(*request, peer_of("val-a"));
  }
  if (const auto request = from_c.try_recv()) {
    a.engine->process_view_change(*request, peer_of("val-c"));
  }
  // Two of three would have been a quorum for view 1, whose leader val-c would have certified a
  // block of its own at height 1 with val-a.
  EXPECT_EQ(a.engine->get_current_view(), 0u);
  EXPECT_EQ(c.engine->get_current_view(), 0u);
  // val-a sent its vote again instead; val-c takes the block from val-b's chain.
  const auto again = a.receivers->vote_broadcast.try_recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->encode(), vote_of_a->encode());
  c.catch_up({block});
  EXPECT_EQ(c.engine->get_block(1)->hash(), b.engine->get_block(1)->hash());
}

// A certificate for `block` with one entry per (id, signing key's owner).
consensus::QuorumCert certificate_for(const EngineFixture& fixture, const Block& block,
                                      std::vector<std::pair<std::string, std::string>> signers) {
  std::vector<std::pair<std::string, consensus::CommitVote>> votes;
  for (const auto& [id, signer] : signers) {
    votes.emplace_back(id, consensus::CommitVote::new_signed(fixture.engine->get_chain_id(),
                                                             block.height, block.view,
                                                             hash_bytes(block), id,
                                                             key_for(signer)));
  }
  auto cert = consensus::QuorumCert::from_votes(votes, fixture.engine->get_chain_id());
  if (!cert) throw std::logic_error("no certificate from these votes");
  return *cert;
}

TEST(ViewChange, OnceAValidatorIsCaughtSigningTwoBlocksAVoteNoLongerHoldsItsValidatorInTheView) {
  EngineFixture fixture("val-a");
  auto requests = fixture.engine->subscribe_view_changes();
  // val-a votes for val-b's block at height 1; val-c signs two blocks at height 1, view 0.
  const Block block = make_block(1, 0, zero_hash());
  fixture.engine->apply_external_block(block, "val-b");
  ASSERT_TRUE(fixture.engine->get_own_vote(1, 0));
  for (const char* tag : {"one", "two"}) {
    fixture.engine->process_commit_vote(consensus::CommitVote::new_signed(
        fixture.engine->get_chain_id(), 1, 0, hash_bytes(make_block(1, 0, zero_hash(), tag)),
        "val-c", key_for("val-c")));
  }
  ASSERT_TRUE(fixture.engine->equivocation_tracker().is_ejected("val-c"));
  fixture.clock.advance(consensus::kLeaderTimeout);
  ASSERT_TRUE(fixture.engine->check_leader_timeout());
  EXPECT_TRUE(fixture.engine->initiate_view_change());
  const auto sent = requests.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->new_view, 1u);
}

TEST(ViewChange, WithAnEvenNumberOfValidatorsAVoteDoesNotHoldItsValidatorInTheView) {
  // Of four, the two that voted and the two that did not are both quorums.
  EngineFixture fixture("v00", true, keyed_validators(4));
  auto requests = fixture.engine->subscribe_view_changes();
  const Block block = make_block(1, 0, zero_hash());
  fixture.engine->apply_external_block(block, "v01");
  ASSERT_TRUE(fixture.engine->get_own_vote(1, 0));
  fixture.clock.advance(consensus::kLeaderTimeout);
  ASSERT_TRUE(fixture.engine->check_leader_timeout());
  EXPECT_TRUE(fixture.engine->initiate_view_change());
  EXPECT_TRUE(requests.try_recv());
}

TEST(ViewChange, HavingAskedToLeaveAViewItNeitherVotesNorProposesInIt) {
  // val-a leads height 2 in view 1; taken from its store at height 1, it has not proposed yet.
  // A peer's request hands it the certificate of height 1, without which it would ask nothing.
  const Block first = chain_of(1)[0];
  EngineFixture control("val-a");
  control.engine->restore_from_persisted_state(1, 1, first);
  EXPECT_TRUE(control.engine->try_produce_block({}));
  EngineFixture fixture("val-a");
  bind_all(fixture);
  fixture.engine->restore_from_persisted_state(1, 1, first);
  fixture.engine->process_view_change(
      ViewChangeMessage::create(
          3, certificate_for(fixture, first, {{"val-b", "val-b"}, {"val-c", "val-c"}}), "val-b"),
      peer_of("val-b"));
  ASSERT_TRUE(fixture.engine->initiate_view_change());  // for view 2
  EXPECT_FALSE(fixture.engine->try_produce_block({}));
  EXPECT_FALSE(fixture.receivers->blocks_out.try_recv());
  // Nor does it vote in that view.
  fixture.engine->apply_external_block(make_block(2, 1, hash_bytes(first)), "val-a");
  EXPECT_FALSE(fixture.engine->get_own_vote(2, 1));
  EXPECT_TRUE(fixture.queued_votes().empty());
}

TEST(ViewChange, ARequestFromAValidatorThatCommittedFurtherIsNotCounted) {
  EngineFixture fixture("val-a");
  bind_all(fixture);
  const Block first = chain_of(1)[0];
  ViewChangeMessage message = ViewChangeMessage::create(
      1, certificate_for(fixture, first, {{"val-b", "val-b"}, {"val-c", "val-c"}}), "val-b");
  EXPECT_EQ(fixture.engine->process_view_change(message, peer_of("val-b")),
            ViewChangeVerdict::Ahead);
  // Once this validator has that height, the same request counts.
  fixture.catch_up({first});
  EXPECT_EQ(fixture.engine->process_view_change(message, peer_of("val-b")),
            ViewChangeVerdict::Counted);
}

TEST(ViewChange, AfterCatchUpItAsksOnlyWithACertificateTakenFromAPeersRequest) {
  const std::vector<Block> chain = chain_of(2);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> signers;
    std::size_t certified_block;
    // The height of the certificate its own request then shows; none when it sends none.
    std::optional<std::uint64_t> shown;
  };
  const std::vector<Case> cases = {
      {"two listed validators", {{"val-b", "val-b"}, {"val-c", "val-c"}}, 1, 2},
      {"one signer short of a quorum", {{"val-b", "val-b"}}, 1, std::nullopt},
      {"a signer that is not listed", {{"val-b", "val-b"}, {"val-x", "val-x"}}, 1, std::nullopt},
      {"a listed id under another key", {{"val-b", "val-b"}, {"val-c", "val-x"}}, 1, std::nullopt},
      // Any certificate lets it ask again; the request shows how far it has come at least.
      {"a height below its own", {{"val-b", "val-b"}, {"val-c", "val-c"}}, 0, 1},
  };
  for (const Case& c : cases) {
    EngineFixture fixture("val-a");
    bind_all(fixture);
    auto requests = fixture.engine->subscribe_view_changes();
    fixture.catch_up(chain);
    // Both heights came without certificates, and it holds none: no request.
    EXPECT_FALSE(fixture.engine->initiate_view_change()) << c.name;
    EXPECT_FALSE(requests.try_recv()) << c.name;

    const auto verdict = fixture.engine->process_view_change(
        ViewChangeMessage::create(
            1, certificate_for(fixture, chain[c.certified_block], c.signers), "val-b"),
        peer_of("val-b"));
    EXPECT_EQ(verdict, ViewChangeVerdict::Counted) << c.name;
    fixture.clock.advance(consensus::kViewChangeCooldown);
    EXPECT_EQ(fixture.engine->initiate_view_change(), c.shown.has_value()) << c.name;
    const auto sent = requests.try_recv();
    ASSERT_EQ(sent.has_value(), c.shown.has_value()) << c.name;
    if (!c.shown) continue;
    ASSERT_TRUE(sent->highest_qc) << c.name;
    EXPECT_EQ(sent->highest_qc->height, *c.shown) << c.name;
    // With val-b's request and its own, two of three: the view moves.
    EXPECT_EQ(fixture.engine->get_current_view(), 1u) << c.name;
  }
}

TEST(ViewChange, BindingsNeedAListedValidatorWithATrustedKey) {
  std::vector<ValidatorInfo> list = three_validators();
  list[2].key_bytes.assign(32, 0);  // val-c lists no usable key
  EngineFixture fixture("val-a", true, list);
  std::vector<ValidatorIdentityBinding> bindings = {
      binding_of("val-b"), binding_of("val-c"), binding_of("val-x")
  };
  EXPECT_EQ(fixture.engine->bind_validators(bindings), 1u);
  const auto bound = fixture.engine->peer_mapper().lookup_by_peer_id(peer_of("val-b"));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->public_key, key_for("val-b").verifying_key());
}

TEST(PendingBlocks, AgedEntriesThatCanNoLongerCommitAreDropped) {
  EngineFixture fixture("val-a");
  // Height 1 in view 0 is led by val-b; a block from it becomes pending.
  const Block first = make_block(1, 0, zero_hash(), "first");
  fixture.engine->apply_external_block(first, "val-b");
  ASSERT_EQ(fixture.engine->get_pending_blocks_count(), 1u);
  fixture.engine->advance_to_view(1);
  EXPECT_EQ(fixture.engine->check_pending_blocks(), 0u);  // not old yet
  fixture.clock.advance(consensus::kLeaderTimeout);
  EXPECT_EQ(fixture.engine->check_pending_blocks(), 1u);
  EXPECT_EQ(fixture.engine->get_pending_blocks_count(), 0u);
}

TEST(VoteHistory, EachRoundDropsRecordedVotesBelowTheWindowAndKeepsEvidence) {
  EngineFixture fixture("val-a");
  consensus::EquivocationTracker& tracker = fixture.engine->equivocation_tracker();
  auto vote = [](std::string id, std::uint64_t height, std::uint8_t block) {
    consensus::CommitVote v;
    v.validator_id = std::move(id);
    v.height = height;
    v.block_hash = std::vector<std::uint8_t>(32, block);
    return v;
  };
  for (std::uint64_t height = 1; height <= 20; ++height) {
    tracker.check_vote(vote("val-b", height, 1));
  }
  ASSERT_FALSE(tracker.check_vote(vote("val-c", 3, 1)));
  ASSERT_TRUE(tracker.check_vote(vote("val-c", 3, 2)));  // evidence at height 3
  fixture.catch_up(chain_of(12));
  consensus::DriverConfig config;
  config.vote_history = 5;
  fixture.engine->liveness_round(config);
  // Heights 8..12 are the window; 13..20 are above the committed height and stay too.
  EXPECT_EQ(tracker.recorded_vote_count(), 13u);
  EXPECT_EQ(tracker.get_equivocations().size(), 1u);
  // Within the window a second vote is still caught.
  EXPECT_TRUE(tracker.check_vote(vote("val-b", 9, 2)));
  // A window longer than the chain drops nothing.
  config.vote_history = 100;
  fixture.engine->liveness_round(config);
  EXPECT_EQ(tracker.recorded_vote_count(), 13u);
}

}  // namespace
}  // namespace networking::consensus_test
