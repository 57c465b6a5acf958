#include "networking/consensus/vote_tally.hpp"

#include <cstring>

namespace networking::consensus {

namespace {

std::size_t mix_into(std::size_t seed, std::uint64_t value) noexcept {
  return seed ^
         (std::hash<std::uint64_t>{}(value) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t PendingKeyHash::operator()(const PendingKey& key) const noexcept {
  std::uint64_t head;
  std::memcpy(&head, key.hash.data(), sizeof head);
  return mix_into(mix_into(0, key.height), head);
}

FormedCertificate form_certificate(const PendingBlock& pending, std::uint64_t view,
                                   platform::RecordTime timestamp) {
  FormedCertificate formed;
  QuorumCert& cert = formed.cert;
  cert.chain_id = pending.votes.begin()->second.chain_id;
  cert.block_hash.assign(pending.block.hash.begin(), pending.block.hash.end());
  cert.height = pending.block->height;
  cert.view = view;
  cert.timestamp = timestamp;
  cert.signatures.reserve(pending.votes.size());
  formed.checked.reserve(pending.votes.size());
  for (const auto& [attributed, counted] : pending.votes) {
    // The id each signature covers, which is the voter id the vote carried.
    cert.signatures.push_back({counted.validator_id, counted.public_key, counted.signature});
    formed.checked.push_back(counted.view == cert.view && counted.height == cert.height &&
                             counted.chain_id == cert.chain_id &&
                             counted.block_hash == cert.block_hash);
  }
  return formed;
}

void VoteTally::add(const PendingKey& key, const SharedBlock& block, std::string_view proposer,
                    Instant now) {
  pending_blocks_.with_or_insert(
      key, [&] { return PendingBlock{block, {}, std::string(proposer), now}; },
      [](PendingBlock&) {});
}

std::uint64_t VoteTally::votes_held(const PendingKey& key) const {
  std::uint64_t votes = 1;
  pending_blocks_.with_shared(key,
                              [&](const PendingBlock& pending) { votes = pending.votes.size(); });
  return votes;
}

std::optional<std::uint64_t> VoteTally::height_of(const platform::Sha256Digest& hash) const {
  std::optional<std::uint64_t> height;
  pending_blocks_.for_each([&](const PendingKey& key, const PendingBlock&) {
    if (!height && key.hash == hash) height = key.height;
  });
  return height;
}

std::vector<platform::Sha256Digest> VoteTally::rivals(std::uint64_t height,
                                                      const platform::Sha256Digest& hash) const {
  std::vector<platform::Sha256Digest> found;
  pending_blocks_.for_each([&](const PendingKey& key, const PendingBlock&) {
    if (key.height == height && key.hash != hash) found.push_back(key.hash);
  });
  return found;
}

std::size_t VoteTally::drop_height(std::uint64_t height) {
  return pending_blocks_.erase_if(
      [height](const PendingKey& key, const PendingBlock&) { return key.height == height; });
}

std::size_t VoteTally::drop_through(std::uint64_t height) {
  return pending_blocks_.erase_if(
      [height](const PendingKey& key, const PendingBlock&) { return key.height <= height; });
}

std::size_t VoteTally::drop_stale_views(std::uint64_t height, std::uint64_t view) {
  return pending_blocks_.erase_if([&](const PendingKey& key, const PendingBlock& pending) {
    return key.height == height && pending.block->view < view;
  });
}

std::size_t VoteTally::drop_aged(Instant now, std::chrono::steady_clock::duration max_age,
                                 std::uint64_t committed, std::uint64_t view) {
  return pending_blocks_.erase_if([&](const PendingKey& key, const PendingBlock& pending) {
    if (now - pending.received_at < max_age) return false;
    // Votes of an older view never make a certificate in this one.
    return key.height <= committed || pending.block->view < view;
  });
}

void VoteTally::drop_votes_of(std::initializer_list<std::string_view> validators) {
  std::vector<PendingKey> keys;
  pending_blocks_.for_each([&](const PendingKey& key, const PendingBlock&) { keys.push_back(key); });
  for (const PendingKey& key : keys) {
    pending_blocks_.with(key, [&](PendingBlock& pending) {
      for (const std::string_view voter : validators) {
        if (const auto found = pending.votes.find(voter); found != pending.votes.end()) {
          pending.votes.erase(found);
        }
      }
    });
  }
}

}  // namespace networking::consensus
