// Engines whose validators all have keys in the list, blocks made pending without this
// validator's vote, and votes for those blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine_fixture.hpp"

namespace networking::consensus_test {

// "v00", "v01", ...
inline std::string vid(std::size_t i) { return fmt::format("v{:02}", i); }

// v00 .. v(n-1), each listed with its own fixed key, a public endpoint and stake 100.
inline std::vector<ValidatorInfo> keyed_validators(std::size_t n) {
  std::vector<ValidatorInfo> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(validator_info(vid(i)));
  return list;
}

// Makes `block` pending as if a relay had forwarded it: "relay" is nobody's id, so this
// validator does not vote for it.
inline consensus::BlockApplyResult pend(EngineFixture& f, const Block& block) {
  return f.engine->apply_external_block(block, "relay");
}

// A vote of `voter` for `block` in `view`, signed with the key of `signer` (the voter's own by
// default).
inline consensus::CommitVote vote_for(std::string_view voter, const Block& block,
                                      std::uint64_t view = 0, std::string_view signer = {},
                                      std::string_view chain = "chain") {
  return consensus::CommitVote::new_signed(bytes_of(chain), block.height, view, hash_bytes(block),
                                           std::string(voter),
                                           key_for(signer.empty() ? voter : signer));
}

// The ids under which the pending entry of `block` holds votes.
inline std::vector<std::string> counted(const EngineFixture& f, const Block& block) {
  std::vector<std::string> ids;
  if (const auto entry = f.engine->get_pending_block(block.height, block.hash())) {
    for (const auto& [id, vote] : entry->votes) ids.push_back(id);
  }
  return ids;
}

}  // namespace networking::consensus_test
