/*
 * Builds the byte message a commit vote signs and signs or checks it with Ed25519. The message is
 * the chain id, then height and view as u64 little-endian, then the block hash, then the validator
 * id. new_signed() signs that message and stores the signer's verifying key in the vote.
 * verify_signature() goes through check_vote_signature(), which turns the key through a shared
 * verifying-key cache before checking. with_signing_message() keeps short messages on the stack,
 * so only long ids or hashes cost a heap allocation.
 */
#include "networking/consensus/vote.hpp"

#include <array>
#include <cstring>

#include "networking/consensus/key_cache.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

namespace {

// Writes the lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
void put_u64_le(std::uint8_t* out, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void write_signing_message(std::uint8_t* out, platform::ByteView chain_id, std::uint64_t height,
                           std::uint64_t view, platform::ByteView block_hash,
                           std::string_view validator_id) noexcept {
  // memcpy with a null source is undefined even for zero bytes, and empty spans may hold one.
  if (!chain_id.empty()) std::memcpy(out, chain_id.data(), chain_id.size());
  // With a 32-byte chain id, height sits at offset 32, view at 40 and the block hash from 48.
  out += chain_id.size();
  put_u64_le(out, height);
  put_u64_le(out + 8, view);
  out += 16;
  if (!block_hash.empty()) std::memcpy(out, block_hash.data(), block_hash.size());
  out += block_hash.size();
  if (!validator_id.empty()) std::memcpy(out, validator_id.data(), validator_id.size());
}

// Runs `use(ByteView message)` over the signing message, built on the stack when it is short
// (a 32-byte chain id and block hash leave 192 bytes for the id), on the heap otherwise.
template <class Use>
decltype(auto) with_signing_message(platform::ByteView chain_id, std::uint64_t height,
                                    std::uint64_t view, platform::ByteView block_hash,
                                    std::string_view validator_id, Use&& use) {
  // Messages over 256 bytes take the heap path through create_signing_message(), which writes the
  // same bytes.
  const std::size_t size = CommitVote::signing_message_size(chain_id, block_hash, validator_id);
  constexpr std::size_t kStackMessage = 256;
  if (size <= kStackMessage) {
    // The buffer is left uninitialised; only the first `size` bytes are written and only they are
    // viewed.
    std::array<std::uint8_t, kStackMessage> buffer;
    write_signing_message(buffer.data(), chain_id, height, view, block_hash, validator_id);
    // The view points into this stack buffer, so `use` must not keep it past the call.
    return use(platform::ByteView(buffer.data(), size));
  }
  const auto message =
      CommitVote::create_signing_message(chain_id, height, view, block_hash, validator_id);
  return use(platform::ByteView(message));
}

}  // namespace

SignatureCheck check_vote_signature(const platform::Ed25519PublicKey& public_key,
                                    const platform::Ed25519Signature& signature,
                                    platform::ByteView chain_id, std::uint64_t height,
                                    std::uint64_t view, platform::ByteView block_hash,
                                    std::string_view validator_id) {
  // An empty result means the bytes could not be made into a verifying key. This is reported apart
  // from a signature that fails.
  const auto key = VerifyingKeyCache::shared().get(public_key);
  if (!key) return SignatureCheck::invalid_key;
  const bool valid = with_signing_message(
      chain_id, height, view, block_hash, validator_id,
      [&](platform::ByteView message) { return key->verify(message, signature); });
  return valid ? SignatureCheck::valid : SignatureCheck::invalid_signature;
}

CommitVote CommitVote::new_signed(std::vector<std::uint8_t> chain_id, std::uint64_t height,
                                  std::uint64_t view, std::vector<std::uint8_t> block_hash,
                                  std::string validator_id,
                                  const platform::Ed25519SigningKey& key) {
  CommitVote vote;
  // Signing comes first because the message is built from chain_id, block_hash and validator_id,
  // which are moved into the vote afterwards.
  vote.signature =
      with_signing_message(chain_id, height, view, block_hash, validator_id,
                           [&](platform::ByteView message) { return key.sign(message); });
  vote.chain_id = std::move(chain_id);
  vote.block_hash = std::move(block_hash);
  vote.validator_id = std::move(validator_id);
  vote.height = height;
  vote.view = view;
  // The vote carries the key that signed it, so verify_signature() checks against that same key.
  vote.public_key = key.verifying_key();
  return vote;
}

std::vector<std::uint8_t> CommitVote::create_signing_message(platform::ByteView chain_id,
                                                             std::uint64_t height,
                                                             std::uint64_t view,
                                                             platform::ByteView block_hash,
                                                             std::string_view validator_id) {
  std::vector<std::uint8_t> message(signing_message_size(chain_id, block_hash, validator_id));
  write_signing_message(message.data(), chain_id, height, view, block_hash, validator_id);
  return message;
}

bool CommitVote::verify_signature() const {
  // invalid_key logs its own line and returns. invalid_signature breaks out of the switch to the
  // shared warning below it.
  switch (check_vote_signature(public_key, signature, chain_id, height, view, block_hash,
                               validator_id)) {
    case SignatureCheck::valid:
      return true;
    case SignatureCheck::invalid_key:
      LOG_WARN("Invalid public key in vote from {}", validator_id);
      return false;
    case SignatureCheck::invalid_signature:
      break;
  }
  LOG_WARN("Invalid signature in vote from {} for height {} view {}", validator_id, height, view);
  return false;
}

}  // namespace networking::consensus
