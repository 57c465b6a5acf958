// Keys, votes and log lines for the tests of the consensus records and release authorization.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "networking/consensus/vote.hpp"
#include "platform/digest.hpp"
#include "platform/ed25519.hpp"
#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus_test {

// A fixed key per name, so failures reproduce.
inline platform::Ed25519SigningKey key_for(std::string_view name) {
  return platform::Ed25519SigningKey::from_seed(
      platform::sha256(platform::byte_view(std::string("seed of ") + std::string(name))));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A 32-byte hash that stands for block `name`.
inline std::vector<std::uint8_t> hash_of(std::string_view name) {
  const auto digest = platform::sha256(platform::byte_view(name));
  return {digest.begin(), digest.end()};
}

// A vote of `validator_id`, signed with its own fixed key.
inline consensus::CommitVote vote_of(std::string_view validator_id, std::uint64_t height,
                                     std::uint64_t view, std::string_view block,
                                     std::string_view chain = "chain") {
  return consensus::CommitVote::new_signed(bytes_of(chain), height, view, hash_of(block),
                                           std::string(validator_id), key_for(validator_id));
}

// Each captured line as "LEVEL message" ("WARN Invalid public key in vote from v1").
inline std::vector<std::string> leveled_lines(const platform::log::CapturedLog& log) {
  const auto heads = log.untimed_lines();
  const auto messages = log.messages();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < heads.size() && i < messages.size(); ++i) {
    std::istringstream head(heads[i]);
    std::string level;
    head >> level;
    lines.push_back(level + " " + messages[i]);
  }
  return lines;
}

}  // namespace networking::consensus_test
