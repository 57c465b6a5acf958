/*
 * Decodes one gossip payload, taking it only when the record reader accepts it and consumes every
 * byte, so a valid record followed by anything else is refused.
 */
#include "networking/validator/consensus_message.hpp"

#include <fmt/format.h>

namespace networking::validator {

platform::DecodeResult<ConsensusMessage> ConsensusMessage::decode(platform::ByteView bytes) {
  platform::RecordReader reader(bytes);
  auto message = reader.read<ConsensusMessage>();
  if (message && reader.remaining() != 0) {
    return platform::DecodeError{
        platform::DecodeErrorKind::trailing_bytes,
        fmt::format("enum ConsensusMessage: {} bytes after the message", reader.remaining())};
  }
  return message;
}

}  // namespace networking::validator
