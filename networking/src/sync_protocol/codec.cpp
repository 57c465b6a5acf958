/*
 * Encodes sync messages with the binary record encoder into one shared buffer, and decodes them
 * back. A decode failure becomes an invalid-data IoError that carries the decoder's text, which
 * IoResult::value() turns into a thrown platform::Error.
 */
#include "networking/sync_protocol/codec.hpp"

#include <boost/throw_exception.hpp>

#include "platform/binary_record.hpp"
#include "platform/error.hpp"

namespace networking::sync_protocol::codec {

void throw_exception_from_error(const IoError& error, const boost::source_location& location) {
  boost::throw_exception(platform::Error(error.message), location);
}

IoResult<SharedBytes> encode(const SyncMessage& message) {
  return std::make_shared<const std::vector<std::uint8_t>>(platform::encode_record(message));
}

IoResult<SyncMessage> decode(platform::ByteView bytes) {
  auto decoded = platform::decode_record<SyncMessage>(bytes);
  // Only the decoder's message is kept; the record error's other details are dropped.
  if (!decoded) return IoError{IoError::Kind::invalid_data, std::move(decoded.error().message)};
  return std::move(*decoded);
}

}  // namespace networking::sync_protocol::codec
