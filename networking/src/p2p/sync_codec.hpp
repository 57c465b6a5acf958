// The framing of block-sync messages on the overlay's request/response protocol: a uvarint
// length, then the message in its binary record form. A request may take 64 KiB, a response
// 16 MiB; a longer frame fails the read on its length, before a byte of the body is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "networking/libp2p/request_response.hpp"
#include "networking/sync_protocol/codec.hpp"
#include "networking/sync_protocol/messages.hpp"

namespace networking::libp2p {

template <>
struct RecordFormat<sync_protocol::SyncMessage> {
  static void encode(const sync_protocol::SyncMessage& message, std::vector<std::uint8_t>& out);
  static std::optional<sync_protocol::SyncMessage> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace networking::libp2p

namespace networking::p2p {

inline constexpr std::string_view kSyncProtocol = "/brenvoskel/sync/1.0.0";
inline constexpr std::size_t kMaxSyncRequestBytes = 64 * 1024;
using sync_protocol::codec::kMaxSyncResponseBytes;

using SyncCodec = libp2p::LengthPrefixedCodec<sync_protocol::SyncMessage, sync_protocol::SyncMessage>;

// A codec with the caps above.
SyncCodec make_sync_codec();

// The length of the message's binary record form, without encoding it.
std::size_t encoded_size(const sync_protocol::SyncMessage& message) noexcept;

}  // namespace networking::p2p
