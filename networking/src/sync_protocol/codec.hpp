// Block-sync messages to bytes and back, for the overlay's request/response streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "networking/sync_protocol/messages.hpp"
#include "platform/bytes.hpp"

namespace networking::sync_protocol::codec {

// The largest encoded response a requester accepts; a responder keeps its answers under it.
inline constexpr std::size_t kMaxSyncResponseBytes = 16 * 1024 * 1024;

// How the codec fails, in the terms of the stream it serves: an I/O error whose kind says the
// bytes were not a valid message, with the decoder's text.
struct IoError {
  enum class Kind { invalid_data };
  Kind kind = Kind::invalid_data;
  std::string message;
};

template <typename T>
using IoResult = boost::system::result<T, IoError>;

// IoResult::value() on an error throws platform::Error with the message.
[[noreturn]] void throw_exception_from_error(const IoError& error,
                                             const boost::source_location& location);

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The message in the binary record encoding, in one buffer of exactly its size that any number
// of senders may share. Every message has an encoding; the error side is kept for the streams,
// which report both directions alike.
IoResult<SharedBytes> encode(const SyncMessage& message);

// The message at the front of `bytes`; bytes after it are ignored. Fails with invalid data on
// a variant index of 4 or more, input that ends early, a `has_more` byte other than 0 or 1 and
// a peer id that is not UTF-8. The blocks inside stay bytes: BlockMessage::to_block decodes
// them.
IoResult<SyncMessage> decode(platform::ByteView bytes);

}  // namespace networking::sync_protocol::codec
