// A validator's signed vote for one block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/binary_record.hpp"
#include "platform/bytes.hpp"
#include "platform/ed25519.hpp"

namespace networking::consensus {

inline constexpr std::string_view kLogTarget = "networking::consensus";

// What checking one signature over a vote's signing message found.
enum class SignatureCheck { valid, invalid_key, invalid_signature };

// Checks `signature` under `public_key` over the signing message of the other arguments. The
// key goes through the shared key cache, so a key seen before costs no point check and no
// parse. Logs nothing.
SignatureCheck check_vote_signature(const platform::Ed25519PublicKey& public_key,
                                    const platform::Ed25519Signature& signature,
                                    platform::ByteView chain_id, std::uint64_t height,
                                    std::uint64_t view, platform::ByteView block_hash,
                                    std::string_view validator_id);

// A plain value; copies are deep. Travels between validators in its binary record form, fields
// in declaration order, the key and the signature as raw 32 and 64 bytes.
struct CommitVote {
  // The chain the vote belongs to.
  std::vector<std::uint8_t> chain_id;
  // Block::hash of the block voted for (the record does not fix its length).
  std::vector<std::uint8_t> block_hash;
  std::string validator_id;
  std::uint64_t height = 0;
  // The view the vote is cast in.
  std::uint64_t view = 0;
  // The voter's compressed Ed25519 point.
  platform::Ed25519PublicKey public_key{};
  // Over create_signing_message of the fields above.
  platform::Ed25519Signature signature{};

  // A vote signed with `key` (deterministic RFC 8032 signature); carries the key's own public
  // key.
  static CommitVote new_signed(std::vector<std::uint8_t> chain_id, std::uint64_t height,
                               std::uint64_t view, std::vector<std::uint8_t> block_hash,
                               std::string validator_id, const platform::Ed25519SigningKey& key);

  // What a voter signs: chain_id, height and view as u64 little-endian, block_hash and the
  // UTF-8 of validator_id, back to back with nothing between them, in one buffer of exactly
  // that size.
  static std::vector<std::uint8_t> create_signing_message(platform::ByteView chain_id,
                                                          std::uint64_t height, std::uint64_t view,
                                                          platform::ByteView block_hash,
                                                          std::string_view validator_id);
  static std::size_t signing_message_size(platform::ByteView chain_id,
                                          platform::ByteView block_hash,
                                          std::string_view validator_id) noexcept {
    return chain_id.size() + 16 + block_hash.size() + validator_id.size();
  }

  // Whether `signature` is the signature of this vote's own fields under `public_key`; a key
  // that is not a valid point or a signature that does not verify logs a WARN line. The chain
  // id is not compared with anything: that is the engine's check.
  bool verify_signature() const;
  bool verify() const { return verify_signature(); }

  std::vector<std::uint8_t> encode() const { return platform::encode_record(*this); }
  static platform::DecodeResult<CommitVote> decode(platform::ByteView bytes) {
    return platform::decode_record<CommitVote>(bytes);
  }

  static constexpr std::string_view record_name = "struct CommitVote";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.chain_id, self.block_hash, self.validator_id, self.height, self.view, self.public_key,
         self.signature);
  }
  friend bool operator==(const CommitVote&, const CommitVote&) = default;
};

}  // namespace networking::consensus
