#include "crypto_lease/checkpoint.hpp"

namespace crypto_lease {

std::size_t encoded_checkpoint_size(const LeaseCheckpoint& checkpoint) {
  return platform::encoded_record_size(checkpoint);
}

std::vector<std::uint8_t> encode_checkpoint(const LeaseCheckpoint& checkpoint) {
  return platform::encode_record(checkpoint);
}

void encode_checkpoint_into(std::vector<std::uint8_t>& out, const LeaseCheckpoint& checkpoint) {
  platform::encode_record_into(out, checkpoint);
}

std::vector<std::uint8_t> encode_checkpoints(const std::vector<LeaseCheckpoint>& checkpoints) {
  return platform::encode_record(checkpoints);
}

void encode_checkpoints_into(std::vector<std::uint8_t>& out,
                             const std::vector<LeaseCheckpoint>& checkpoints) {
  platform::encode_record_into(out, checkpoints);
}

platform::DecodeResult<std::vector<LeaseCheckpoint>> decode_checkpoints(
    platform::RecordReader& reader) {
  return reader.read<std::vector<LeaseCheckpoint>>();
}

platform::DecodeResult<std::vector<LeaseCheckpoint>> decode_checkpoints(platform::ByteView bytes) {
  platform::RecordReader reader(bytes);
  return decode_checkpoints(reader);
}

}  // namespace crypto_lease
