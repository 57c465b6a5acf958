#include "networking/release_auth.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "networking/consensus/hash_text.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text_codec.hpp"

namespace networking::release_auth {

namespace {

using consensus::hex8;

// Texts of doubles that are not numbers, alike in every form below.
std::string_view non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// The shortest plain decimal that reads back as the same double: "67", "66.5", "0.001", and
// 1e302 as a 1 and 302 zeros; never an exponent.
std::string shortest_decimal(double value) {
  if (!std::isfinite(value)) return std::string(non_finite_text(value));
  // The shortest round-trip digits come in scientific form: [-]d[.ddd]e(+|-)dd.
  char scientific[32];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                  std::chars_format::scientific)
                        .ptr;
  const char* p = scientific;
  std::string out;
  if (*p == '-') out.push_back(*p++);
  std::string digits;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  ++p;
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);
  const int count = static_cast<int>(digits.size());
  if (exponent >= count - 1) {  // a whole number
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// `decimals` fraction digits, rounded as printf rounds.
std::string fixed_decimal(double value, int decimals) {
  if (!std::isfinite(value)) return std::string(non_finite_text(value));
  char text[400];  // a sign, 309 integer digits, the point and the decimals
  const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

// fraction x n rounded up as a count, clamped before the conversion, which would be undefined
// for a value out of range.
std::uint64_t required_signatures(double fraction, std::size_t validator_count) {
  const double wanted = std::ceil(fraction * static_cast<double>(validator_count));
  if (!(wanted > 0)) return 0;                              // NaN, negative, zero
  if (wanted >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
  return static_cast<std::uint64_t>(wanted);
}

// The entries of `certificate` that count for the list: each names a listed validator (by its
// id, or by a prefix of the text_b of exactly one entry) and carries that validator's key. The
// first such entry of each validator is kept, in certificate order; the rest are dropped.
consensus::QuorumCert counted_signers(const consensus::QuorumCert& certificate,
                                      std::span<const ValidatorInfo> validators) {
  std::unordered_map<std::string_view, std::size_t> by_id;
  for (std::size_t i = 0; i < validators.size(); ++i) by_id.emplace(validators[i].id, i);
  // text_b in sorted order: the entries a prefix matches lie side by side from its lower bound.
  std::vector<std::pair<std::string_view, std::size_t>> by_text_b;
  by_text_b.reserve(validators.size());
  for (std::size_t i = 0; i < validators.size(); ++i)
    by_text_b.emplace_back(validators[i].text_b, i);
  std::sort(by_text_b.begin(), by_text_b.end());

  const auto resolve = [&](std::string_view id) -> std::optional<std::size_t> {
    if (const auto it = by_id.find(id); it != by_id.end()) return it->second;
    if (id.empty()) return std::nullopt;
    auto it = std::lower_bound(by_text_b.begin(), by_text_b.end(),
                               std::pair<std::string_view, std::size_t>(id, 0));
    if (it == by_text_b.end() || !it->first.starts_with(id)) return std::nullopt;
    const auto next = std::next(it);
    if (next != by_text_b.end() && next->first.starts_with(id)) return std::nullopt;  // ambiguous
    return it->second;
  };

  consensus::QuorumCert counted;
  counted.chain_id = certificate.chain_id;
  counted.block_hash = certificate.block_hash;
  counted.height = certificate.height;
  counted.view = certificate.view;
  counted.timestamp = certificate.timestamp;
  std::vector<bool> seen(validators.size(), false);
  for (const consensus::QcSignatureEntry& entry : certificate.signatures) {
    const auto index = resolve(entry.validator_id);
    if (!index || seen[*index]) continue;
    const auto& key = validators[*index].key_bytes;
    if (!std::equal(key.begin(), key.end(), entry.public_key.begin(), entry.public_key.end())) {
      continue;
    }
    seen[*index] = true;
    counted.signatures.push_back(entry);
  }
  return counted;
}

ReleaseAuthResult refuse(ReleaseAuthError error) { return error; }

}  // namespace

std::string ReleaseAuthError::to_string() const {
  struct Text {
    std::string operator()(const InsufficientSignatures& e) const {
      return fmt::format(
          "Insufficient QC signatures for release authorization: {} < {} ({}% required)", e.got,
          e.required, shortest_decimal(e.fraction * 100));
    }
    std::string operator()(const InvalidQcSignature& e) const {
      return fmt::format("Invalid QC signature: {}", e.error);
    }
    std::string operator()(const ProposerNotLeader& e) const {
      return fmt::format("Release proposer is not block leader: expected {} got {}", e.expected,
                         e.got);
    }
    std::string operator()(const ReleaseNotInBlock& e) const {
      return fmt::format("Release v{} not found in block {}", e.version, e.height);
    }
    std::string operator()(const BlockHashMismatch&) const {
      return "Block hash does not match QC block_hash";
    }
    std::string operator()(const ManifestMismatch& e) const {
      return fmt::format("Manifest SHA256 mismatch: expected {} got {}",
                         platform::hex_encode(e.expected), platform::hex_encode(e.got));
    }
  };
  return std::visit(Text{}, value);
}

std::ostream& operator<<(std::ostream& out, const ReleaseAuthError& error) {
  return out << error.to_string();
}

void throw_exception_from_error(const ReleaseAuthError& error, const boost::source_location&) {
  throw platform::Error(error.to_string());
}

ReleaseAuthResult verify_manifest_hash(platform::ByteView manifest, const ReleaseUpdate& release) {
  const platform::Sha256Digest hash = platform::sha256(manifest);
  if (hash == release.manifest_sha256) {
    LOG_INFO("MANIFEST VERIFIED: v{} hash={}", release.version, hex8(hash));
    return {};
  }
  LOG_WARN("MANIFEST HASH MISMATCH: expected {} got {} for v{}", hex8(release.manifest_sha256),
           hex8(hash), release.version);
  return refuse({ReleaseAuthError::ManifestMismatch{release.manifest_sha256, hash}});
}

ReleaseAuthResult verify_release_authorization(const ReleaseUpdate& release, const Block& block,
                                               const consensus::QuorumCert& certificate,
                                               std::span<const ValidatorInfo> validators,
                                               double fraction) {
  const platform::Sha256Digest hash = block.hash();
  if (!std::equal(hash.begin(), hash.end(), certificate.block_hash.begin(),
                  certificate.block_hash.end())) {
    LOG_WARN("RELEASE AUTH FAILED: Block hash mismatch: {} vs {}", hex8(hash),
             hex8(certificate.block_hash));
    return refuse({ReleaseAuthError::BlockHashMismatch{}});
  }

  const bool in_block = std::any_of(block.release_updates.begin(), block.release_updates.end(),
                                    [&](const ReleaseUpdate& carried) {
                                      return carried.version == release.version &&
                                             carried.manifest_sha256 == release.manifest_sha256;
                                    });
  if (!in_block) {
    LOG_WARN("RELEASE AUTH FAILED: Release v{} not in block {}", release.version, block.height);
    return refuse({ReleaseAuthError::ReleaseNotInBlock{release.version, block.height}});
  }

  const std::size_t n = validators.size();
  const std::uint64_t required = required_signatures(fraction, n);
  const consensus::QuorumCert counted = counted_signers(certificate, validators);
  const std::uint64_t got = counted.signatures.size();
  if (got < required) {
    LOG_WARN("RELEASE AUTH FAILED: Insufficient QC signatures: {} < {} ({}% required)", got,
             required, fixed_decimal(fraction * 100, 0));
    return refuse({ReleaseAuthError::InsufficientSignatures{got, required, fraction}});
  }

  if (auto checked = counted.verify_signatures(n); !checked) {
    LOG_WARN("RELEASE AUTH FAILED: QC signature verification failed: {}", checked.error());
    return refuse({ReleaseAuthError::InvalidQcSignature{checked.error()}});
  }

  // No validators, no leader: refused here, before the leader rule would divide by zero.
  const std::string_view expected =
      n == 0 ? std::string_view()
             : std::string_view(validators[(block.height + block.view) % n].id);
  if (n == 0 || release.proposer != expected) {
    LOG_WARN("RELEASE AUTH FAILED: Proposer {} is not block leader {} for height={} view={}",
             release.proposer, expected, block.height, block.view);
    return refuse({ReleaseAuthError::ProposerNotLeader{std::string(expected), release.proposer}});
  }

  LOG_INFO("RELEASE AUTHORIZED: v{} in block {} with {}/{} signatures ({}%)", release.version,
           block.height, got, n,
           fixed_decimal(static_cast<double>(got) / static_cast<double>(n) * 100, 0));
  return {};
}

bool check_breaking_change_adoption(
    const ReleaseUpdate& release,
    const std::unordered_map<std::string, std::string>& reported_versions) {
  if (!release.breaking) return true;
  if (reported_versions.empty()) return false;
  const std::size_t matching = static_cast<std::size_t>(
      std::count_if(reported_versions.begin(), reported_versions.end(),
                    [&](const auto& entry) { return entry.second == release.version; }));
  const std::size_t total = reported_versions.size();
  const double share = static_cast<double>(matching) / static_cast<double>(total);
  const std::string percent = fixed_decimal(share * 100, 1);
  if (share >= 0.67) {
    LOG_INFO("Breaking change v{} has {}% adoption ({}/{}), proceeding", release.version, percent,
             matching, total);
    return true;
  }
  LOG_INFO("Breaking change v{} waiting for adoption: {}% ({}/{}) < 67%", release.version, percent,
           matching, total);
  return false;
}

}  // namespace networking::release_auth
