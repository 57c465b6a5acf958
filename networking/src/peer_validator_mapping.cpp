#include "networking/peer_validator_mapping.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"

namespace networking {

namespace {

inline constexpr std::string_view kLogTarget = "networking::peer_validator_mapping";

platform::HttpClient& probe_client() {
  try {
    return platform::shared_http_client();
  } catch (const std::exception&) {
    platform::fatal("Failed to create HTTP client");
  }
}

}  // namespace

bool ValidatorIdentityBinding::has_public_key() const noexcept {
  return std::any_of(public_key.begin(), public_key.end(), [](std::uint8_t b) { return b != 0; });
}

void ValidatorIdentityBinding::touch(std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  last_seen = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

PeerValidatorMapper::PeerValidatorMapper(std::string own_validator_id, std::string own_alt_id)
    : own_validator_id_(std::move(own_validator_id)),
      own_alt_id_(std::move(own_alt_id)),
      http_client_(probe_client()) {}

void PeerValidatorMapper::register_binding(ValidatorIdentityBinding binding) {
  by_peer_id_.insert_or_assign(binding.peer_id, binding);
  by_voter_id_.insert_or_assign(binding.voter_id, binding.validator_id);
  by_validator_id_.insert_or_assign(binding.validator_id, binding.peer_id);
  LOG_DEBUG("Registered binding: {} -> {} -> {}", binding.peer_id, binding.voter_id,
            binding.validator_id);
}

std::optional<ValidatorIdentityBinding> PeerValidatorMapper::lookup_by_peer_id(
    std::string_view peer_id) const {
  return by_peer_id_.get(peer_id);
}

std::optional<ValidatorIdentityBinding> PeerValidatorMapper::lookup_by_voter_id(
    std::string_view id) const {
  std::optional<ValidatorIdentityBinding> found;
  bool settled = false;
  // Each entry found stays read-locked while the next map is read (voter id, validator id,
  // peer id), so the chain is read as one consistent path.
  const auto from_validator_id = [&](std::string_view validator_id) {
    by_validator_id_.with_shared(validator_id, [&](const std::string& peer_id) {
      settled = true;
      by_peer_id_.with_shared(peer_id,
                              [&](const ValidatorIdentityBinding& binding) { found = binding; });
    });
  };
  by_voter_id_.with_shared(id, from_validator_id);
  if (settled) return found;
  from_validator_id(id);
  if (settled) return found;
  return by_peer_id_.get(id);
}

void PeerValidatorMapper::update_public_key(std::string_view id,
                                            const platform::Ed25519PublicKey& key) {
  const std::optional<ValidatorIdentityBinding> binding = lookup_by_voter_id(id);
  if (!binding) return;
  bool stored = false;
  by_peer_id_.with(binding->peer_id, [&](ValidatorIdentityBinding& entry) {
    if (entry.has_public_key()) return;
    entry.public_key = key;
    stored = true;
  });
  if (stored) LOG_INFO("Updated public key for validator {}", id);
}

std::vector<ValidatorIdentityBinding> PeerValidatorMapper::get_all_validators() const {
  std::vector<ValidatorIdentityBinding> all;
  by_peer_id_.for_each(
      [&](const std::string&, const ValidatorIdentityBinding& binding) { all.push_back(binding); });
  return all;
}

std::optional<std::string> extract_label(std::string_view text, std::string_view label) {
  std::string pattern(label);
  pattern += "=\"";
  const std::size_t start = text.find(pattern);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t value_start = start + pattern.size();
  const std::size_t end = text.find('"', value_start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(value_start, end - value_start));
}

}  // namespace networking
