// Time-limited TURN credentials: the username carries its own expiry and the password is a
// keyed hash of the username, so any relay holding the same node secret can check a
// credential without storing it.
//
// verify_turn_credentials checks the expiry only. Whoever serves TURN must also authenticate
// each request: RFC 5389's long-term credential mechanism (MESSAGE-INTEGRITY) with the
// configured realm, the current nonce and CredentialKey::password of the request's username.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/json.hpp"

namespace networking::turn_relay {

// Prefixes the node secret when the credential key is derived. Every relay that shares the
// secret must use the same text.
inline constexpr std::string_view kCredentialKeyPrefix = "brenvoskel-turn-credential";
static_assert(kCredentialKeyPrefix.size() == 26);

// The HMAC key of every credential: SHA-256 of kCredentialKeyPrefix followed by the node
// secret. The secret itself is not kept. The key is never written anywhere: it has no text,
// JSON or stream form, cannot be copied, and its bytes are wiped when it is destroyed.
class CredentialKey {
 public:
  explicit CredentialKey(platform::ByteView node_secret);
  ~CredentialKey();
  CredentialKey(const CredentialKey&) = delete;
  CredentialKey& operator=(const CredentialKey&) = delete;

  // Standard Base64 (padded, 44 characters) of HMAC-SHA256 over the username's bytes.
  std::string password(std::string_view username) const;

 private:
  std::array<std::uint8_t, 32> bytes_;
};

struct TurnCredential {
  // "<expires_at>:<user_id>".
  std::string username;
  // CredentialKey::password of the username.
  std::string password;
  std::string user_id;
  // Empty when TURN is off; the username and password are issued all the same.
  std::vector<std::string> turn_urls;
  std::string realm;
  // Unix seconds.
  std::uint64_t expires_at = 0;

  friend bool operator==(const TurnCredential&, const TurnCredential&) = default;
};

// What a client is given to set up ICE.
struct IceServerConfig {
  // Zero or one STUN URL.
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  // Always "password".
  std::string credential_type = "password";
  // Absent when TURN is off.
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServerConfig&, const IceServerConfig&) = default;
};

// JSON forms keyed by field name; absent optional values are null.
platform::Json to_json(const TurnCredential& credential);
platform::Json to_json(const IceServerConfig& config);

// Whether the expiry before the username's first ":" is at or after `now_unix_seconds`. The
// expiry is a decimal number up to 2^64 - 1 with an optional leading "+"; a username without a
// colon, with an empty or malformed expiry, gives false.
bool verify_turn_credentials(std::string_view username, std::uint64_t now_unix_seconds);
// The same at the current wall-clock second.
bool verify_turn_credentials(std::string_view username);

// 16 bytes from the cryptographic random generator in standard Base64: 24 characters ending
// in "==".
std::string generate_nonce();

// Whole seconds since the Unix epoch by the system clock (0 before 1970).
std::uint64_t unix_seconds_now();

}  // namespace networking::turn_relay
