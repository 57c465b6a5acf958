// One entry of the consensus engine's validator list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace networking {

// A plain value; copies are deep. It has no binary form: the list is built locally, never sent.
struct ValidatorInfo {
  // The validator's id: votes, ejections and leader eligibility go by it.
  std::string id;
  // Carried with the entry.
  std::vector<std::uint8_t> key_bytes;
  // Leader eligibility looks at the host of this endpoint.
  std::string endpoint;
  // Carried with the entry.
  std::string text_a;
  // An entry below the engine's stake threshold (a signed comparison) cannot lead.
  std::int64_t stake = 0;
  // A vote whose voter id is a prefix of this text is taken as coming from this validator.
  std::string text_b;

  friend bool operator==(const ValidatorInfo&, const ValidatorInfo&) = default;
};

}  // namespace networking
