// How the chain's log lines show hashes and chain ids.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/text_codec.hpp"

namespace networking::consensus {

// Lower-case hex of the first 8 bytes (of all of them when there are fewer).
inline std::string hex8(platform::ByteView bytes) {
  return platform::hex_encode(bytes.first(std::min<std::size_t>(bytes.size(), 8)));
}

// A list of texts as the log lines show it: ["a", "b"].
inline std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += texts[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace networking::consensus
