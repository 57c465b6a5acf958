// Which validator stands behind an overlay peer id or a voter id.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ed25519.hpp"
#include "platform/json.hpp"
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

// A binding as JSON: an object with the keys "validator_id", "voter_id", "peer_id",
// "aux_text_1", "aux_text_2", "public_key" (64 lower-case hex digits, all "0" while the key is
// not known), "registered_at", "last_seen" (unsigned integers) and "aux_flag"; or an array of
// those nine values in that order. Reading takes every key (others are ignored) and refuses a
// wrong type, naming "struct ValidatorIdentityBinding" and the key in `error`.
platform::Json validator_identity_binding_to_json(const ValidatorIdentityBinding& binding);
std::optional<ValidatorIdentityBinding> validator_identity_binding_from_json(
    const platform::Json& value, std::string& error);

// Limits of the HTTP requests that probe a validator.
inline constexpr std::chrono::seconds kProbeRequestTimeout{5};
inline constexpr std::chrono::seconds kProbeConnectTimeout{3};

// Where a validator answers with its information, under its base URL.
inline constexpr std::string_view kValidatorInfoPath = "/validator/info";

// What a validator says about itself: the "data" of its information answer.
struct ValidatorInfoData {
  std::string validator_id;  // never empty
  std::string voter_id;      // empty when it votes under its validator id
  std::string peer_id;       // its overlay peer id, in base58 whatever form it was sent in
  // The key it claims; nothing when it sent "". A claim only: the answer proves no key.
  std::optional<platform::Ed25519PublicKey> public_key;

  friend bool operator==(const ValidatorInfoData&, const ValidatorInfoData&) = default;
};

// A validator's information answer:
//   {"success": true, "data": {"validator_id": "v1", "voter_id": "", "peer_id": "12D3KooW...",
//                              "public_key": "<64 hex digits or empty>"},
//    "error": null}
// "data" is null or the record above, "error" null or a text; each record may also come as an
// array of its values in this order.
struct ValidatorInfoResponse {
  bool success = false;
  std::optional<ValidatorInfoData> data;
  std::optional<std::string> error;

  friend bool operator==(const ValidatorInfoResponse&, const ValidatorInfoResponse&) = default;
};

// Reads an answer body: JSON without repeated keys, every key of both records present, every
// value of its type, "validator_id" not empty, "peer_id" a libp2p peer id and "public_key"
// empty or 64 hex digits. On failure returns nothing and sets `error`, which names
// "struct ValidatorInfoResponse" or "struct ValidatorInfoData" and the key for a record that
// does not fit.
std::optional<ValidatorInfoResponse> parse_validator_info_response(std::string_view body,
                                                                   std::string& error);
std::optional<ValidatorInfoResponse> validator_info_response_from_json(const platform::Json& value,
                                                                       std::string& error);

// Why a probe registered nothing; `message` is also what its WARN line says.
struct ProbeError {
  std::string message;
};
using ProbeResult = boost::system::result<ValidatorIdentityBinding, ProbeError>;

// ProbeResult::value() on an error throws platform::Error with the message.
[[noreturn]] void throw_exception_from_error(const ProbeError& error,
                                             const boost::source_location& location);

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

  // Asks the validator at `base_url` (trailing "/" removed) who it is, with GET
  // kValidatorInfoPath under kProbeRequestTimeout and kProbeConnectTimeout, and registers and
  // returns the binding its answer gives, touched now. A failed request, a status outside 2xx,
  // an answer that does not read, one with "success" false or no "data" registers nothing.
  //
  // An answer is a claim nobody signed, so it may add a binding or refresh its own, never take
  // over another: it is refused when it claims an id of this validator (is_our_id), when its
  // validator id is bound to another peer, or when one of its three ids already leads
  // (lookup_by_voter_id) to a binding of another validator. The
  // claimed key is never stored: a binding keeps the key it learned, and an answer claiming a
  // different one is refused; without a learned key the binding stays without one until a
  // checked vote gives it (update_public_key). A refreshed binding keeps its registered_at,
  // aux_text_2 and aux_flag; aux_text_1 holds the base URL probed (user information masked).
  // Resumes on the caller's executor; the mapper must outlive the probe.
  boost::asio::awaitable<ProbeResult> probe_validator(std::string base_url);

  // The client a validator probe sends its requests with, under kProbeRequestTimeout and
  // kProbeConnectTimeout.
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
