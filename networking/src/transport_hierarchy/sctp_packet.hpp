// What the WebRTC receive gate reads of an SCTP packet after DTLS: which streams its user data
// is for. No I/O; the packet is the peer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace networking {

// RFC 9260 section 3: a 12-byte common header, then chunks of a 1-byte type, a 1-byte flags field
// and a 2-byte length that counts the 4-byte chunk header but not the padding to 4 bytes.
inline constexpr std::size_t kSctpCommonHeader = 12;
inline constexpr std::uint8_t kSctpChunkData = 0;    // RFC 9260 section 3.3.1
inline constexpr std::uint8_t kSctpChunkIData = 64;  // RFC 8260 section 2.1
// DATA: header, TSN, stream id, stream sequence number, PPID. I-DATA: header, TSN, stream id,
// reserved, message id, PPID or fragment number. Either way the stream id is at offset 8.
inline constexpr std::size_t kSctpDataMinLength = 16;
inline constexpr std::size_t kSctpIDataMinLength = 20;

// Whether `packet` holds a DATA or I-DATA chunk for a stream that `held` names. The chunks are
// read in order and the reading stops at the first one that does not fit in the packet or is
// too short for its type: SCTP itself takes nothing of a packet from there on either. A packet
// shorter than the common header carries nothing.
bool carries_user_data_for(std::span<const std::uint8_t> packet,
                           const std::function<bool(std::uint16_t)>& held);

}  // namespace networking
