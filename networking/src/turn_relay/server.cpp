/*
 * Implements the relay object's non-serving half: issuing credentials and ICE descriptions from
 * the config and credential key, and reading or writing the running flag, public address and
 * nonce. Each mutable value sits in a Guarded behind a shared_ptr, so copies of the server see one
 * another's writes. Readers take a shared lock and copy the value out, writers take a unique lock,
 * and no lock covers more than one value.
 */
#include "networking/turn_relay/server.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace networking::turn_relay {

namespace {

constexpr std::string_view kLogTarget = "networking::turn_relay";
constexpr std::string_view kDefaultHost = "127.0.0.1";

// Returns a copy taken under the shared lock, a snapshot that later writers cannot change.
template <class T>
T read_locked(std::shared_mutex& mutex, const T& value) {
  std::shared_lock lock(mutex);
  return value;
}

}  // namespace

platform::Json to_json(const TurnHealthStatus& status) {
  return platform::Json{
      {"running", status.running},
      {"stun_enabled", status.stun_enabled},
      {"turn_enabled", status.turn_enabled},
      {"active_allocations", status.active_allocations},
      {"public_address",
       status.public_address ? platform::Json(*status.public_address) : platform::Json(nullptr)},
      {"stun_port", status.stun_port},
      {"tcp_port", status.tcp_port}};
}

TurnRelayServer::TurnRelayServer(TurnRelayConfig config, platform::ByteView node_secret,
                                 std::string server_text, TurnClocks clocks)
    : config_(std::move(config)),
      server_text_(std::move(server_text)),
      clocks_(std::move(clocks)),
      credential_key_(std::make_shared<const CredentialKey>(node_secret)),
      allocations_(std::make_shared<AllocationMap>()),
      rate_limits_(std::make_shared<RateLimitMap>()),
      current_nonce_(std::make_shared<Guarded<std::string>>()),
      public_address_(std::make_shared<Guarded<std::optional<std::string>>>()),
      running_(std::make_shared<Guarded<bool>>()),
      stats_(std::make_shared<TurnStats>()) {
  // Set in the body once the Guarded exists, so current_nonce() has a real nonce from construction
  // on.
  current_nonce_->value = generate_nonce();
}

std::string TurnRelayServer::url_host() const {
  std::shared_lock lock(public_address_->mutex);
  return public_address_->value ? *public_address_->value : std::string(kDefaultHost);
}

TurnCredential TurnRelayServer::credentials_for(std::string_view user_id,
                                                std::string_view host) const {
  const std::uint64_t now = clocks_.wall_seconds();
  constexpr std::uint64_t kLatest = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t ttl = config_.credential_ttl_secs;
  TurnCredential credential;
  // This is a saturating add. With ttl 3600 and now 100 the expiry is 3700. With now within 3600
  // of 2^64 - 1 it is 2^64 - 1 instead of wrapping to a small value that has already passed.
  credential.expires_at = now > kLatest - ttl ? kLatest : now + ttl;
  // The expiry goes before the first colon, so a user_id containing colons still parses in
  // verify_turn_credentials. The password below is computed over this whole string, expiry
  // included.
  credential.username = fmt::format("{}:{}", credential.expires_at, user_id);
  credential.password = credential_key_->password(credential.username);
  if (config_.enable_turn) {
    // TURN over UDP shares stun_port with STUN; only TCP has a port of its own.
    credential.turn_urls = {
        fmt::format("turn:{}:{}?transport=udp", host, config_.stun_port),
        fmt::format("turn:{}:{}?transport=tcp", host, config_.tcp_port)};
  }
  credential.user_id = std::string(user_id);
  credential.realm = config_.realm;
  return credential;
}

TurnCredential TurnRelayServer::generate_credentials(std::string_view user_id) const {
  return credentials_for(user_id, url_host());
}

IceServerConfig TurnRelayServer::get_ice_config(std::string_view user_id) const {
  // One read of the host, so the STUN and TURN URLs always name the same one.
  const std::string host = url_host();
  IceServerConfig ice;
  if (config_.enable_stun) ice.stun_urls.push_back(fmt::format("stun:{}:{}", host, config_.stun_port));
  // credentials_for runs only when TURN is on, so with TURN off no password is computed and
  // username and credential stay absent.
  if (config_.enable_turn) {
    TurnCredential credential = credentials_for(user_id, host);
    ice.turn_urls = std::move(credential.turn_urls);
    ice.username = std::move(credential.username);
    ice.credential = std::move(credential.password);
  }
  return ice;
}

// Each field is read on its own, and the running flag and public address take separate locks. A
// concurrent start or stop can therefore land between the reads.
TurnHealthStatus TurnRelayServer::health_check() const {
  return TurnHealthStatus{
      .running = is_running(),
      .stun_enabled = config_.enable_stun,
      .turn_enabled = config_.enable_turn,
      .active_allocations = allocations_->size(),
      .public_address = read_locked(public_address_->mutex, public_address_->value),
      .stun_port = config_.stun_port,
      .tcp_port = config_.tcp_port,
  };
}

bool TurnRelayServer::is_running() const { return read_locked(running_->mutex, running_->value); }

void TurnRelayServer::stop() {
  {
    std::unique_lock lock(running_->mutex);
    running_->value = false;
  }
  LOG_INFO("TURN/STUN relay server stopped");
}

void TurnRelayServer::set_public_address(std::optional<std::string> host) {
  std::unique_lock lock(public_address_->mutex);
  public_address_->value = std::move(host);
}

void TurnRelayServer::rotate_nonce() {
  // The nonce is generated before the lock is taken, so the exclusive hold covers only the
  // assignment.
  std::string fresh = generate_nonce();
  std::unique_lock lock(current_nonce_->mutex);
  current_nonce_->value = std::move(fresh);
}

void TurnRelayServer::set_running(bool running) {
  std::unique_lock lock(running_->mutex);
  running_->value = running;
}

std::string TurnRelayServer::current_nonce() const {
  return read_locked(current_nonce_->mutex, current_nonce_->value);
}

}  // namespace networking::turn_relay
