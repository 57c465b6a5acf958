/*
 * Derives the relay's credential key, computes passwords from it, checks the expiry carried in a
 * username, and makes nonces and wall-clock timestamps. The key is SHA-256 of a fixed prefix
 * followed by the node secret, and a password is the Base64 HMAC of the username under that key,
 * so two relays given the same secret compute the same password for a username.
 * verify_turn_credentials reads only the number before the first colon; the password check is left
 * to whoever serves TURN.
 */
#include "networking/turn_relay/credentials.hpp"

#include <charconv>
#include <chrono>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/text_codec.hpp"

namespace networking::turn_relay {

namespace {

using platform::Json;

constexpr std::size_t kNonceBytes = 16;

// An absent value becomes JSON null rather than an empty string, keeping "absent" apart from
// "empty".
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

CredentialKey::CredentialKey(platform::ByteView node_secret)
    : bytes_(platform::Sha256()
                 .update(platform::byte_view(kCredentialKeyPrefix))
                 .update(node_secret)
                 .finish()) {}

// OPENSSL_cleanse is used instead of a plain memset, which a compiler may drop for memory that is
// about to be freed.
CredentialKey::~CredentialKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string CredentialKey::password(std::string_view username) const {
  return platform::base64_encode(platform::hmac_sha256(bytes_, platform::byte_view(username)));
}

Json to_json(const TurnCredential& credential) {
  return Json{{"username", credential.username},   {"password", credential.password},
              {"user_id", credential.user_id},     {"turn_urls", credential.turn_urls},
              {"realm", credential.realm},         {"expires_at", credential.expires_at}};
}

Json to_json(const IceServerConfig& config) {
  return Json{{"stun_urls", config.stun_urls},
              {"turn_urls", config.turn_urls},
              {"credential_type", config.credential_type},
              {"username", optional_text(config.username)},
              {"credential", optional_text(config.credential)}};
}

bool verify_turn_credentials(std::string_view username, std::uint64_t now_unix_seconds) {
  const std::size_t colon = username.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view expiry = username.substr(0, colon);
  // from_chars accepts no sign, so one leading "+" is stripped here; "+" alone leaves an empty
  // expiry and gives false.
  if (expiry.starts_with('+')) expiry.remove_prefix(1);
  if (expiry.empty()) return false;
  // from_chars takes ASCII digits only: no sign, no white space, no other digit forms.
  std::uint64_t expires_at = 0;
  const auto [end, error] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expires_at);
  // Overflow past 2^64 - 1 and any non-digit before the colon both fail here. Example: "100:alice"
  // gives true at now 100 and false at 101.
  if (error != std::errc{} || end != expiry.data() + expiry.size()) return false;
  return expires_at >= now_unix_seconds;
}

bool verify_turn_credentials(std::string_view username) {
  return verify_turn_credentials(username, unix_seconds_now());
}

std::string generate_nonce() {
  std::array<std::uint8_t, kNonceBytes> bytes;
  // RAND_bytes returns 1 only on success; on failure fatal is called instead of returning unfilled
  // bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    platform::fatal("the random generator failed");
  }
  return platform::base64_encode(bytes);
}

std::uint64_t unix_seconds_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 so that the unsigned
  // cast cannot wrap.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace networking::turn_relay
