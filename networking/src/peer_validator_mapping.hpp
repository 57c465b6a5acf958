// Which validator stands behind an overlay peer id or a voter id.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ed25519.hpp"
#include "platform/sharded_map.hpp"

namespace platform {
class HttpClient;
}

namespace networking {

// One validator's three identities: the overlay peer id of its connection, the id the
// validator list knows it by and the id it writes into its votes. A plain value; lookups hand
// out copies.
struct ValidatorIdentityBinding {
  // The id in the validator list.
  std::string validator_id;
  // The id the validator puts into its votes.
  std::string voter_id;
  // The libp2p peer id of its overlay connection, as text.
  std::string peer_id;
  // Carried for whoever built the binding; no lookup reads them.
  std::string aux_text_1;
  std::string aux_text_2;
  // Its Ed25519 key; all zero until the key is learned (from the first vote that carries one).
  platform::Ed25519PublicKey public_key{};
  // Seconds since the Unix epoch, set by whoever builds the binding.
  std::uint64_t registered_at = 0;
  // Seconds since the Unix epoch when it was last seen; set by touch().
  std::uint64_t last_seen = 0;
  bool aux_flag = false;

  bool has_public_key() const noexcept;

  // last_seen = `now` in whole seconds since the epoch (0 for a time before it).
  void touch(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  friend bool operator==(const ValidatorIdentityBinding&,
                         const ValidatorIdentityBinding&) = default;
};

// Limits of the HTTP requests that probe a validator.
inline constexpr std::chrono::seconds kProbeRequestTimeout{5};
inline constexpr std::chrono::seconds kProbeConnectTimeout{3};

// Binds overlay peers to validators, one binding per peer id, and finds the binding behind any
// of the three ids. The consensus engine builds one for its own validator and asks it about
// every vote.
//
// Three sharded maps: peer id -> binding (the bindings themselves), voter id -> validator id and
// validator id -> peer id. Bindings are added or replaced, never removed. Every member is safe
// from any thread; each map operation locks one shard of one map, and the only nested locks are
// the shard read locks of a lookup, always taken in the order voter id, validator id, peer id
// while no operation holds one map's lock while it writes another.
class PeerValidatorMapper {
 public:
  // The own ids answer is_our_id. The HTTP client kept for probing is the process-wide one; if
  // it cannot be made, the process stops with "Failed to create HTTP client".
  PeerValidatorMapper(std::string own_validator_id, std::string own_alt_id);
  PeerValidatorMapper(const PeerValidatorMapper&) = delete;
  PeerValidatorMapper& operator=(const PeerValidatorMapper&) = delete;

  // Enters `binding` under its peer id (replacing the binding there), then maps its voter id to
  // its validator id and its validator id to its peer id, as three separate steps: a concurrent
  // lookup may see the first before the others. What an earlier binding entered under other
  // keys stays.
  void register_binding(ValidatorIdentityBinding binding);

  // A copy of the binding under `peer_id`.
  std::optional<ValidatorIdentityBinding> lookup_by_peer_id(std::string_view peer_id) const;

  // A copy of the binding for `id` taken as a voter id, then as a validator id, then as a peer
  // id. A voter id whose validator id leads to a peer id ends the search there, with or without
  // a binding; so does a validator id found in the second try.
  std::optional<ValidatorIdentityBinding> lookup_by_voter_id(std::string_view id) const;

  // Gives the binding lookup_by_voter_id finds for `id` this key unless it has one already: a
  // learned key is never replaced. The test and the store are one step under the binding's
  // entry lock, so of two concurrent calls at most one key is stored.
  void update_public_key(std::string_view id, const platform::Ed25519PublicKey& key);

  bool is_known_validator(std::string_view id) const { return lookup_by_voter_id(id).has_value(); }
  bool is_our_id(std::string_view id) const { return id == own_validator_id_ || id == own_alt_id_; }

  // Copies of every binding, in no defined order.
  std::vector<ValidatorIdentityBinding> get_all_validators() const;
  // The number of bindings, counted shard by shard.
  std::size_t mapped_count() const { return by_peer_id_.size(); }

  // The client a validator probe sends its requests with, under kProbeRequestTimeout.
  platform::HttpClient& http_client() const noexcept { return http_client_; }

 private:
  std::string own_validator_id_;
  std::string own_alt_id_;
  platform::ShardedMap<std::string, ValidatorIdentityBinding> by_peer_id_;
  platform::ShardedMap<std::string, std::string> by_voter_id_;      // -> validator id
  platform::ShardedMap<std::string, std::string> by_validator_id_;  // -> peer id
  platform::HttpClient& http_client_;
};

// The value of the first `label="value"` in `text`: the text between the first occurrence of
// label, '=' and '"' and the next '"'. A plain substring search, so "id" also matches the end of
// "user_id". Nothing when the pattern or the closing quote is missing.
std::optional<std::string> extract_label(std::string_view text, std::string_view label);

}  // namespace networking
