// The session record the benchmarks and load generators fill blocks with: short texts of the
// sizes the node writes, about 130 bytes encoded.
#pragma once

#include <cstdint>
#include <string>

#include "networking/messages/block.hpp"

namespace networking::test_support {

inline SessionRecord typical_session_record(std::uint64_t serial) {
  SessionRecord record{};
  record.text_a = "session-" + std::to_string(serial);
  record.text_b = "peer-12D3KooWExamplePeerIdentityText";
  record.number_a = static_cast<std::int64_t>(serial);
  return record;
}

}  // namespace networking::test_support
