// The record of this validator's own votes on disk, and an engine restarted between its vote and
// the commit.

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "networking/consensus/own_vote_log.hpp"
#include "temp_dir.hpp"

namespace networking::consensus_test {
namespace {

using consensus::OwnVoteLog;

std::shared_ptr<OwnVoteLog> open_log(
    const std::filesystem::path& path,
    OwnVoteLog::Durability durability = OwnVoteLog::Durability::Device) {
  auto log = OwnVoteLog::open(path, durability);
  if (!log) throw std::runtime_error(log.error());
  return *log;
}

OwnVoteLog::Entry entry(std::uint64_t height, std::uint64_t view, std::uint8_t fill) {
  OwnVoteLog::Entry e{height, view, {}};
  e.hash.fill(fill);
  return e;
}

TEST(OwnVoteLog, RecordsReadBackAfterReopeningAndATornLastRecordIsCut) {
  test_support::TempDir dir;
  const auto path = dir.path() / "own_votes";
  const std::vector<OwnVoteLog::Entry> written = {entry(1, 0, 0xaa), entry(2, 0, 0xbb),
                                                  entry(2, 1, 0xcc)};
  {
    auto log = open_log(path);
    EXPECT_TRUE(log->entries().empty());
    for (const auto& e : written) ASSERT_TRUE(log->append(e));
  }
  // A crash in the middle of the next append: part of a record at the end.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(17, '\x01');
  {
    auto log = open_log(path);
    EXPECT_EQ(log->entries(), written);
    EXPECT_EQ(std::filesystem::file_size(path), 3 * OwnVoteLog::kRecordSize);
    ASSERT_TRUE(log->append(entry(3, 0, 0xdd)));
  }
  auto log = open_log(path);
  ASSERT_EQ(log->entries().size(), 4u);
  EXPECT_EQ(log->entries().back(), entry(3, 0, 0xdd));
}

TEST(OwnVoteLog, PruningForgetsCommittedHeightsAndRewritesTheFileOnceItHasGrown) {
  test_support::TempDir dir;
  const auto path = dir.path() / "own_votes";
  // A thousand appends synced to the device would take seconds.
  auto log = open_log(path, OwnVoteLog::Durability::PageCache);
  for (std::uint64_t h = 1; h <= OwnVoteLog::kRewriteAt - 1; ++h) {
    ASSERT_TRUE(log->append(entry(h, 0, 1)));
  }
  // Below the rewrite size the file stays as it is; what is held shrinks.
  ASSERT_TRUE(log->prune(10));
  EXPECT_EQ(log->entries().size(), OwnVoteLog::kRewriteAt - 11);
  EXPECT_EQ(std::filesystem::file_size(path), (OwnVoteLog::kRewriteAt - 1) * OwnVoteLog::kRecordSize);

  ASSERT_TRUE(log->append(entry(OwnVoteLog::kRewriteAt, 0, 1)));
  ASSERT_TRUE(log->prune(1000));
  const std::size_t left = OwnVoteLog::kRewriteAt - 1000;
  EXPECT_EQ(std::filesystem::file_size(path), left * OwnVoteLog::kRecordSize);
  // Appends after the rewrite land in the new file.
  ASSERT_TRUE(log->append(entry(OwnVoteLog::kRewriteAt + 1, 0, 2)));
  const auto reopened = open_log(path)->entries();
  ASSERT_EQ(reopened.size(), left + 1);
  EXPECT_EQ(reopened.front().height, 1001u);
  EXPECT_EQ(reopened.back(), entry(OwnVoteLog::kRewriteAt + 1, 0, 2));
}

TEST(OwnVoteLog, AnEngineRestartedBetweenItsVoteAndTheCommitDoesNotVoteForASecondBlock) {
  test_support::TempDir dir;
  const auto path = dir.path() / "own_votes";
  // Height 1 in view 0 is led by val-b; the leader's two blocks at that height and view.
  const Block first = make_block(1, 0, zero_hash(), "first");
  const Block second = make_block(1, 0, zero_hash(), "second");
  {
    EngineFixture voter("val-a");
    voter.engine->attach_own_vote_log(open_log(path));
    voter.engine->apply_external_block(first, "val-b");
    ASSERT_EQ(voter.queued_votes().size(), 1u);
  }
  // Restarted from a store that holds nothing yet (height 0), with the record on disk.
  EngineFixture restarted("val-a");
  restarted.engine->restore_from_persisted_state(0, 0, std::nullopt);
  restarted.engine->attach_own_vote_log(open_log(path));
  restarted.engine->apply_external_block(second, "val-b");
  EXPECT_TRUE(restarted.queued_votes().empty());
  EXPECT_EQ(restarted.engine->get_own_vote(1, 0), first.hash());
  // The same block again still draws no second vote; the record kept it as voted.
  restarted.engine->apply_external_block(first, "val-b");
  EXPECT_TRUE(restarted.queued_votes().empty());

  // Without the record the restarted engine signs the second block: an equivocation.
  EngineFixture forgetful("val-a");
  forgetful.engine->apply_external_block(second, "val-b");
  EXPECT_EQ(forgetful.queued_votes().size(), 1u);
}

TEST(OwnVoteLog, AVoteThatCannotBeRecordedIsNotSignedThenOrLater) {
  // Every write to /dev/full fails with "no space left".
  auto log = OwnVoteLog::open("/dev/full");
  ASSERT_TRUE(log) << log.error();
  EngineFixture voter("val-a");
  voter.engine->attach_own_vote_log(*log);
  const Block block = make_block(1, 0, zero_hash());
  voter.engine->apply_external_block(block, "val-b");
  EXPECT_TRUE(voter.queued_votes().empty());
  voter.engine->apply_external_block(block, "val-b");
  EXPECT_TRUE(voter.queued_votes().empty());
}

TEST(OwnVoteLog, AskingToLeaveAViewBindsTheValidatorAfterARestartAndOutlivesPruning) {
  test_support::TempDir dir;
  const auto path = dir.path() / "own_votes";
  // Height 1 is led by val-b in view 0 and by val-c in view 1.
  const Block in_view_0 = make_block(1, 0, zero_hash());
  const Block in_view_1 = make_block(1, 1, zero_hash());
  {
    EngineFixture asker("val-a");
    asker.engine->attach_own_vote_log(open_log(path));
    ASSERT_TRUE(asker.engine->initiate_view_change());
    asker.engine->apply_external_block(in_view_0, "val-b");
    EXPECT_TRUE(asker.queued_votes().empty());
  }
  {
    auto log = open_log(path);
    ASSERT_TRUE(log->append({OwnVoteLog::kPromiseHeight, 0, {}}));  // an older promise
    ASSERT_TRUE(log->prune(1));
    EXPECT_EQ(log->entries(),
              (std::vector<OwnVoteLog::Entry>{{OwnVoteLog::kPromiseHeight, 1, {}}}));
  }
  EngineFixture restarted("val-a");
  restarted.engine->restore_from_persisted_state(0, 0, std::nullopt);
  restarted.engine->attach_own_vote_log(open_log(path));
  restarted.engine->apply_external_block(in_view_0, "val-b");
  EXPECT_TRUE(restarted.queued_votes().empty());
  // The view it asked for is open to it.
  restarted.engine->apply_external_block(in_view_1, "val-c");
  EXPECT_EQ(restarted.queued_votes().size(), 1u);
}

TEST(OwnVoteLog, VotesAtCommittedHeightsAreNotTakenBackAndAreForgottenByTheLivenessRound) {
  test_support::TempDir dir;
  const auto path = dir.path() / "own_votes";
  {
    auto log = open_log(path);
    ASSERT_TRUE(log->append(entry(1, 0, 1)));
    ASSERT_TRUE(log->append(entry(2, 0, 2)));
  }
  EngineFixture restarted("val-a");
  restarted.catch_up({make_block(1, 0, zero_hash())});
  auto log = open_log(path);
  restarted.engine->attach_own_vote_log(log);
  EXPECT_FALSE(restarted.engine->get_own_vote(1, 0));
  EXPECT_TRUE(restarted.engine->get_own_vote(2, 0));

  restarted.catch_up({make_block(2, 0, hash_bytes(make_block(1, 0, zero_hash())))});
  restarted.engine->liveness_round({});
  EXPECT_FALSE(restarted.engine->get_own_vote(2, 0));
  EXPECT_TRUE(log->entries().empty());
}

TEST(OwnVoteLog, TheRecordKeepsTheVotesAboveTheDurablyStoredHeight) {
  test_support::TempDir dir;
  const auto path = dir.path() / "own_votes";
  {
    auto log = open_log(path);
    for (std::uint64_t height = 1; height <= 3; ++height) {
      ASSERT_TRUE(log->append(entry(height, 0, static_cast<std::uint8_t>(height))));
    }
  }
  EngineFixture engine("val-a");
  auto log = open_log(path);
  engine.engine->attach_own_vote_log(log);
  engine.engine->set_durable_height(1);
  std::vector<Block> chain{make_block(1, 0, zero_hash())};
  for (std::uint64_t height = 2; height <= 3; ++height) {
    chain.push_back(make_block(height, 0, hash_bytes(chain.back())));
  }
  engine.catch_up(chain);

  // Committed through 3, stored through 1: a crash now restarts the validator at 1.
  engine.engine->liveness_round({});
  std::vector<std::uint64_t> kept;
  for (const auto& e : log->entries()) kept.push_back(e.height);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{2, 3}));

  engine.engine->set_durable_height(3);
  engine.engine->liveness_round({});
  EXPECT_TRUE(log->entries().empty());
}

}  // namespace
}  // namespace networking::consensus_test
