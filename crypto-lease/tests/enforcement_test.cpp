#include "crypto_lease/enforcement.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "lease_test_support.hpp"

namespace crypto_lease {
namespace {

using testing::filled_id;
using testing::HandClock;
using testing::key_of;
using testing::kMinute;
using testing::kNow;
using testing::verifying_key_of;

class LeaseEnforcerTest : public ::testing::Test {
 protected:
  LeaseEnforcerTest() { enforcer.add_validator_key("validator-a", verifying_key_of(key)); }

  // A lease of validator-a issued at kNow, expiring a minute later with 2 s of grace.
  Lease lease(std::uint8_t id = 1, std::string holder = "holder",
              std::uint64_t duration = kMinute) const {
    return Lease::sign(Lease::create(ResourceType::ATU, filled_id(id), std::move(holder),
                                     "validator-a", duration, 2'000, {}, HandClock(kNow).handle()),
                       key);
  }

  const platform::Ed25519SigningKey key = key_of(1);
  HandClock clock{kNow};
  LeaseEnforcer enforcer{clock.handle()};
};

constexpr std::int64_t kExpiry = kNow + static_cast<std::int64_t>(kMinute);

TEST_F(LeaseEnforcerTest, AcceptanceAllowsForClockSkewButAuthorityDoesNot) {
  EXPECT_EQ(enforcer.clock_skew_tolerance_ms(), 5'000u);
  struct Case {
    std::int64_t now;  // from the expiry
    bool accepted;
  };
  const Case cases[] = {{-1, true}, {0, true}, {4'999, true}, {5'000, false}, {60'000, false}};
  for (const auto& c : cases) {
    LeaseEnforcer fresh(clock.handle());
    fresh.add_validator_key("validator-a", verifying_key_of(key));
    clock.set(kExpiry + c.now);
    const auto accepted = fresh.accept_lease(lease());
    EXPECT_EQ(static_cast<bool>(accepted), c.accepted) << c.now;
    if (c.accepted) {
      // Accepted within the tolerance, yet already expired for use.
      const auto authority = fresh.check_authority(ResourceType::ATU, filled_id(1));
      EXPECT_EQ(static_cast<bool>(authority), c.now < 0) << c.now;
      if (!authority) {
        EXPECT_EQ(authority.error().kind(), LeaseErrorKind::LeaseExpired);
      }
    } else {
      EXPECT_EQ(accepted.error().kind(), LeaseErrorKind::LeaseExpired);
      EXPECT_EQ(fresh.active_lease_count(), 0u);
    }
  }
}

TEST_F(LeaseEnforcerTest, WithoutToleranceAcceptanceAndAuthorityAgree) {
  for (const std::int64_t offset : {-2, -1, 0, 1}) {
    LeaseEnforcer strict = LeaseEnforcer::with_clock_skew_tolerance(0, clock.handle());
    strict.add_validator_key("validator-a", verifying_key_of(key));
    clock.set(kExpiry + offset);
    const bool accepted = static_cast<bool>(strict.accept_lease(lease()));
    EXPECT_EQ(accepted, offset < 0) << offset;
    // Authority is asked of the lease accepted at the same instant, or of none.
    EXPECT_EQ(static_cast<bool>(strict.check_authority(ResourceType::ATU, filled_id(1))), accepted)
        << offset;
  }
}

TEST_F(LeaseEnforcerTest, AFarFutureLeaseIsNotTakenForExpired) {
  ASSERT_TRUE(enforcer.accept_lease(lease(1, "holder", std::numeric_limits<std::uint64_t>::max())));
  EXPECT_TRUE(enforcer.check_authority(ResourceType::ATU, filled_id(1)));
}

TEST_F(LeaseEnforcerTest, GraceWindow) {
  ASSERT_TRUE(enforcer.accept_lease(lease()));
  struct Case {
    std::int64_t reference;  // from the expiry
    std::int64_t now;        // from the expiry
    bool within;
  };
  const Case cases[] = {{0, -10, false}, {-1, -10, true},   {-1, 1'999, true},
                        {-1, 2'000, false}, {-5'000, 0, true}, {1, -10, false}};
  for (const auto& c : cases) {
    clock.set(kExpiry + c.now);
    EXPECT_EQ(enforcer.check_grace_window(ResourceType::ATU, filled_id(1),
                                          static_cast<std::uint64_t>(kExpiry + c.reference)),
              c.within)
        << c.reference << " " << c.now;
  }
  EXPECT_FALSE(enforcer.check_grace_window(ResourceType::Object, filled_id(1), 0));
}

TEST_F(LeaseEnforcerTest, TheIssuerIsCheckedBeforeTheSignature) {
  Lease unknown = lease();
  unknown.issuer = "validator-b";  // also breaks the signature
  const auto refused = enforcer.accept_lease(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LeaseErrorKind::UnknownValidator);

  // A sound signature by a validator nobody registered.
  const auto other = key_of(2);
  const Lease foreign = Lease::sign(Lease::create(ResourceType::ATU, filled_id(1), "h",
                                                  "validator-b", kMinute, 0, {}, clock.handle()),
                                    other);
  EXPECT_EQ(enforcer.accept_lease(foreign).error().kind(), LeaseErrorKind::UnknownValidator);
  enforcer.add_validator_key("validator-b", verifying_key_of(other));
  EXPECT_TRUE(enforcer.accept_lease(foreign));
}

TEST_F(LeaseEnforcerTest, ABadSignatureIsASignatureFailureAndChangesNothing) {
  ASSERT_TRUE(enforcer.accept_lease(lease(1, "first")));
  Lease forged = lease(1, "second");
  forged.expires_at_ms += kMinute;
  const auto refused = enforcer.accept_lease(forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LeaseErrorKind::SignatureFailure);
  EXPECT_EQ(refused.error().to_string(), "Signature error: signature does not verify");
  EXPECT_EQ(enforcer.check_authority(ResourceType::ATU, filled_id(1))->holder, "first");

  // A key replaced for the same id: leases under the former key no longer verify.
  enforcer.add_validator_key("validator-a", verifying_key_of(key_of(3)));
  EXPECT_EQ(enforcer.accept_lease(lease(2)).error().kind(), LeaseErrorKind::SignatureFailure);
}

TEST_F(LeaseEnforcerTest, ReplacingAndRemovingLeases) {
  ASSERT_TRUE(enforcer.accept_lease(lease(1, "first")));
  ASSERT_TRUE(enforcer.accept_lease(lease(2, "other")));
  ASSERT_TRUE(enforcer.accept_lease(lease(1, "second")));
  EXPECT_EQ(enforcer.active_lease_count(), 2u);

  // The caller's copy stays usable while the same resource is removed from this thread.
  const auto held = enforcer.check_authority(ResourceType::ATU, filled_id(1));
  ASSERT_TRUE(held);
  const auto removed = enforcer.remove_lease(ResourceType::ATU, filled_id(1));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->holder, "second");
  EXPECT_EQ(*removed, *held);
  EXPECT_FALSE(enforcer.remove_lease(ResourceType::ATU, filled_id(1)));
  EXPECT_EQ(enforcer.check_authority(ResourceType::ATU, filled_id(1)).error().kind(),
            LeaseErrorKind::NoLeaseFound);
  EXPECT_EQ(enforcer.active_lease_count(), 1u);
}

// Threads accept, check, test the grace window and remove leases of four resources, and swap
// the issuer's key, all at once; the sanitizer build watches for races and the deadline for a
// deadlock.
TEST_F(LeaseEnforcerTest, ConcurrentUseOfAFewResources) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::vector<Lease> leases;
  for (std::uint8_t id = 0; id < 4; ++id) leases.push_back(lease(id, "holder-" + std::to_string(id)));
  const auto verifier = verifying_key_of(key);

  std::atomic<int> accepted{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const Lease& mine = leases[static_cast<std::size_t>(round + t) % leases.size()];
        switch ((round + t) % 4) {
          case 0:
            if (enforcer.accept_lease(mine)) accepted.fetch_add(1);
            break;
          case 1: {
            const auto held = enforcer.check_authority(mine.resource_type, mine.resource_id);
            if (held && held->holder != mine.holder) wrong = true;
            if (!held && held.error().kind() != LeaseErrorKind::NoLeaseFound) wrong = true;
            break;
          }
          case 2:
            if (const auto removed = enforcer.remove_lease(mine.resource_type, mine.resource_id);
                removed && removed->holder != mine.holder) {
              wrong = true;
            }
            break;
          default:
            enforcer.check_grace_window(mine.resource_type, mine.resource_id, 0);
            if (t == 0) enforcer.add_validator_key("validator-a", verifier);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(accepted.load(), kThreads * kRounds / 4);
  EXPECT_LE(enforcer.active_lease_count(), leases.size());
}

}  // namespace
}  // namespace crypto_lease
