/*
 * Block's encoding, size, decoding and hash all go through the platform binary-record helpers,
 * which walk Block::record_fields in order; hash() hashes a fresh encode().
 */
#include "networking/messages/block.hpp"

namespace networking {

std::size_t Block::encoded_size() const { return platform::encoded_record_size(*this); }

std::vector<std::uint8_t> Block::encode() const { return platform::encode_record(*this); }

platform::DecodeResult<Block> Block::decode(platform::ByteView bytes) {
  return platform::decode_record<Block>(bytes);
}

platform::Sha256Digest Block::hash() const { return platform::sha256(encode()); }

}  // namespace networking
