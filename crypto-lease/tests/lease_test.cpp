#include "crypto_lease/lease.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

#include "crypto_lease_test_paths.hpp"
#include "lease_test_support.hpp"
#include "run_command.hpp"
#include "platform/binary_record.hpp"
#include "platform/text_codec.hpp"

namespace crypto_lease {
namespace {

using testing::Bytes;
using testing::filled_id;
using testing::HandClock;
using testing::key_of;
using testing::verifying_key_of;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kNowMidSecond = 1'700'000'000'123;  // not on a whole second

Lease sample_lease(const HandClock& clock, LeaseTerms terms = {}) {
  return Lease::create(ResourceType::ATU, filled_id(7), "holder-1", "validator-a", 60'000, 2'000,
                       terms, clock.handle());
}

TEST(Lease, CreateReadsTheClockOnceAndLeavesTheLeaseUnsigned) {
  HandClock clock(kNowMidSecond);
  const LeaseTerms terms{5, std::nullopt, true};
  const Lease lease = sample_lease(clock, terms);
  EXPECT_EQ(lease.issued_at_ms, static_cast<std::uint64_t>(kNowMidSecond));
  EXPECT_EQ(lease.expires_at_ms, static_cast<std::uint64_t>(kNowMidSecond) + 60'000);
  EXPECT_EQ(lease.grace_period_ms, 2'000u);
  EXPECT_EQ(lease.terms, terms);
  EXPECT_EQ(lease.holder, "holder-1");
  EXPECT_EQ(lease.issuer, "validator-a");
  EXPECT_EQ(lease.resource_type, ResourceType::ATU);
  EXPECT_EQ(lease.resource_id, filled_id(7));
  EXPECT_EQ(lease.signature, platform::Ed25519Signature{});
}

TEST(Lease, MillisecondsAreWholeSecondsAndTruncatedNanoseconds) {
  const auto at = [](std::int64_t ns) {
    return LeaseClock::TimePoint(std::chrono::duration_cast<LeaseClock::TimePoint::duration>(
        std::chrono::nanoseconds(ns)));
  };
  EXPECT_EQ(LeaseClock::to_lease_ms(at(0)), 0u);
  EXPECT_EQ(LeaseClock::to_lease_ms(at(1'999'999)), 1u);
  EXPECT_EQ(LeaseClock::to_lease_ms(at(1'700'000'000'999'999'999)), 1'700'000'000'999u);
}

TEST(Lease, ExpiryAndGraceEdges) {
  HandClock clock(kNowMidSecond);
  const Lease lease = sample_lease(clock);  // expires kNowMidSecond + 60 s, grace 2 s
  const std::int64_t expiry = static_cast<std::int64_t>(lease.expires_at_ms);

  clock.set(expiry - 1);
  EXPECT_FALSE(lease.is_expired(clock.handle()));
  clock.set(expiry);
  EXPECT_TRUE(lease.is_expired(clock.handle()));

  struct Case {
    std::uint64_t grace;
    std::int64_t reference;  // from the expiry
    std::int64_t now;        // from the expiry
    bool within;
  };
  const Case cases[] = {
      {2'000, 0, -10, false},      // begun at the expiry: never, even with the clock before it
      {2'000, 0, 1'000, false},
      {2'000, -1, -10, true},
      {2'000, -1, 0, true},
      {2'000, -1, 1'999, true},    // the last millisecond of the grace period
      {2'000, -1, 2'000, false},
      {2'000, -1'000, 5'000, false},
      {0, -1, -1, true},           // no grace: only while the lease runs
      {0, -1, 0, false},
      {kMax, -1, 1'000'000'000, true},  // expiry + grace saturates instead of wrapping to 1970
  };
  for (const auto& c : cases) {
    Lease with_grace = lease;
    with_grace.grace_period_ms = c.grace;
    clock.set(expiry + c.now);
    EXPECT_EQ(with_grace.is_within_grace(static_cast<std::uint64_t>(expiry + c.reference),
                                         clock.handle()),
              c.within)
        << "grace " << c.grace << " reference " << c.reference << " now " << c.now;
  }
}

TEST(Lease, AnEndlessDurationSaturates) {
  HandClock clock(kNowMidSecond);
  const Lease lease = Lease::create(ResourceType::Object, filled_id(1), "h", "i", kMax, 0, {},
                                    clock.handle());
  EXPECT_EQ(lease.expires_at_ms, kMax);
  EXPECT_FALSE(lease.is_expired(clock.handle()));
}

TEST(LeaseDeathTest, AClockBefore1970IsFatal) {
  HandClock clock(-1);
  const Lease lease = sample_lease(HandClock(kNowMidSecond));
  EXPECT_DEATH(sample_lease(clock), "System time before UNIX epoch");
  EXPECT_DEATH(lease.is_expired(clock.handle()), "System time before UNIX epoch");
  EXPECT_DEATH(lease.is_within_grace(0, clock.handle()), "System time before UNIX epoch");
}

TEST(Lease, IdMatchesB3sumOfTheConcatenatedFields) {
  HandClock clock(kNowMidSecond);
  const Lease lease = sample_lease(clock);
  const auto input = Bytes()
                         .u8(1)  // ATU
                         .raw(filled_id(7))
                         .raw("holder-1", 8)
                         .raw("validator-a", 11)
                         .u64(static_cast<std::uint64_t>(kNowMidSecond))
                         .get();
  if (!platform::test_support::command_succeeds("b3sum --version")) {
    GTEST_SKIP() << "b3sum is not installed (scripts/install-deps)";
  }
  const auto b3sum =
      platform::test_support::run_command_with_input("b3sum --no-names", platform::text_view(input));
  ASSERT_TRUE(b3sum);
  EXPECT_EQ(platform::hex_encode(lease.lease_id) + "\n", *b3sum);
}

TEST(Lease, IdDependsOnTheConcatenationOnly) {
  const auto id = [](std::string holder, std::string issuer, std::int64_t at,
                     ResourceType type = ResourceType::ATU) {
    HandClock clock(at);
    return Lease::create(type, filled_id(3), std::move(holder), std::move(issuer), 1'000, 0, {},
                         clock.handle())
        .lease_id;
  };
  EXPECT_EQ(id("ab", "c", kNowMidSecond), id("ab", "c", kNowMidSecond));
  EXPECT_EQ(id("ab", "c", kNowMidSecond), id("a", "bc", kNowMidSecond));  // no separators between the texts
  EXPECT_NE(id("ab", "c", kNowMidSecond), id("ab", "c", kNowMidSecond + 1));
  EXPECT_NE(id("ab", "c", kNowMidSecond), id("ab", "c", kNowMidSecond, ResourceType::Object));
}

TEST(Lease, SigningBytesFollowTheSignedLayout) {
  HandClock clock(kNowMidSecond);
  struct Case {
    LeaseTerms terms;
    std::size_t options;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt, false}, 0},
      {{0x1122, std::nullopt, true}, 1},
      {{std::nullopt, 0x3344, false}, 1},
      {{0x1122, 0x3344, true}, 2},
  };
  for (const auto& c : cases) {
    Lease lease = sample_lease(clock, c.terms);
    lease.grace_period_ms = 0x0A0B;
    Bytes expected;
    expected.raw(lease.lease_id)
        .u32(1)
        .raw(filled_id(7))
        .text("holder-1")
        .text("validator-a")
        .u64(static_cast<std::uint64_t>(kNowMidSecond))
        .u64(static_cast<std::uint64_t>(kNowMidSecond) + 60'000)
        .u64(0x0A0B)
        .u8(c.terms.terms_flag ? 1 : 0);
    for (const auto& option : {c.terms.max_state_bytes, c.terms.max_runtime_ms}) {
      expected.u8(option ? 1 : 0);
      if (option) expected.u64(*option);
    }
    const auto bytes = lease.signing_bytes();
    EXPECT_EQ(bytes, expected.get()) << c.options << " options";
    EXPECT_EQ(bytes.size(), Lease::kSigningBytesBase + 8 + 11 + 8 * c.options);
  }
}

TEST(Lease, SignaturesAgreeWithPythonCryptography) {
  if (!platform::test_support::command_succeeds(
          "/usr/bin/python3 -c 'import cryptography.hazmat.primitives.asymmetric.ed25519'")) {
    GTEST_SKIP() << "/usr/bin/python3 has no cryptography module";
  }
  HandClock clock(kNowMidSecond);
  const auto ours = key_of(0x11);
  const Lease lease = Lease::sign(sample_lease(clock, {1, 2, true}), ours);
  const std::string python_seed(64, '2');  // 32 bytes of 0x22
  const auto peer = platform::test_support::run_command_with_input(
      "/usr/bin/python3 " CRYPTO_LEASE_TEST_DIR "/ed25519_peer.py " +
          platform::hex_encode(ours.verifying_key()) + " " +
          platform::hex_encode(lease.signing_bytes()) + " " +
          platform::hex_encode(lease.signature) + " " + python_seed,
      "");
  ASSERT_TRUE(peer);
  std::istringstream fields(*peer);
  std::string verified, public_hex, signature_hex;
  fields >> verified >> public_hex >> signature_hex;
  EXPECT_EQ(verified, "yes");

  // Python's signature over the same signing bytes, checked here.
  const auto public_key = platform::hex_decode(public_hex);
  const auto signature = platform::hex_decode(signature_hex);
  ASSERT_TRUE(public_key && signature && signature->size() == 64) << *peer;
  const auto python_key = key_of(0x22).verifying_key();
  EXPECT_EQ(*public_key, std::vector<std::uint8_t>(python_key.begin(), python_key.end()));
  Lease theirs = lease;
  std::copy(signature->begin(), signature->end(), theirs.signature.begin());
  const auto key = platform::Ed25519VerifyingKey::from_bytes(*public_key);
  ASSERT_TRUE(key);
  EXPECT_TRUE(theirs.verify(*key));
  EXPECT_FALSE(theirs.verify(verifying_key_of(ours)));
}

TEST(Lease, EverySignedFieldGuardsTheSignature) {
  HandClock clock(kNowMidSecond);
  const auto key = key_of(0x33);
  const auto verifier = verifying_key_of(key);
  const Lease signed_lease = Lease::sign(sample_lease(clock, {std::nullopt, 9, false}), key);
  ASSERT_TRUE(signed_lease.verify(verifier));

  struct Change {
    const char* field;
    std::function<void(Lease&)> apply;
  };
  const Change changes[] = {
      {"lease_id", [](Lease& l) { l.lease_id[31] ^= 1; }},
      {"resource_type", [](Lease& l) { l.resource_type = ResourceType::Object; }},
      {"resource_id", [](Lease& l) { l.resource_id[0] ^= 0x80; }},
      {"holder", [](Lease& l) { l.holder += "x"; }},
      {"issuer", [](Lease& l) { l.issuer = "validator-b"; }},
      {"issued_at_ms", [](Lease& l) { l.issued_at_ms -= 1; }},
      {"expires_at_ms", [](Lease& l) { l.expires_at_ms += 3'600'000; }},
      {"grace_period_ms", [](Lease& l) { l.grace_period_ms = 0; }},
      {"terms_flag", [](Lease& l) { l.terms.terms_flag = true; }},
      {"max_state_bytes", [](Lease& l) { l.terms.max_state_bytes = 0; }},
      {"max_runtime_ms", [](Lease& l) { l.terms.max_runtime_ms.reset(); }},
  };
  for (const auto& change : changes) {
    Lease lease = signed_lease;
    change.apply(lease);
    const auto refused = lease.verify(verifier);
    ASSERT_FALSE(refused) << change.field;
    EXPECT_EQ(refused.error().to_string(), "Signature error: signature does not verify");
    lease = signed_lease;  // the former value back
    EXPECT_TRUE(lease.verify(verifier)) << change.field;
  }
}

TEST(Lease, TheSignatureIsOutsideTheSignedBytes) {
  HandClock clock(kNowMidSecond);
  const auto key = key_of(0x44);
  const Lease unsigned_lease = sample_lease(clock);
  const Lease signed_lease = Lease::sign(unsigned_lease, key);
  EXPECT_NE(signed_lease.signature, platform::Ed25519Signature{});
  EXPECT_EQ(signed_lease.signing_bytes(), unsigned_lease.signing_bytes());
  const auto refused = unsigned_lease.verify(verifying_key_of(key));  // all zero
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LeaseErrorKind::SignatureFailure);
}

TEST(Lease, BinaryFormRoundTripsAndNamesItsRecords) {
  HandClock clock(kNowMidSecond);
  const Lease lease = Lease::sign(sample_lease(clock, {1, std::nullopt, true}), key_of(0x55));
  const auto bytes = platform::encode_record(lease);
  EXPECT_EQ(bytes.size(), platform::encoded_record_size(lease));
  const auto back = platform::decode_record<Lease>(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, lease);

  auto bad_type = bytes;
  bad_type[bad_type.size() - 4] = 2;  // the resource type comes last
  const auto type_error = platform::decode_record<Lease>(bad_type);
  ASSERT_FALSE(type_error);
  EXPECT_EQ(type_error.error().message.rfind("struct Lease: ", 0), 0u) << type_error.error().message;
  EXPECT_NE(type_error.error().message.find("variant index 0 <= i < 2"), std::string::npos);

  auto bad_marker = bytes;
  bad_marker[0] = 7;  // the first option marker of the terms
  const auto marker_error = platform::decode_record<Lease>(bad_marker);
  ASSERT_FALSE(marker_error);
  EXPECT_EQ(marker_error.error().message.rfind("struct LeaseTerms: ", 0), 0u);
}

}  // namespace
}  // namespace crypto_lease
