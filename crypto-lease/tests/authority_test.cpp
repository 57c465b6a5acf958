#include "crypto_lease/authority.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "lease_test_support.hpp"

namespace crypto_lease {
namespace {

using testing::filled_id;
using testing::HandClock;
using testing::kMinute;
using testing::kNow;

const platform::Ed25519SigningKey& authority_key() {
  static const auto key = testing::key_of(9);
  return key;
}

class LeaseAuthorityTest : public ::testing::Test {
 protected:
  LeaseResult<Lease> grant(ResourceType type = ResourceType::ATU, std::uint8_t id = 1,
                           std::uint64_t duration = kMinute, LeaseTerms terms = {}) {
    return authority.grant_lease(type, filled_id(id), "holder-" + std::to_string(id), duration,
                                 500, terms, authority_key());
  }

  HandClock clock{kNow};
  LeaseAuthority authority{"validator-a", clock.handle()};
};

TEST_F(LeaseAuthorityTest, AGrantIsSignedLoggedAndIndexed) {
  const auto lease = grant(ResourceType::Object, 4);
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->issuer, "validator-a");
  EXPECT_EQ(lease->holder, "holder-4");
  EXPECT_EQ(lease->expires_at_ms, static_cast<std::uint64_t>(kNow) + kMinute);
  EXPECT_EQ(lease->grace_period_ms, 500u);
  EXPECT_TRUE(lease->verify(testing::verifying_key_of(authority_key())));
  EXPECT_TRUE(authority.is_resource_leased(ResourceType::Object, filled_id(4)));
  ASSERT_EQ(authority.checkpoints().size(), 1u);
  EXPECT_EQ(authority.checkpoints()[0],
            (LeaseCheckpoint{lease->lease_id, {LeaseEvent::Granted{lease->expires_at_ms}},
                             ResourceType::Object, filled_id(4), "holder-4", kNow}));
}

TEST_F(LeaseAuthorityTest, TermsAtAndPastTheirLimits) {
  constexpr std::uint64_t kDay = 86'400'000;
  constexpr std::uint64_t kGiB = 1'073'741'824;
  struct Case {
    ResourceType type;
    std::uint64_t duration;
    LeaseTerms terms;
    const char* refusal;  // nullptr: granted with the terms as given
  };
  const Case cases[] = {
      {ResourceType::ATU, 999, {}, "Invalid lease terms: Duration must be at least 1 second"},
      {ResourceType::ATU, 1'000, {}, nullptr},
      {ResourceType::ATU, 604'800'000, {}, nullptr},
      {ResourceType::ATU, 604'800'001, {}, "Invalid lease terms: Duration cannot exceed 7 days"},
      {ResourceType::ATU, 0, {std::nullopt, kDay + 1, false},
       "Invalid lease terms: Duration must be at least 1 second"},  // duration first
      {ResourceType::ATU, kMinute, {std::nullopt, kDay, false}, nullptr},
      {ResourceType::ATU, kMinute, {std::nullopt, kDay + 1, false},
       "Invalid lease terms: ATU runtime cannot exceed 24 hours"},
      {ResourceType::Object, kMinute, {kGiB, std::nullopt, false}, nullptr},
      {ResourceType::Object, kMinute, {kGiB + 1, std::nullopt, true},
       "Invalid lease terms: Object state cannot exceed 1GB"},
      // The cap of the other type is carried, unchecked.
      {ResourceType::ATU, kMinute, {kGiB * 4, kDay, true}, nullptr},
      {ResourceType::Object, kMinute, {kGiB, kDay * 30, false}, nullptr},
  };
  for (const auto& c : cases) {
    LeaseAuthority fresh("validator-a", clock.handle());
    const auto lease =
        fresh.grant_lease(c.type, filled_id(1), "h", c.duration, 0, c.terms, authority_key());
    if (c.refusal) {
      ASSERT_FALSE(lease) << c.duration;
      EXPECT_EQ(lease.error().to_string(), c.refusal);
      EXPECT_TRUE(fresh.checkpoints().empty());
      EXPECT_FALSE(fresh.is_resource_leased(c.type, filled_id(1)));
    } else {
      ASSERT_TRUE(lease) << c.duration << ": " << lease.error();
      EXPECT_EQ(lease->terms, c.terms);
      EXPECT_EQ(lease->expires_at_ms, static_cast<std::uint64_t>(kNow) + c.duration);
      EXPECT_EQ(fresh.checkpoints().size(), 1u);
    }
  }
}

TEST_F(LeaseAuthorityTest, ALeasedResourceIsRefusedBeforeItsTermsEvenPastExpiry) {
  ASSERT_TRUE(grant());
  clock.set(kNow + 10 * kMinute);  // long expired, but nothing cleaned up
  const auto again = grant(ResourceType::ATU, 1, 5);  // bad terms as well
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), LeaseErrorKind::ResourceAlreadyLeased);
  EXPECT_EQ(authority.checkpoints().size(), 1u);

  // The same id under the other type is another resource.
  EXPECT_TRUE(grant(ResourceType::Object, 1));
  EXPECT_EQ(authority.checkpoints().size(), 2u);
}

TEST_F(LeaseAuthorityTest, ChangesToAResourceWithoutALeaseAppendNothing) {
  ASSERT_TRUE(grant(ResourceType::ATU, 1));
  const std::function<LeaseErrorKind()> operations[] = {
      [&] { return authority.renew_lease(ResourceType::ATU, filled_id(2), 10).error().kind(); },
      [&] { return authority.expire_lease(ResourceType::Object, filled_id(1)).error().kind(); },
      [&] { return authority.revoke_lease(ResourceType::ATU, filled_id(2), "r").error().kind(); },
  };
  for (const auto& operation : operations) EXPECT_EQ(operation(), LeaseErrorKind::NoLeaseFound);
  EXPECT_EQ(authority.checkpoints().size(), 1u);
}

TEST_F(LeaseAuthorityTest, RenewalMovesTheIndexedExpiryOnly) {
  const auto lease = grant();
  ASSERT_TRUE(lease);
  const std::uint64_t expiry = lease->expires_at_ms;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  clock.set(kNow + 2 * static_cast<std::int64_t>(kMinute));  // past the expiry: still renewed
  struct Step {
    std::uint64_t extension;
    std::uint64_t expected;
  };
  const Step steps[] = {{kMinute, expiry + kMinute},
                        {0, expiry + kMinute},  // logged all the same
                        {kMax, kMax},           // saturates instead of wrapping into the past
                        {1, kMax}};
  for (const auto& step : steps) {
    const auto renewed = authority.renew_lease(ResourceType::ATU, filled_id(1), step.extension);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(*renewed, step.expected);
    EXPECT_EQ(authority.checkpoints().back(),
              (LeaseCheckpoint{lease->lease_id, {LeaseEvent::Renewed{step.expected}},
                               ResourceType::ATU, filled_id(1), "holder-1",
                               kNow + 2 * static_cast<std::int64_t>(kMinute)}));
  }
  EXPECT_EQ(authority.checkpoints().size(), 5u);
  // The clean-up goes by the renewed expiry.
  EXPECT_TRUE(authority.cleanup_expired(expiry + kMinute).empty());
  EXPECT_TRUE(authority.is_resource_leased(ResourceType::ATU, filled_id(1)));
}

TEST_F(LeaseAuthorityTest, CleanupRemovesWhatExpiredByTheGivenTimeAndLeavesTheLog) {
  const auto early = grant(ResourceType::ATU, 1, kMinute);
  const auto late = grant(ResourceType::ATU, 2, 2 * kMinute);
  const auto exact = grant(ResourceType::Object, 3, kMinute);
  ASSERT_TRUE(early && late && exact);
  const std::uint64_t now = early->expires_at_ms;  // exactly the expiry of two of them
  auto expired = authority.cleanup_expired(now);
  std::sort(expired.begin(), expired.end(),
            [](const auto& a, const auto& b) { return a.holder < b.holder; });
  const std::vector<LeaseCheckpoint> expected = {
      {early->lease_id, {LeaseEvent::Expired{}}, ResourceType::ATU, filled_id(1), "holder-1",
       static_cast<std::int64_t>(now)},
      {exact->lease_id, {LeaseEvent::Expired{}}, ResourceType::Object, filled_id(3), "holder-3",
       static_cast<std::int64_t>(now)},
  };
  EXPECT_EQ(expired, expected);
  EXPECT_EQ(authority.checkpoints().size(), 3u);
  EXPECT_FALSE(authority.is_resource_leased(ResourceType::ATU, filled_id(1)));
  EXPECT_TRUE(authority.is_resource_leased(ResourceType::ATU, filled_id(2)));
  EXPECT_TRUE(authority.cleanup_expired(now).empty());
}

TEST_F(LeaseAuthorityTest, EachKindOfRemovalFreesTheResource) {
  struct Case {
    const char* name;
    std::function<void(LeaseAuthority&)> remove;
    std::optional<LeaseEvent> logged;  // nothing: the clean-up hands its checkpoint back instead
  };
  const Case cases[] = {
      {"expire",
       [](LeaseAuthority& a) { ASSERT_TRUE(a.expire_lease(ResourceType::ATU, filled_id(1))); },
       LeaseEvent{LeaseEvent::Expired{}}},
      {"revoke",
       [](LeaseAuthority& a) {
         ASSERT_TRUE(a.revoke_lease(ResourceType::ATU, filled_id(1), "misuse"));
       },
       LeaseEvent{LeaseEvent::Revoked{"misuse"}}},
      {"clean-up",
       [](LeaseAuthority& a) { ASSERT_EQ(a.cleanup_expired(~std::uint64_t{0}).size(), 1u); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    LeaseAuthority fresh("validator-a", clock.handle());
    const auto first = fresh.grant_lease(ResourceType::ATU, filled_id(1), "holder-1", kMinute, 0,
                                         {}, authority_key());
    ASSERT_TRUE(first);
    clock.set(kNow + 5);
    c.remove(fresh);
    EXPECT_FALSE(fresh.is_resource_leased(ResourceType::ATU, filled_id(1))) << c.name;
    if (c.logged) {
      ASSERT_EQ(fresh.checkpoints().size(), 2u) << c.name;
      EXPECT_EQ(fresh.checkpoints()[1], (LeaseCheckpoint{first->lease_id, *c.logged,
                                                         ResourceType::ATU, filled_id(1),
                                                         "holder-1", kNow + 5}))
          << c.name;
    } else {
      EXPECT_EQ(fresh.checkpoints().size(), 1u);
    }
    EXPECT_TRUE(fresh.grant_lease(ResourceType::ATU, filled_id(1), "holder-2", kMinute, 0, {},
                                  authority_key()))
        << c.name;
    clock.set(kNow);
  }
}

}  // namespace
}  // namespace crypto_lease
