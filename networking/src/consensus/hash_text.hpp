// How the chain's log lines show hashes and chain ids.
#pragma once

#include <algorithm>
#include <string>

#include "platform/bytes.hpp"
#include "platform/text_codec.hpp"

namespace networking::consensus {

// Lower-case hex of the first 8 bytes (of all of them when there are fewer).
inline std::string hex8(platform::ByteView bytes) {
  return platform::hex_encode(bytes.first(std::min<std::size_t>(bytes.size(), 8)));
}

}  // namespace networking::consensus
