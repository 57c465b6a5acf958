/*
 * Drives verify_release_authorization through tables of cases. Each case builds a validator list,
 * a block that carries the release after an older one, and a commit certificate signed by chosen
 * signers. It then checks the returned error and the single log line written. The cases pin down
 * the required signature share (fraction times validator count, rounded up and clamped), which
 * signers count (listed ids or an unambiguous text_b prefix, each once, under its own key), the
 * leader rule over height plus view, and the match between block, certificate and release. The
 * file also fixes the error display texts, the manifest digest check and the breaking-change
 * adoption threshold.
 */
#include "networking/release_auth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consensus_test_support.hpp"
#include "networking/consensus/hash_text.hpp"
#include "platform/digest.hpp"
#include "platform/text_codec.hpp"
#include "test_support/captured_log.hpp"

namespace networking::release_auth {
namespace {

using consensus::CommitVote;
using consensus::QuorumCert;
using consensus_test::bytes_of;
using consensus_test::key_for;
using consensus_test::leveled_lines;
using Error = ReleaseAuthError;

// Fraction rows use NaN to show that it asks for no share at all, leaving only the certificate's
// own quorum.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ids follow list position, so validator i is validator-i and a leader index computed from height
// and view maps straight to an id in the expected log lines.
std::string id_of(std::size_t i) { return "validator-" + std::to_string(i); }

// n validators whose keys are key_for(id); each text_b starts with "peer-{i}-".
std::vector<ValidatorInfo> validators_of(std::size_t n) {
  std::vector<ValidatorInfo> list;
  for (std::size_t i = 0; i < n; ++i) {
    // Each validator's listed key is the verifying half of key_for(its id), so a signer using
    // another key name under the same id is not counted.
    const auto key = key_for(id_of(i)).verifying_key();
    list.push_back({id_of(i),
                    {key.begin(), key.end()},
                    "198.51.100.7:9000",
                    "",
                    100,
                    "peer-" + std::to_string(i) + "-12D3KooW"});
  }
  return list;
}

// The manifest digest is the SHA-256 of the given text, so a release rebuilt from the same version
// and text matches by version and digest; every release built here is marked breaking.
ReleaseUpdate release_of(std::string version, std::string_view manifest, std::string proposer) {
  ReleaseUpdate release;
  release.version = std::move(version);
  release.manifest_sha256 = platform::sha256(platform::byte_view(manifest));
  release.breaking = true;
  release.proposer = std::move(proposer);
  return release;
}

// The older 0.9.0 release goes first, so the release under test is found only by looking past the
// first entry; prev_hash is fixed filler shared by every block built here.
Block block_with(const ReleaseUpdate& release, std::uint64_t height, std::uint64_t view) {
  Block block;
  block.height = height;
  block.view = view;
  block.prev_hash.assign(32, 0x42);
  block.release_updates.push_back(release_of("0.9.0", "older manifest", "someone"));
  block.release_updates.push_back(release);
  return block;
}

// A signer: the id it signs under and the name of the key it signs with.
struct Signer {
  std::string id;
  // Kept apart from id so a test can sign under one validator's id with another key, or under a
  // text_b prefix with the matching validator's key.
  std::string key;
};

// The first count validators, each signing under its own id with its own key.
std::vector<Signer> first_signers(std::size_t count) {
  std::vector<Signer> signers;
  for (std::size_t i = 0; i < count; ++i) signers.push_back({id_of(i), id_of(i)});
  return signers;
}

// Every vote signs the chain tag with the block's height, view and hash under signer.key, so the
// certificate matches the block unless a test alters one of them.
QuorumCert cert_for(const Block& block, const std::vector<Signer>& signers) {
  const auto hash = block.hash();
  std::vector<std::pair<std::string, CommitVote>> pairs;
  for (const Signer& signer : signers) {
    pairs.emplace_back(signer.id, CommitVote::new_signed(bytes_of("chain"), block.height,
                                                         block.view, {hash.begin(), hash.end()},
                                                         signer.id, key_for(signer.key)));
  }
  // With no signers the certificate is built by hand with the block's hash, height and view and no
  // signatures, instead of going through from_votes.
  if (pairs.empty()) {
    QuorumCert empty;
    empty.block_hash.assign(hash.begin(), hash.end());
    empty.height = block.height;
    empty.view = block.view;
    return empty;
  }
  return *QuorumCert::from_votes(pairs, bytes_of("chain"));
}

// Prefix of every refusal line; the message after it is shorter than the error's to_string text
// checked in DisplayTexts.
const std::string kWarn = "WARN RELEASE AUTH FAILED: ";

// One row: validators is the list length, signers sign the certificate, proposer goes into the
// release, and line is the one log line expected; height and view default to 10 and 1.
struct Case {
  const char* name;
  std::size_t validators;
  double fraction;
  std::vector<Signer> signers;
  std::string proposer;
  std::optional<Error> error;  // none: authorized
  std::string line;
  std::uint64_t height = 10;
  std::uint64_t view = 1;
};

// Builds everything fresh for each row so rows share no state. The captured log is opened just
// before the call, so it holds only the verifier's output; exactly one line is expected for
// success and refusal alike.
void run(const Case& c) {
  const auto validators = validators_of(c.validators);
  const ReleaseUpdate release = release_of("1.4.0", "manifest", c.proposer);
  const Block block = block_with(release, c.height, c.view);
  const QuorumCert cert = cert_for(block, c.signers);
  platform::log::CapturedLog log;
  const auto result = verify_release_authorization(release, block, cert, validators, c.fraction);
  if (c.error) {
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), *c.error) << c.name << ": " << result.error();
  } else {
    EXPECT_TRUE(result) << c.name << ": " << result.error();
  }
  EXPECT_EQ(leveled_lines(log), std::vector<std::string>{c.line}) << c.name;
}

// The required count is fraction times validator count, rounded up: 0.67 x 100 = 67, so 66 signers
// fail and 67 pass. The success line reports signers over validators as a rounded percentage, so
// 2/3 prints as 67%.
TEST(VerifyReleaseAuthorization, SignatureCountsQuorumAndLeader) {
  const std::vector<Case> cases = {
      // 0.67 x 3 = 2.01, rounded up.
      {"0.67 of 3 with 2", 3, 0.67, first_signers(2), id_of(2),
       Error{Error::InsufficientSignatures{2, 3, 0.67}},
       kWarn + "Insufficient QC signatures: 2 < 3 (67% required)"},
      {"0.67 of 3 with 3", 3, 0.67, first_signers(3), id_of(2), std::nullopt,
       "INFO RELEASE AUTHORIZED: v1.4.0 in block 10 with 3/3 signatures (100%)"},
      {"0.67 of 4 with 2", 4, 0.67, first_signers(2), id_of(3),
       Error{Error::InsufficientSignatures{2, 3, 0.67}},
       kWarn + "Insufficient QC signatures: 2 < 3 (67% required)"},
      {"0.67 of 4 with 3", 4, 0.67, first_signers(3), id_of(3), std::nullopt,
       "INFO RELEASE AUTHORIZED: v1.4.0 in block 10 with 3/4 signatures (75%)"},
      {"0.67 of 100 with 66", 100, 0.67, first_signers(66), id_of(11),
       Error{Error::InsufficientSignatures{66, 67, 0.67}},
       kWarn + "Insufficient QC signatures: 66 < 67 (67% required)"},
      {"0.67 of 100 with 67", 100, 0.67, first_signers(67), id_of(11), std::nullopt,
       "INFO RELEASE AUTHORIZED: v1.4.0 in block 10 with 67/100 signatures (67%)"},
      // No share asked, but the certificate still needs quorum_size(3) = 2 valid signers.
      {"fraction 0 with 1 of 3", 3, 0, first_signers(1), id_of(2),
       Error{Error::InvalidQcSignature{"Insufficient signatures: 1 < 2 required"}},
       kWarn + "QC signature verification failed: Insufficient signatures: 1 < 2 required"},
      {"fraction 0 with 2 of 3", 3, 0, first_signers(2), id_of(2), std::nullopt,
       "INFO RELEASE AUTHORIZED: v1.4.0 in block 10 with 2/3 signatures (67%)"},
      // (10 + 1) mod 4 = 3; (11 + 1) mod 4 = 0.
      {"not the leader at height 10", 4, 0.5, first_signers(4), id_of(0),
       Error{Error::ProposerNotLeader{id_of(3), id_of(0)}},
       kWarn + "Proposer validator-0 is not block leader validator-3 for height=10 view=1"},
      {"leader at height 11", 4, 0.5, first_signers(4), id_of(0), std::nullopt,
       "INFO RELEASE AUTHORIZED: v1.4.0 in block 11 with 4/4 signatures (100%)", 11, 1},
      {"not the leader at height 11", 4, 0.5, first_signers(4), id_of(3),
       Error{Error::ProposerNotLeader{id_of(0), id_of(3)}},
       kWarn + "Proposer validator-3 is not block leader validator-0 for height=11 view=1", 11, 1},
      // The sum wraps in 64 bits: (2^64 - 1 + 2) mod 3 = 1.
      {"height and view wrap", 3, 0.5, first_signers(3), id_of(1), std::nullopt,
       "INFO RELEASE AUTHORIZED: v1.4.0 in block 18446744073709551615 with 3/3 signatures (100%)",
       UINT64_MAX, 2},
  };
  for (const Case& c : cases) run(c);
}

// A signer counts only if it maps to a listed validator and uses that validator's key. An id
// repeated, or one validator reached both by id and by its text_b prefix, counts once, and a
// prefix matching several text_b counts for none. The certificate's own quorum check also reports
// 0 for made-up ids.
TEST(VerifyReleaseAuthorization, OnlyListedValidatorsWithTheirOwnKeysCount) {
  // Returns its argument unchanged, so a braced list of Signer pairs becomes a vector inside the
  // Case row.
  auto with = [](std::vector<Signer> signers) { return signers; };
  const std::vector<Case> cases = {
      {"made-up ids with fresh keys", 3, 0.67,
       with({{"made-up-1", "made-up-1"}, {"made-up-2", "made-up-2"}, {"made-up-3", "made-up-3"}}),
       id_of(2), Error{Error::InsufficientSignatures{0, 3, 0.67}},
       kWarn + "Insufficient QC signatures: 0 < 3 (67% required)"},
      {"made-up ids, no share asked", 3, 0,
       with({{"made-up-1", "made-up-1"}, {"made-up-2", "made-up-2"}}), id_of(2),
       Error{Error::InvalidQcSignature{"Insufficient signatures: 0 < 2 required"}},
       kWarn + "QC signature verification failed: Insufficient signatures: 0 < 2 required"},
      {"a real id with a foreign key", 3, 0.67,
       with({{id_of(0), "stranger"}, {id_of(1), id_of(1)}, {id_of(2), id_of(2)}}), id_of(2),
       Error{Error::InsufficientSignatures{2, 3, 0.67}},
       kWarn + "Insufficient QC signatures: 2 < 3 (67% required)"},
      {"one validator under its id and a text_b prefix", 3, 0.67,
       with({{id_of(0), id_of(0)}, {"peer-0-", id_of(0)}, {id_of(1), id_of(1)}}), id_of(2),
       Error{Error::InsufficientSignatures{2, 3, 0.67}},
       kWarn + "Insufficient QC signatures: 2 < 3 (67% required)"},
      {"the same id twice", 3, 0.67,
       with({{id_of(0), id_of(0)}, {id_of(0), id_of(0)}, {id_of(1), id_of(1)}}), id_of(2),
       Error{Error::InsufficientSignatures{2, 3, 0.67}},
       kWarn + "Insufficient QC signatures: 2 < 3 (67% required)"},
      {"a text_b prefix stands for its validator", 3, 0.67,
       with({{"peer-0-", id_of(0)}, {id_of(1), id_of(1)}, {id_of(2), id_of(2)}}), id_of(2),
       std::nullopt, "INFO RELEASE AUTHORIZED: v1.4.0 in block 10 with 3/3 signatures (100%)"},
      {"a prefix of several text_b", 3, 0.67,
       with({{"peer-", id_of(0)}, {id_of(1), id_of(1)}, {id_of(2), id_of(2)}}), id_of(2),
       Error{Error::InsufficientSignatures{2, 3, 0.67}},
       kWarn + "Insufficient QC signatures: 2 < 3 (67% required)"},
  };
  for (const Case& c : cases) run(c);

  // Counted, then checked: a listed signer with a bad signature fails the certificate.
  const auto validators = validators_of(3);
  const ReleaseUpdate release = release_of("1.4.0", "manifest", id_of(2));
  const Block block = block_with(release, 10, 1);
  QuorumCert cert = cert_for(block, first_signers(3));
  // validator-1's entry now carries validator-0's signature. The share check still reaches 3 of 3,
  // and the refusal comes from signature verification naming validator-1.
  cert.signatures[1].signature = cert.signatures[0].signature;
  platform::log::CapturedLog log;
  const auto result = verify_release_authorization(release, block, cert, validators, 0.67);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (Error{Error::InvalidQcSignature{"Invalid signature from validator-1"}}));
  EXPECT_EQ(leveled_lines(log),
            std::vector<std::string>{kWarn + "QC signature verification failed: Invalid signature "
                                             "from validator-1"});
}

// NaN and negative fractions require no share, so only the certificate quorum of 2 of 3 applies. A
// required count too large for 64 bits, infinity included, becomes UINT64_MAX, and the log prints
// the fraction times 100 in full decimal.
TEST(VerifyReleaseAuthorization, FractionsOutOfRangeAndAnEmptyList) {
  const std::vector<Case> cases = {
      {"NaN asks nothing", 3, kNaN, first_signers(1), id_of(2),
       Error{Error::InvalidQcSignature{"Insufficient signatures: 1 < 2 required"}},
       kWarn + "QC signature verification failed: Insufficient signatures: 1 < 2 required"},
      {"negative asks nothing", 3, -1, first_signers(1), id_of(2),
       Error{Error::InvalidQcSignature{"Insufficient signatures: 1 < 2 required"}},
       kWarn + "QC signature verification failed: Insufficient signatures: 1 < 2 required"},
      {"NaN with a quorum", 3, kNaN, first_signers(2), id_of(2), std::nullopt,
       "INFO RELEASE AUTHORIZED: v1.4.0 in block 10 with 2/3 signatures (67%)"},
      {"1e300 asks the most", 3, 1e300, first_signers(3), id_of(2),
       Error{Error::InsufficientSignatures{3, UINT64_MAX, 1e300}},
       kWarn + "Insufficient QC signatures: 3 < 18446744073709551615 (" +
           "100000000000000007629703079084894925347346855150656811701601734206211380288125794484"
           "142188964691784076639747577138548761372210387844799938291815611350519830750167649856"
           "488981626536368095414607314235151058373458986890825155659063617715863205282622390509"
           "284183439858617103083735673849899204570498157510656% required)"},
      {"infinity asks the most", 3, INFINITY, first_signers(3), id_of(2),
       Error{Error::InsufficientSignatures{3, UINT64_MAX, INFINITY}},
       kWarn + "Insufficient QC signatures: 3 < 18446744073709551615 (inf% required)"},
      // No validators, no leader; the signers are in no list and count for nothing.
      {"an empty list", 0, 0.67, first_signers(2), id_of(0),
       Error{Error::ProposerNotLeader{"", id_of(0)}},
       kWarn + "Proposer validator-0 is not block leader  for height=10 view=1"},
  };
  for (const Case& c : cases) run(c);
}

// Each refusal keeps the four-signer certificate for the original block and changes one input: the
// block, the release version or the manifest digest.
TEST(VerifyReleaseAuthorization, TheBlockMustBeCertifiedAndCarryTheRelease) {
  const auto validators = validators_of(4);
  const ReleaseUpdate release = release_of("1.4.0", "manifest", id_of(3));
  const Block block = block_with(release, 10, 1);
  const QuorumCert cert = cert_for(block, first_signers(4));

  struct Refusal {
    const char* name;
    ReleaseUpdate release;
    Block block;
    Error error;
    std::string line;
  };
  Block other_block = block;
  // Only the view changes, yet the block's hash no longer equals the certificate's hash, and that
  // alone refuses it.
  other_block.view = 2;
  const auto hash = block.hash();
  const auto other_hash = other_block.hash();
  ReleaseUpdate other_manifest = release;
  // Flipping one bit of the digest keeps the version unchanged, so this refusal shows that the
  // digest is part of the lookup in the block.
  other_manifest.manifest_sha256[0] ^= 1;
  const std::vector<Refusal> refusals = {
      {"another block", release, other_block, Error{Error::BlockHashMismatch{}},
       kWarn + "Block hash mismatch: " + consensus::hex8(other_hash) + " vs " +
           consensus::hex8(hash)},
      {"another version", release_of("1.4.1", "manifest", id_of(3)), block,
       Error{Error::ReleaseNotInBlock{"1.4.1", 10}}, kWarn + "Release v1.4.1 not in block 10"},
      {"another manifest", other_manifest, block, Error{Error::ReleaseNotInBlock{"1.4.0", 10}},
       kWarn + "Release v1.4.0 not in block 10"},
  };
  for (const Refusal& r : refusals) {
    platform::log::CapturedLog log;
    // For a hash mismatch, the log line prints the block's hash first and the certificate's hash
    // second.
    const auto result = verify_release_authorization(r.release, r.block, cert, validators, 0.67);
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error(), r.error) << r.name;
    EXPECT_EQ(leveled_lines(log), std::vector<std::string>{r.line}) << r.name;
  }

  // Only version and manifest identify the release in the block.
  ReleaseUpdate same_identity = release;
  same_identity.text_a = "other notes";
  same_identity.breaking = false;
  EXPECT_TRUE(verify_release_authorization(same_identity, block, cert, validators, 0.67));

  // A certificate hash that is a prefix of the block's hash is not equal to it.
  QuorumCert short_hash = cert;
  // The four remaining bytes equal the start of the block's hash; the log prints this certificate
  // side as hex of exactly those bytes.
  short_hash.block_hash.resize(4);
  platform::log::CapturedLog log;
  const auto result = verify_release_authorization(release, block, short_hash, validators, 0.67);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error{Error::BlockHashMismatch{}});
  EXPECT_EQ(leveled_lines(log),
            std::vector<std::string>{kWarn + "Block hash mismatch: " + consensus::hex8(hash) +
                                     " vs " + platform::hex_encode(short_hash.block_hash)});
}

// to_string prints fraction times 100 in plain decimal with no exponent (0.665 as 66.5, 1.5e-5 as
// 0.0015, 1e300 as 1 and 302 zeros). It keeps the sign of -0, writes NaN and signed infinity as
// words, and writes digests as full hex.
TEST(ReleaseAuthError, DisplayTexts) {
  // The fill values only make the two digests differ and show that all 32 bytes of each are
  // written.
  platform::Sha256Digest expected, got;
  expected.fill(0xAB);
  got.fill(0x01);
  const std::pair<Error, std::string> cases[] = {
      {Error{Error::InsufficientSignatures{2, 3, 0.67}},
       "Insufficient QC signatures for release authorization: 2 < 3 (67% required)"},
      {Error{Error::InsufficientSignatures{2, 3, 0.665}},
       "Insufficient QC signatures for release authorization: 2 < 3 (66.5% required)"},
      {Error{Error::InsufficientSignatures{0, 0, 1.5e-5}},
       "Insufficient QC signatures for release authorization: 0 < 0 (0.0015% required)"},
      {Error{Error::InsufficientSignatures{0, 0, -0.0}},
       "Insufficient QC signatures for release authorization: 0 < 0 (-0% required)"},
      {Error{Error::InsufficientSignatures{0, 0, 12345.678}},
       "Insufficient QC signatures for release authorization: 0 < 0 (1234567.8% required)"},
      {Error{Error::InsufficientSignatures{0, 0, 1e300}},
       "Insufficient QC signatures for release authorization: 0 < 0 (1" + std::string(302, '0') +
           "% required)"},
      {Error{Error::InsufficientSignatures{0, 0, kNaN}},
       "Insufficient QC signatures for release authorization: 0 < 0 (NaN% required)"},
      {Error{Error::InsufficientSignatures{0, 0, -INFINITY}},
       "Insufficient QC signatures for release authorization: 0 < 0 (-inf% required)"},
      {Error{Error::InvalidQcSignature{"Duplicate signer detected: v1"}},
       "Invalid QC signature: Duplicate signer detected: v1"},
      {Error{Error::ProposerNotLeader{"a", "b"}},
       "Release proposer is not block leader: expected a got b"},
      {Error{Error::ReleaseNotInBlock{"2.0", 7}}, "Release v2.0 not found in block 7"},
      {Error{Error::BlockHashMismatch{}}, "Block hash does not match QC block_hash"},
      {Error{Error::ManifestMismatch{expected, got}},
       "Manifest SHA256 mismatch: expected "
       "abababababababababababababababababababababababababababababababab got "
       "0101010101010101010101010101010101010101010101010101010101010101"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// The given bytes are hashed and the whole digest is compared with the release's; a one-character
// change gives a different digest, and the error carries expected then got.
TEST(VerifyManifestHash, ComparesTheWholeDigest) {
  const ReleaseUpdate release = release_of("1.4.0", "manifest", "p");
  const auto digest = platform::sha256(platform::byte_view("manifest"));
  {
    platform::log::CapturedLog log;
    EXPECT_TRUE(verify_manifest_hash(platform::byte_view("manifest"), release));
    EXPECT_EQ(leveled_lines(log), std::vector<std::string>{"INFO MANIFEST VERIFIED: v1.4.0 hash=" +
                                                           consensus::hex8(digest)});
  }
  platform::log::CapturedLog log;
  const auto result = verify_manifest_hash(platform::byte_view("manifest!"), release);
  ASSERT_FALSE(result);
  const auto other = platform::sha256(platform::byte_view("manifest!"));
  EXPECT_EQ(result.error(), (Error{Error::ManifestMismatch{digest, other}}));
  EXPECT_EQ(leveled_lines(log), std::vector<std::string>{"WARN MANIFEST HASH MISMATCH: expected " +
                                                         consensus::hex8(digest) + " got " +
                                                         consensus::hex8(other) + " for v1.4.0"});
}

// Non-breaking releases are adopted at once with no log line. Breaking ones need at least 67% of
// reporting peers on the exact version text, so 2/3 = 66.7% waits while 67/100 proceeds. A
// breaking release with no reports waits without logging.
TEST(CheckBreakingChangeAdoption, NeedsTwoThirdsOfThePeersOnTheExactVersion) {
  // on_version peers report the exact release version and the others report other; their keys
  // differ, so the map holds on_version + others entries.
  auto peers = [](std::size_t on_version, std::size_t others, std::string other = "1.9.9") {
    std::unordered_map<std::string, std::string> reported;
    for (std::size_t i = 0; i < on_version; ++i)
      reported["peer-" + std::to_string(i)] = "2.0.0-beta";
    for (std::size_t i = 0; i < others; ++i) reported["other-" + std::to_string(i)] = other;
    return reported;
  };
  struct Case {
    const char* name;
    bool breaking;
    std::unordered_map<std::string, std::string> reported;
    bool adopt;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"not breaking", false, peers(0, 5), true, {}},
      {"not breaking, no reports", false, {}, true, {}},
      {"no reports", true, {}, false, {}},
      {"67 of 100",
       true,
       peers(67, 33),
       true,
       {"INFO Breaking change v2.0.0-beta has 67.0% adoption (67/100), proceeding"}},
      {"2 of 3",
       true,
       peers(2, 1),
       false,
       {"INFO Breaking change v2.0.0-beta waiting for adoption: 66.7% (2/3) < 67%"}},
      {"all",
       true,
       peers(3, 0),
       true,
       {"INFO Breaking change v2.0.0-beta has 100.0% adoption (3/3), proceeding"}},
      {"a leading v does not count",
       true,
       peers(1, 3, "v2.0.0-beta"),
       false,
       {"INFO Breaking change v2.0.0-beta waiting for adoption: 25.0% (1/4) < 67%"}},
      {"another letter case does not count",
       true,
       peers(0, 2, "2.0.0-BETA"),
       false,
       {"INFO Breaking change v2.0.0-beta waiting for adoption: 0.0% (0/2) < 67%"}},
  };
  // One release is reused for every row; only its breaking flag changes per row.
  ReleaseUpdate release = release_of("2.0.0-beta", "m", "p");
  for (const Case& c : cases) {
    release.breaking = c.breaking;
    platform::log::CapturedLog log;
    EXPECT_EQ(check_breaking_change_adoption(release, c.reported), c.adopt) << c.name;
    EXPECT_EQ(leveled_lines(log), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace networking::release_auth
