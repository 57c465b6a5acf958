// The engine's invariant checks: a broken one stops the process and says what broke; off, the
// check costs no evaluation.
#include "networking/consensus/invariant.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace networking::consensus {
namespace {

TEST(ConsensusInvariant, ABrokenOneStopsTheProcessSayingWhereAndWhat) {
  EXPECT_DEATH(
      {
        enable_invariant_checks();
        const int height = 7;
        CONSENSUS_INVARIANT(height < 7, "committed height moved from {} to {}", height, 6);
      },
      "consensus invariant broken at .*invariant_test\\.cpp:[0-9]+: height < 7: committed "
      "height moved from 7 to 6");
}

TEST(ConsensusInvariant, AKeptOneCostsNothingButTheCheck) {
  enable_invariant_checks();
  int formatted = 0;
  const auto count = [&] { return ++formatted; };
  CONSENSUS_INVARIANT(1 + 1 == 2, "{}", count());
  EXPECT_EQ(formatted, 0);
}

#if !defined(CONSENSUS_INVARIANTS)
TEST(ConsensusInvariant, OffNeitherTheConditionNorTheMessageIsEvaluated) {
  // Enabled for the rest of a process once enabled: a fresh process shows the default.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int evaluated = 0;
        CONSENSUS_INVARIANT(++evaluated < 0, "{}", ++evaluated);
        std::exit(evaluated == 0 && !invariant_checks_enabled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace networking::consensus
