/*
 * Implements the binding record and its JSON forms, the reading of a validator's information
 * answer, and the mapper built on three sharded maps. Each record is read through json_record:
 * fields() checks the shape against the record's key list, then each field is typed by its
 * position in that list, and the first failure returns nothing with `error` set. register_binding
 * writes the three maps and lookup_by_voter_id follows them as a chain. probe_validator fetches
 * and parses an answer, checks its claimed ids against the maps, then either refreshes the
 * existing entry in place or registers a new binding.
 */
#include "networking/peer_validator_mapping.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "networking/libp2p/peer_id.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/text_codec.hpp"
#include "platform/url.hpp"

namespace networking {

namespace {

inline constexpr std::string_view kLogTarget = "networking::peer_validator_mapping";

// Called once by each mapper constructor. Any exception from the shared client is turned into a
// fatal stop with this message, so it never leaves the constructor as an exception.
platform::HttpClient& probe_client() {
  try {
    return platform::shared_http_client();
  } catch (const std::exception&) {
    platform::fatal("Failed to create HTTP client");
  }
}

using platform::Json;
namespace record = platform::json_record;

// The positions in these key arrays are the indices used below, as in (*f)[5] for "public_key".
// Reordering a key array means changing every index that refers to it.
constexpr std::string_view kBindingRecord = "struct ValidatorIdentityBinding";
constexpr std::array<std::string_view, 9> kBindingKeys = {
    "validator_id", "voter_id",      "peer_id",   "aux_text_1", "aux_text_2",
    "public_key",   "registered_at", "last_seen", "aux_flag"};
constexpr std::string_view kResponseRecord = "struct ValidatorInfoResponse";
constexpr std::array<std::string_view, 3> kResponseKeys = {"success", "data", "error"};
constexpr std::string_view kDataRecord = "struct ValidatorInfoData";
constexpr std::array<std::string_view, 4> kDataKeys = {"validator_id", "voter_id", "peer_id",
                                                       "public_key"};

// A key as 64 hex digits; nothing for any other text.
std::optional<platform::Ed25519PublicKey> key_from_hex(std::string_view text) {
  // Checking the length first means a successful decode yields exactly the 32 bytes an Ed25519 key
  // holds, which the copy below fills. For example, 62 digits are refused here without decoding.
  if (text.size() != 64) return std::nullopt;
  const auto bytes = platform::hex_decode(text);
  if (!bytes) return std::nullopt;
  platform::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Borrows touch()'s conversion, so a new binding's registered_at and last_seen come from the same
// rule, including the clamp to 0 for a time before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  ValidatorIdentityBinding clock;
  clock.touch(now);
  return clock.last_seen;
}

std::optional<ValidatorInfoData> validator_info_data_from_json(const Json& value,
                                                               std::string& error) {
  const auto f = record::fields(value, kDataRecord, kDataKeys, error);
  if (!f) return std::nullopt;
  std::array<std::string, kDataKeys.size()> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // All four fields must be strings. An empty voter_id or public_key is still accepted here.
    auto text = record::text(*(*f)[i], kDataRecord, kDataKeys[i], error);
    if (!text) return std::nullopt;
    texts[i] = std::move(*text);
  }
  if (texts[0].empty()) {
    error = fmt::format("{}: \"{}\" must not be empty", kDataRecord, kDataKeys[0]);
    return std::nullopt;
  }
  std::string peer_error;
  // The peer id is parsed and stored re-encoded in base58, so two spellings of the same peer id
  // give the same map key.
  const auto peer = libp2p::PeerId::parse(texts[2], peer_error);
  if (!peer) {
    error = fmt::format("{}: \"{}\" must be a libp2p peer id ({})", kDataRecord, kDataKeys[2],
                        peer_error);
    return std::nullopt;
  }
  ValidatorInfoData data{std::move(texts[0]), std::move(texts[1]), peer->to_base58(), {}};
  // An empty key text leaves public_key as nothing. A non-empty one must decode fully, or the
  // whole record fails.
  if (!texts[3].empty()) {
    data.public_key = key_from_hex(texts[3]);
    if (!data.public_key) {
      error = fmt::format("{}: \"{}\" must be empty or 64 hex digits", kDataRecord, kDataKeys[3]);
      return std::nullopt;
    }
  }
  return data;
}

}  // namespace

// The source location is not used; the thrown error carries only the probe's message.
void throw_exception_from_error(const ProbeError& error, const boost::source_location&) {
  throw platform::Error(error.message);
}

Json validator_identity_binding_to_json(const ValidatorIdentityBinding& binding) {
  return Json{{"validator_id", binding.validator_id},
              {"voter_id", binding.voter_id},
              {"peer_id", binding.peer_id},
              {"aux_text_1", binding.aux_text_1},
              {"aux_text_2", binding.aux_text_2},
              {"public_key", platform::hex_encode(binding.public_key)},
              {"registered_at", binding.registered_at},
              {"last_seen", binding.last_seen},
              {"aux_flag", binding.aux_flag}};
}

std::optional<ValidatorIdentityBinding> validator_identity_binding_from_json(const Json& value,
                                                                             std::string& error) {
  const auto f = record::fields(value, kBindingRecord, kBindingKeys, error);
  if (!f) return std::nullopt;
  ValidatorIdentityBinding binding;
  // The first five keys are all texts, so they are filled through pointers in key order.
  std::string* const texts[] = {&binding.validator_id, &binding.voter_id, &binding.peer_id,
                                &binding.aux_text_1, &binding.aux_text_2};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto text = record::text(*(*f)[i], kBindingRecord, kBindingKeys[i], error);
    if (!text) return std::nullopt;
    *texts[i] = std::move(*text);
  }
  // Unlike the information answer, a stored binding must carry exactly 64 hex digits here; an
  // empty key text is refused.
  auto key_text = record::text(*(*f)[5], kBindingRecord, kBindingKeys[5], error);
  if (!key_text) return std::nullopt;
  const auto key = key_from_hex(*key_text);
  if (!key) {
    error = fmt::format("{}: \"{}\" must be 64 hex digits", kBindingRecord, kBindingKeys[5]);
    return std::nullopt;
  }
  binding.public_key = *key;
  // The three typed values are all read before any is assigned, so a failure leaves no half-filled
  // binding behind, since nothing is returned at all.
  auto registered = record::unsigned_integer(*(*f)[6], kBindingRecord, kBindingKeys[6], error);
  if (!registered) return std::nullopt;
  auto seen = record::unsigned_integer(*(*f)[7], kBindingRecord, kBindingKeys[7], error);
  if (!seen) return std::nullopt;
  auto flag = record::boolean(*(*f)[8], kBindingRecord, kBindingKeys[8], error);
  if (!flag) return std::nullopt;
  binding.registered_at = *registered;
  binding.last_seen = *seen;
  binding.aux_flag = *flag;
  return binding;
}

std::optional<ValidatorInfoResponse> validator_info_response_from_json(const Json& value,
                                                                       std::string& error) {
  const auto f = record::fields(value, kResponseRecord, kResponseKeys, error);
  if (!f) return std::nullopt;
  auto success = record::boolean(*(*f)[0], kResponseRecord, kResponseKeys[0], error);
  if (!success) return std::nullopt;
  ValidatorInfoResponse response{*success, {}, {}};
  // A null "data" or "error" stays as nothing. A present "data" must read fully even when
  // "success" is false, or the whole answer fails.
  if (const Json& data = *(*f)[1]; !data.is_null()) {
    response.data = validator_info_data_from_json(data, error);
    if (!response.data) return std::nullopt;
  }
  if (const Json& text = *(*f)[2]; !text.is_null()) {
    if (!text.is_string()) {
      error = fmt::format("{}: \"{}\" must be a string or null", kResponseRecord, kResponseKeys[2]);
      return std::nullopt;
    }
    response.error = text.get<std::string>();
  }
  return response;
}

std::optional<ValidatorInfoResponse> parse_validator_info_response(std::string_view body,
                                                                   std::string& error) {
  // Repeated keys are refused at parse time, before any record is read.
  auto parsed = platform::parse_json_with_error(body, {.reject_duplicate_keys = true});
  if (!parsed.value) {
    error = std::move(parsed.error);
    return std::nullopt;
  }
  return validator_info_response_from_json(*parsed.value, error);
}

bool ValidatorIdentityBinding::has_public_key() const noexcept {
  return std::any_of(public_key.begin(), public_key.end(), [](std::uint8_t b) { return b != 0; });
}

void ValidatorIdentityBinding::touch(std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // duration_cast truncates, so 1.9 s after the epoch gives 1. A negative count becomes 0.
  last_seen = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

PeerValidatorMapper::PeerValidatorMapper(std::string own_validator_id, std::string own_alt_id)
    : own_validator_id_(std::move(own_validator_id)),
      own_alt_id_(std::move(own_alt_id)),
      http_client_(probe_client()) {}

void PeerValidatorMapper::register_binding(ValidatorIdentityBinding binding) {
  // The peer map takes a full copy, while the other two maps hold only ids. A replaced binding's
  // old voter id and validator id keep pointing where they did.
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
  // `settled` records that a validator id led to a peer id, which ends the search even when no
  // binding is found under that peer id.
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
  // The same `id` is tried as a validator id, under the same nested locking.
  from_validator_id(id);
  if (settled) return found;
  // Last comes a direct try as a peer id, without nested locks.
  return by_peer_id_.get(id);
}

void PeerValidatorMapper::update_public_key(std::string_view id,
                                            const platform::Ed25519PublicKey& key) {
  // The id may be any of the three kinds; the binding found names the peer entry to update.
  const std::optional<ValidatorIdentityBinding> binding = lookup_by_voter_id(id);
  if (!binding) return;
  bool stored = false;
  // with() runs the test and the store under that entry's write lock. If no entry exists under the
  // peer id, nothing is stored and nothing is logged.
  by_peer_id_.with(binding->peer_id, [&](ValidatorIdentityBinding& entry) {
    if (entry.has_public_key()) return;
    entry.public_key = key;
    stored = true;
  });
  if (stored) LOG_INFO("Updated public key for validator {}", id);
}

boost::asio::awaitable<ProbeResult> PeerValidatorMapper::probe_validator(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // This masked form is used in every log line and stored in aux_text_1, so user information from
  // the URL never appears there.
  const std::string shown = platform::mask_url_userinfo(base_url);
  const auto refuse = [&](std::string message) -> ProbeResult {
    LOG_WARN("Probe of validator at {} failed: {}", shown, message);
    return ProbeError{std::move(message)};
  };
  std::string url = base_url + std::string(kValidatorInfoPath);
  LOG_INFO("Probing validator at {}", shown);

  platform::HttpResult answer =
      co_await http_client_.request(platform::HttpMethod::get, url, {}, {},
                                    kProbeRequestTimeout, kProbeConnectTimeout);
  // The transport error is masked too, since its message may repeat the URL.
  if (!answer) co_return refuse(platform::mask_url_userinfo(answer.error().message));
  LOG_DEBUG("Validator at {} answered {} with {} bytes", shown,
            platform::format_status(answer->status), answer->body.size());
  if (!answer->success()) {
    co_return refuse(fmt::format("HTTP {}", platform::format_status(answer->status)));
  }
  std::string reason;
  std::optional<ValidatorInfoResponse> response =
      parse_validator_info_response(answer->body, reason);
  if (!response) {
    co_return refuse(fmt::format("error decoding response body for url ({}): {}",
                                 platform::mask_url_userinfo(url), reason));
  }
  if (!response->success) {
    co_return refuse(fmt::format("the validator answered with an error: {}",
                                 response->error.value_or("no reason given")));
  }
  if (!response->data) co_return refuse("the answer holds no validator information");
  ValidatorInfoData& data = *response->data;
  // An empty voter id defaults to the validator id, so the checks and maps below always deal with
  // a non-empty voter id.
  if (data.voter_id.empty()) data.voter_id = data.validator_id;

  // Bound to this validator's own ids, a remote peer would learn this validator's key from
  // its own votes and then speak for it.
  if (is_our_id(data.validator_id) || is_our_id(data.voter_id)) {
    co_return refuse(fmt::format("it claims an id of this validator ({} / {})", data.validator_id,
                                 data.voter_id));
  }
  // Each id the answer claims must be free or already this validator's.
  const std::array<const std::string*, 3> claimed_ids = {&data.validator_id, &data.voter_id,
                                                          &data.peer_id};
  // Each claimed id is resolved through the full lookup chain. For example, data saying validator
  // "v1" whose voter id already leads to validator "v2" is refused.
  for (const std::string* id : claimed_ids) {
    const std::optional<ValidatorIdentityBinding> holder = lookup_by_voter_id(*id);
    if (holder && holder->validator_id != data.validator_id) {
      co_return refuse(fmt::format("{} already stands for validator {}", *id,
                                   holder->validator_id));
    }
  }
  // A validator id that already points to a different peer id is refused only when that peer id
  // still has a binding.
  if (const auto bound_peer = by_validator_id_.get(data.validator_id);
      bound_peer && *bound_peer != data.peer_id && by_peer_id_.get(*bound_peer)) {
    co_return refuse(fmt::format("validator {} is already bound to peer {}", data.validator_id,
                                 *bound_peer));
  }

  const auto now = std::chrono::system_clock::now();
  const std::optional<platform::Ed25519PublicKey> claimed = data.public_key;
  ValidatorIdentityBinding binding;
  std::optional<std::string> conflict;
  // A binding already there is refreshed in place, under its entry's lock, so that a key a
  // vote gives it meanwhile is neither lost nor checked against too late.
  const bool refreshed = by_peer_id_.with(data.peer_id, [&](ValidatorIdentityBinding& entry) {
    // Both conflict tests run under the entry's lock, against the entry's current key, so a key
    // stored concurrently by update_public_key is seen.
    if (entry.validator_id != data.validator_id) {
      conflict = fmt::format("{} already stands for validator {}", data.peer_id,
                             entry.validator_id);
    } else if (claimed && entry.has_public_key() && *claimed != entry.public_key) {
      conflict = fmt::format("it claims the key {} but validator {} has the key {}",
                             platform::hex_encode(*claimed), data.validator_id,
                             platform::hex_encode(entry.public_key));
    } else {
      // Only voter_id, aux_text_1 and last_seen change here. The copy in `binding` then feeds the
      // two id maps below.
      entry.voter_id = data.voter_id;
      entry.aux_text_1 = shown;
      entry.touch(now);
      binding = entry;
    }
  });
  if (conflict) co_return refuse(std::move(*conflict));
  // A claimed key is only logged, never stored.
  if (claimed && !binding.has_public_key()) {
    LOG_DEBUG("Validator {} claims the key {}; its binding takes a key only from its votes",
              data.validator_id, platform::hex_encode(*claimed));
  }
  // On refresh, the peer entry is already updated in place, so only the id maps are re-pointed, in
  // case the voter id changed. Otherwise a fresh binding is built from the answer, with
  // registered_at set once now, and entered through register_binding.
  if (refreshed) {
    by_voter_id_.insert_or_assign(binding.voter_id, binding.validator_id);
    by_validator_id_.insert_or_assign(binding.validator_id, binding.peer_id);
  } else {
    binding.validator_id = std::move(data.validator_id);
    binding.voter_id = std::move(data.voter_id);
    binding.peer_id = std::move(data.peer_id);
    binding.aux_text_1 = shown;
    binding.registered_at = unix_seconds(now);
    binding.touch(now);
    register_binding(binding);
  }
  LOG_INFO("Validator {} at {} is overlay peer {}", binding.validator_id, shown, binding.peer_id);
  co_return binding;
}

// Each binding is copied out; the result is not tied to the maps afterwards.
std::vector<ValidatorIdentityBinding> PeerValidatorMapper::get_all_validators() const {
  std::vector<ValidatorIdentityBinding> all;
  by_peer_id_.for_each(
      [&](const std::string&, const ValidatorIdentityBinding& binding) { all.push_back(binding); });
  return all;
}

std::optional<std::string> extract_label(std::string_view text, std::string_view label) {
  std::string pattern(label);
  pattern += "=\"";
  // For example, label "peer" gives the pattern `peer="`. In `peer="abc" x` the value starts after
  // that pattern and ends at the next quote, giving "abc".
  const std::size_t start = text.find(pattern);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t value_start = start + pattern.size();
  const std::size_t end = text.find('"', value_start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(value_start, end - value_start));
}

}  // namespace networking
