// Builds raw Yamux frames, well formed or not, for the tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "networking/libp2p/yamux.hpp"

namespace networking::libp2p::testing {

// Lays out the 12-byte header: byte 0, the version, left zero; byte 1 the type; bytes 2–3 the
// flags; bytes 4–7 the stream id and 8–11 the length, all big-endian. The length is given apart
// from the payload, so a frame can announce more or fewer bytes than it carries.
inline std::vector<std::uint8_t> yamux_frame(yamux::FrameType type, std::uint16_t flags,
                                             yamux::StreamId id, std::uint32_t length,
                                             const std::vector<std::uint8_t>& payload = {}) {
  std::vector<std::uint8_t> out(yamux::kHeaderSize + payload.size());
  out[1] = static_cast<std::uint8_t>(type);
  out[2] = static_cast<std::uint8_t>(flags >> 8);
  out[3] = static_cast<std::uint8_t>(flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), out.begin() + yamux::kHeaderSize);
  return out;
}

}  // namespace networking::libp2p::testing
