// The view-change rules over plain values: the leader rule, the timers, the view a request
// asks for, when a vote holds its validator, and which received requests count.
#include "networking/consensus/view_change_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace networking::consensus {
namespace {

using namespace std::chrono_literals;

// The largest height or view, used to exercise wrap-around and the upper edges.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

TEST(LeaderRule, EntryHeightPlusViewModuloTheEligibleCount) {
  struct Case {
    std::uint64_t height;
    std::uint64_t view;
    std::size_t eligible;
    std::optional<std::size_t> leader;
  };
  for (const Case& c : std::vector<Case>{
           {1, 0, 0, std::nullopt},  // nobody to lead
           {1, 0, 1, 0},
           {1, 0, 3, 1},
           {1, 1, 3, 2},
           {1, 2, 3, 0},
           {7, 5, 4, 0},
           // The addition wraps at 2^64: (2^64 - 1 + 2) mod 2^64 = 1, and 1 mod 3 = 1.
           {kTop, 2, 3, 1},
           {kTop, 0, 7, static_cast<std::size_t>(kTop % 7)},
       }) {
    EXPECT_EQ(leader_index(c.height, c.view, c.eligible), c.leader)
        << "height " << c.height << " view " << c.view << " of " << c.eligible;
  }
}

TEST(ViewChangeTimers, TheLeaderTimeoutAndTheCooldownStartAtTheirFullLength) {
  const ViewChangeInstant start = ViewChangeInstant(100h);
  struct Case {
    std::chrono::milliseconds since;
    bool timed_out;
    bool cooled;
  };
  // The cooldown is 5s and the leader timeout 30s, both reached at exactly their length. A
  // negative elapsed time satisfies neither.
  for (const Case& c : std::vector<Case>{
           {0ms, false, false},
           {4999ms, false, false},
           {5000ms, false, true},
           {29999ms, false, true},
           {30000ms, true, true},
           {-1000ms, false, false},  // a clock read before the mark
       }) {
    // Argument order differs: leader_timed_out takes the current time first, cooled_down takes the
    // mark first.
    EXPECT_EQ(leader_timed_out(start + c.since, start), c.timed_out) << c.since.count();
    EXPECT_EQ(cooled_down(start, start + c.since), c.cooled) << c.since.count();
  }
  // With no earlier request there is no cooldown to wait out.
  EXPECT_TRUE(cooled_down(std::nullopt, start));  // no request sent yet
}

TEST(ViewChangeRequests, TheViewAskedForIsTheNextOrTheHighestAskedAlready) {
  struct Case {
    std::uint64_t view;
    std::uint64_t highest_asked;
    std::uint64_t request;
  };
  // The request is one past the current view, unless a higher view has already been asked for;
  // then it repeats that view. At kTop - 1 the next view is kTop.
  for (const Case& c : std::vector<Case>{
           {0, 0, 1},
           {4, 0, 5},
           {4, 3, 5},
           {4, 5, 5},
           {4, 9, 9},
           {kTop - 1, 0, kTop},
       }) {
    EXPECT_EQ(view_to_request(c.view, c.highest_asked), c.request)
        << "view " << c.view << ", asked " << c.highest_asked;
  }
}

TEST(ViewChangeRequests, AVoteHoldsItsValidatorOnlyAmongAnOddNumberWithNoEquivocation) {
  struct Case {
    bool voted;
    std::size_t eligible;
    bool equivocations;
    bool held;
  };
  // A vote holds only when one was cast, the eligible count is odd, and no equivocation is known.
  // Zero counts as even.
  for (const Case& c : std::vector<Case>{
           {true, 3, false, true},
           {true, 7, false, true},
           {false, 3, false, false},
           {true, 4, false, false},  // two halves would both be quorums
           {true, 0, false, false},
           {true, 3, true, false},   // someone signed two blocks
       }) {
    EXPECT_EQ(vote_holds_in_view(c.voted, c.eligible, c.equivocations), c.held)
        << c.voted << " " << c.eligible << " " << c.equivocations;
  }
}

TEST(ViewChangeRequests, AReceivedRequestsViewMustLieAboveOursAndWithinReach) {
  struct Case {
    std::uint64_t wanted;
    std::uint64_t current;
    std::optional<ViewChangeVerdict> verdict;
  };
  // A wanted view at or below ours is stale. It may lie at most kMaxViewChangeAhead above ours;
  // one further is too far.
  for (const Case& c : std::vector<Case>{
           {3, 3, ViewChangeVerdict::Stale},
           {2, 3, ViewChangeVerdict::Stale},
           {4, 3, std::nullopt},
           {3 + kMaxViewChangeAhead, 3, std::nullopt},
           {4 + kMaxViewChangeAhead, 3, ViewChangeVerdict::TooFarAhead},
           {kTop, 0, ViewChangeVerdict::TooFarAhead},
       }) {
    EXPECT_EQ(request_view_verdict(c.wanted, c.current), c.verdict)
        << c.wanted << " from " << c.current;
  }
}

TEST(ViewChangeRequests, ARequestCountsOnlyFromThePeerBoundToItsValidatorUnderItsKey) {
  platform::Ed25519PublicKey key{};
  key[0] = 1;
  platform::Ed25519PublicKey other = key;
  other[1] = 2;
  ValidatorIdentityBinding bound;
  bound.validator_id = "val-a";
  bound.peer_id = "peer-a";
  bound.public_key = key;
  ValidatorIdentityBinding to_another = bound;
  to_another.validator_id = "val-b";
  ValidatorIdentityBinding other_key = bound;
  other_key.public_key = other;
  struct Case {
    const char* what;
    std::optional<ValidatorIdentityBinding> binding;
    std::optional<platform::Ed25519PublicKey> trusted;
    bool counts;
  };
  // A request counts only when the peer's binding exists, names the request's validator, and
  // carries the trusted key. A missing trusted key refuses everything.
  for (const Case& c : std::vector<Case>{
           {"bound under the trusted key", bound, key, true},
           {"an unbound peer", std::nullopt, key, false},
           {"a peer bound to another validator", to_another, key, false},
           {"bound under another key", other_key, key, false},
           {"no trusted key", bound, std::nullopt, false},
       }) {
    EXPECT_EQ(delivered_by_bound_peer(c.binding, "val-a", c.trusted), c.counts) << c.what;
  }
}

TEST(ViewChangeRequests, ASenderThatCommittedFurtherSaysNothingOfThisHeight) {
  QuorumCert at_five;
  at_five.height = 5;
  EXPECT_FALSE(sender_ahead(std::nullopt, 4));
  // Only a certificate height strictly above ours puts the sender ahead. Equal or lower heights do
  // not.
  EXPECT_TRUE(sender_ahead(at_five, 4));
  EXPECT_FALSE(sender_ahead(at_five, 5));
  EXPECT_FALSE(sender_ahead(at_five, 6));
}

TEST(ViewChangeRequests, OneRequestPerValidatorCountedWhileItIsEligible) {
  // Requests arriving for one view, and how many count after each; val-x is not eligible.
  struct Step {
    std::string validator;
    std::size_t counted;
  };
  const std::vector<Step> steps = {
      {"val-a", 1}, {"val-a", 1}, {"val-x", 1}, {"val-b", 2}, {"val-x", 2}, {"val-c", 3},
  };
  std::vector<ViewChangeMessage> held;
  const auto eligible = [](std::string_view id) { return id != "val-x"; };
  for (const Step& step : steps) {
    const ViewChangeMessage message =
        ViewChangeMessage::create(4, std::nullopt, step.validator);
    EXPECT_EQ(record_request(held, message, eligible), step.counted) << step.validator;
  }
  // val-x is held but never counted, so four distinct validators are held while three count.
  EXPECT_EQ(held.size(), 4u);
  // A repeat takes the place of the earlier request.
  ViewChangeMessage later = ViewChangeMessage::create(4, std::nullopt, "val-a");
  later.signature = {7};
  record_request(held, later, eligible);
  EXPECT_EQ(held.size(), 4u);
  // The replacement keeps the earlier request's position, which for val-a is the front.
  EXPECT_EQ(held.front(), later);
}

}  // namespace
}  // namespace networking::consensus
