#include "networking/transport_hierarchy/sctp_packet.hpp"

namespace networking {

namespace {

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

bool carries_user_data_for(std::span<const std::uint8_t> packet,
                           const std::function<bool(std::uint16_t)>& held) {
  if (packet.size() < kSctpCommonHeader) return false;
  std::size_t at = kSctpCommonHeader;
  while (packet.size() - at >= 4) {
    const std::uint8_t type = packet[at];
    const std::size_t length = read_u16(packet, at + 2);
    if (length < 4 || length > packet.size() - at) return false;
    const bool data = type == kSctpChunkData && length >= kSctpDataMinLength;
    const bool idata = type == kSctpChunkIData && length >= kSctpIDataMinLength;
    if ((type == kSctpChunkData || type == kSctpChunkIData) && !data && !idata) return false;
    if ((data || idata) && held(read_u16(packet, at + 8))) return true;
    // The padding of the last chunk may be missing; nothing follows it then.
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    if (padded >= packet.size() - at) return false;
    at += padded;
  }
  return false;
}

}  // namespace networking
