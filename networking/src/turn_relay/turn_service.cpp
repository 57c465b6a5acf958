/*
 * Handles the STUN and TURN traffic a relay receives from its clients. Each client message is
 * rate-limited by source address, then either forwarded as ChannelData or a Send indication, or
 * parsed and answered: Binding without credentials, and Allocate, Refresh, CreatePermission and
 * ChannelBind only after a long-term credential check. Datagrams from peers come back through
 * handle_peer_datagram and reach the client as ChannelData or Data indications. Allocations live
 * in the server's shared map under a "transport client server" key, and the service keeps two side
 * tables (relay port to key, username to keys) that are pruned against that map. housekeeping must
 * be called periodically: it starts and rotates the nonce, drops expired allocations and clears
 * stale rate-limit entries.
 */
#include "networking/turn_relay/turn_service.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace networking::turn_relay {

namespace {

constexpr std::string_view kLogTarget = "networking::turn_relay";

namespace ip = boost::asio::ip;
using ip::udp;

// Protocol number 17 (UDP) is the only value accepted in the first byte of REQUESTED-TRANSPORT;
// the two family codes are the REQUESTED-ADDRESS-FAMILY values for IPv4 and IPv6.
constexpr std::uint8_t kTransportUdp = 17;
constexpr std::uint8_t kFamilyIpv4 = 0x01;
constexpr std::uint8_t kFamilyIpv6 = 0x02;
// A channel number stays taken this long after its binding expired (RFC 8656 s. 12).
constexpr auto kChannelQuarantine = std::chrono::seconds(300);
// Length of the fixed window in within_bandwidth: the byte count of an allocation restarts once
// this much time has passed since window_start.
constexpr auto kBandwidthWindow = std::chrono::seconds(1);

// The attributes of TURN requests this relay understands; a request with any other
// comprehension-required attribute (type below 0x8000) is answered 420.
constexpr std::array<std::uint16_t, 15> kKnownAttributes = {
    stun_attr::kUsername,       stun_attr::kMessageIntegrity,  stun_attr::kChannelNumber,
    stun_attr::kLifetime,       stun_attr::kXorPeerAddress,    stun_attr::kData,
    stun_attr::kRealm,          stun_attr::kNonce,             stun_attr::kRequestedAddressFamily,
    stun_attr::kRequestedTransport, stun_attr::kDontFragment, stun_attr::kMessageIntegritySha256,
    stun_attr::kPriority,       stun_attr::kUseCandidate,      stun_attr::kXorMappedAddress};

// Reads the first four bytes as a big-endian unsigned number, so bytes 00 00 02 58 give 600. There
// is no length check here; each caller first checks that the attribute is exactly four bytes.
std::uint32_t be32(std::string_view value) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[3]));
}

// Turns an IPv4-mapped IPv6 address (::ffff:a.b.c.d) into the plain IPv4 address. Permissions,
// own-address checks and rate keys then compare equal whether a packet arrived on an IPv4 or a
// dual-stack socket.
ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Same as the address overload; the port is kept unchanged.
udp::endpoint plain(const udp::endpoint& endpoint) {
  return udp::endpoint(plain(endpoint.address()), endpoint.port());
}

// The client's address as rate-limit key: its raw bytes (short enough to need no allocation).
std::string_view rate_key(const ip::address& address, std::array<unsigned char, 16>& storage) {
  // The returned view points into the caller's storage and is valid only while that array lives: 4
  // bytes for IPv4, all 16 for IPv6.
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), storage.begin());
    return {reinterpret_cast<const char*>(storage.data()), 4};
  }
  const auto bytes = address.to_v6().to_bytes();
  std::copy(bytes.begin(), bytes.end(), storage.begin());
  return {reinterpret_cast<const char*>(storage.data()), 16};
}

// Appends without clearing, as "a.b.c.d:port" for IPv4 and "[address]:port" for IPv6. The address
// is written as given, so a mapped IPv6 address keeps its bracketed IPv6 form.
void format_endpoint(fmt::memory_buffer& out, const udp::endpoint& endpoint) {
  const ip::address address = endpoint.address();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], endpoint.port());
  } else {
    fmt::format_to(std::back_inserter(out), "[{}]:{}", address.to_string(), endpoint.port());
  }
}

std::string_view format_key(fmt::memory_buffer& out, bool tcp, const udp::endpoint& client,
                            const udp::endpoint& server) {
  out.clear();
  out.append(std::string_view(tcp ? "tcp " : "udp "));
  format_endpoint(out, client);
  out.push_back(' ');
  format_endpoint(out, server);
  return {out.data(), out.size()};
}

// Owned copy of the endpoint text, used only for log messages.
std::string endpoint_text(const udp::endpoint& endpoint) {
  fmt::memory_buffer out;
  format_endpoint(out, endpoint);
  return fmt::to_string(out);
}

// Each step draws one 64-bit value, keeps its low 32 bits and writes them low byte first into four
// id bytes. The id size is therefore expected to be a multiple of four. The generator is per
// thread, so calls need no lock.
StunTransactionId random_transaction_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  StunTransactionId id;
  for (std::size_t i = 0; i < id.size(); i += 4) {
    const auto word = static_cast<std::uint32_t>(generator());
    for (std::size_t k = 0; k < 4; ++k) id[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return id;
}

// Uniform value in [0, bound - 1]. The only caller passes a port range of 1 to 65535, so bound is
// never zero and the result fits in 16 bits.
std::uint16_t random_below(std::uint32_t bound) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(generator));
}

// IPv6 uses asio's link-local test (fe80::/10). IPv4 masks the top 16 bits against 169.254.
bool is_link_local(const ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254/16
  return address.to_v6().is_link_local();
}

}  // namespace

// own_addresses_ holds the bind address and, when it differs, the address advertised to clients,
// both in plain form. peer_endpoint_allowed can then recognise the relay under either name.
TurnService::TurnService(TurnRelayServer server, TurnServiceOptions options, RelaySocketOpener opener)
    : server_(std::move(server)), options_(std::move(options)), opener_(std::move(opener)) {
  own_addresses_.push_back(plain(options_.relay_ip));
  if (plain(options_.relayed_ip) != plain(options_.relay_ip)) own_addresses_.push_back(plain(options_.relayed_ip));
}

// Owned form of format_key, used where the key must outlive a local buffer, as in Request and the
// side tables.
std::string TurnService::allocation_key(bool tcp, const udp::endpoint& client, const udp::endpoint& server) {
  fmt::memory_buffer out;
  return std::string(format_key(out, tcp, client, server));
}

// Returns the bytes to send back, or nullopt for no reply. The rate limit comes before any
// parsing, so malformed packets and ChannelData also count against the client's budget.
std::optional<std::string> TurnService::handle_stun_turn_message(const ClientMessage& in) {
  TurnStats& stats = *server_.stats();
  std::array<unsigned char, 16> key_storage;
  // The key is the plain client address, so an IPv4 client shares one budget whether it arrives
  // over IPv4 or as a mapped IPv6 address.
  if (!check_rate_limit(*server_.rate_limits(), rate_key(plain(in.client.address()), key_storage),
                        options_.rate_limit_count, options_.rate_limit_window, in.now)) {
    stats.rate_limited.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // ChannelData has no STUN header, so it is checked before STUN parsing and is never answered.
  if (is_channel_data(in.bytes)) {
    handle_channel_data(in);
    return std::nullopt;
  }
  StunParseError error;
  const auto message = parse_stun_message(in.bytes, error);
  if (!message) {
    // A malformed request with a readable header still learns why; anything else is dropped.
    if (error == StunParseError::malformed) {
      // The type is rebuilt from the first two bytes and the transaction id copied from byte 8 on,
      // after type, length and magic cookie. This gives the 400 the id the client is waiting for.
      std::string_view bytes = in.bytes;
      const auto type = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[0]) << 8 |
                                                   static_cast<std::uint8_t>(bytes[1]));
      if (stun_class_of(type) == StunClass::request) {
        StunMessage header;
        header.type = type;
        std::copy_n(bytes.begin() + 8, header.transaction_id.size(), header.transaction_id.begin());
        LOG_DEBUG("malformed STUN request from {}", endpoint_text(in.client));
        return error_response(header, StunError::bad_request);
      }
    }
    return std::nullopt;
  }
  // Responses sent by clients are ignored. Of the indications, only Send is acted on, and only
  // when TURN is enabled.
  switch (message->cls()) {
    case StunClass::request:
      stats.requests.fetch_add(1, std::memory_order_relaxed);
      return handle_request(in, *message);
    case StunClass::indication:
      if (message->method() == StunMethod::send && server_.config().enable_turn) {
        handle_send_indication(in, *message);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Binding is answered even when TURN is disabled. Any other method, or a TURN method with TURN
// off, gets 400 before credentials are looked at.
std::optional<std::string> TurnService::handle_request(const ClientMessage& in, const StunMessage& message) {
  const StunMethod method = message.method();
  if (method == StunMethod::binding) return handle_binding_request(in, message);
  const bool turn_method = method == StunMethod::allocate || method == StunMethod::refresh ||
                           method == StunMethod::create_permission || method == StunMethod::channel_bind;
  if (!turn_method || !server_.config().enable_turn) {
    return error_response(message, StunError::bad_request);
  }
  std::string reply;
  const auto auth = authenticate(in, message, reply);
  // On failure, authenticate has already filled reply with the challenge or error to send.
  if (!auth) return reply;

  // The unknown-attribute check comes after authentication, so the 420 can carry message
  // integrity. Attributes of 0x8000 and above are comprehension-optional and are skipped, and each
  // unknown type is listed once.
  std::vector<std::uint16_t> unknown;
  for (const std::uint16_t type : message.attribute_types) {
    if (type < 0x8000 && std::find(kKnownAttributes.begin(), kKnownAttributes.end(), type) == kKnownAttributes.end() &&
        std::find(unknown.begin(), unknown.end(), type) == unknown.end()) {
      unknown.push_back(type);
    }
  }
  if (!unknown.empty()) {
    // UNKNOWN-ATTRIBUTES holds each type as two big-endian bytes, so types 0x0030 and 0x0031
    // become 00 30 00 31.
    std::string list;
    for (const std::uint16_t type : unknown) {
      list.push_back(static_cast<char>(type >> 8));
      list.push_back(static_cast<char>(type & 0xFF));
    }
    StunBuilder builder(stun_message_type(message.method(), StunClass::error), message.transaction_id);
    builder.add_error(StunError::unknown_attribute).add(stun_attr::kUnknownAttributes, list);
    return builder.add_integrity(auth->key, auth->sha256).finish_with_fingerprint();
  }

  // The key joins transport, client and server endpoints, so one client gets separate allocations
  // per local listener and per transport.
  const Request request{in, message, allocation_key(in.tcp, in.client, in.server)};
  // An allocation past its expiry is gone, whether or not the clean-up has come by yet.
  bool expired = false;
  server_.allocations()->with_shared(request.key, [&](const TurnAllocation& allocation) {
    expired = allocation.expires_at < in.now;
  });
  // After this removal an Allocate on the same key creates a new allocation, while Refresh,
  // CreatePermission and ChannelBind see no allocation and answer 437.
  if (expired) remove_allocation(request.key);
  switch (method) {
    case StunMethod::allocate: return handle_allocate_request(request, *auth);
    case StunMethod::refresh: return handle_refresh(request, *auth);
    case StunMethod::create_permission: return handle_create_permission(request, *auth);
    // Only ChannelBind can reach the default branch, because turn_method admitted exactly four
    // methods.
    default: return handle_channel_bind(request, *auth);
  }
}

std::string TurnService::handle_binding_request(const ClientMessage& in, const StunMessage& message) {
  // Binding needs no credentials, as on any STUN server: it only tells the client its address.
  return StunBuilder(kStunBindingSuccessResponse, message.transaction_id)
      .add_xor_address(stun_attr::kXorMappedAddress, in.client)
      .finish_with_fingerprint();
}

// Returns the username, the derived long-term key and the hash choice, or nullopt with reply set.
// Checks run in this order: 401 without integrity, 400 without username, realm or nonce, 438 on an
// old nonce, and 401 on a wrong realm, refused credentials or bad integrity. Every failure adds to
// auth_failures.
std::optional<TurnService::Authenticated> TurnService::authenticate(const ClientMessage& in,
                                                                    const StunMessage& message,
                                                                    std::string& reply) {
  TurnStats& stats = *server_.stats();
  // The nonce is read once, so the comparison and the challenge sent back use the same value even
  // if housekeeping rotates it meanwhile.
  const std::string nonce = server_.current_nonce();
  const std::string& realm = server_.config().realm;
  const auto challenge = [&](StunError code) {
    stats.auth_failures.fetch_add(1, std::memory_order_relaxed);
    reply = StunBuilder(stun_message_type(message.method(), StunClass::error), message.transaction_id)
                .add_error(code)
                .add(stun_attr::kRealm, realm)
                .add(stun_attr::kNonce, nonce)
                .finish_with_fingerprint();
    return std::nullopt;
  };
  // No state is kept for a request that is not authenticated: the challenge is all it costs.
  if (!message.integrity_offset && !message.integrity_sha256_offset) return challenge(StunError::unauthorized);
  const std::string* username = message.attribute(stun_attr::kUsername);
  const std::string* request_realm = message.attribute(stun_attr::kRealm);
  const std::string* request_nonce = message.attribute(stun_attr::kNonce);
  if (!username || !request_realm || !request_nonce) {
    stats.auth_failures.fetch_add(1, std::memory_order_relaxed);
    reply = error_response(message, StunError::bad_request);
    return std::nullopt;
  }
  if (*request_nonce != nonce) return challenge(StunError::stale_nonce);
  // Credentials are judged against wall-clock seconds, not the steady time carried in in.now.
  if (*request_realm != realm || !verify_turn_credentials(*username, server_.clocks().wall_seconds())) {
    LOG_DEBUG("TURN credentials refused from {}", endpoint_text(in.client));
    return challenge(StunError::unauthorized);
  }
  // The key comes from the username, the realm and the password that credential_key gives for that
  // username. The sha256 flag records which integrity attribute the client used, so replies answer
  // in kind.
  Authenticated auth{*username, long_term_key(*username, realm, server_.credential_key().password(*username)),
                     message.integrity_sha256_offset.has_value()};
  // Integrity is checked last because it needs the key derived from the attributes checked above.
  if (!check_message_integrity(in.bytes, message, auth.key)) {
    LOG_DEBUG("TURN message integrity failed from {}", endpoint_text(in.client));
    return challenge(StunError::unauthorized);
  }
  return auth;
}

// The fallback is setting_c capped at kMaxAllocationLifetimeSecs. A missing or odd-sized LIFETIME
// gets the fallback, zero stays zero, and any other value is clamped between fallback and maximum.
// With setting_c 600 and a maximum of 3600, a request for 60 gets 600, one for 1200 gets 1200 and
// one for 7200 gets 3600.
std::uint64_t TurnService::granted_lifetime(const StunMessage& message) const {
  const std::uint64_t fallback = std::min<std::uint64_t>(server_.config().setting_c, kMaxAllocationLifetimeSecs);
  const std::string* requested = message.attribute(stun_attr::kLifetime);
  if (!requested || requested->size() != 4) return fallback;
  const std::uint64_t asked = be32(*requested);
  if (asked == 0) return 0;
  return std::max(fallback, std::min<std::uint64_t>(asked, kMaxAllocationLifetimeSecs));
}

// Drops the owner's keys that the allocation map no longer holds (with_shared reports false for
// them), removes the owner once none are left, and returns how many remain.
std::size_t TurnService::live_allocations_of(const std::string& owner) {
  const auto it = owners_.find(owner);
  if (it == owners_.end()) return 0;
  std::erase_if(it->second, [&](const std::string& key) {
    return !server_.allocations()->with_shared(key, [](const TurnAllocation&) {});
  });
  const std::size_t count = it->second.size();
  if (count == 0) owners_.erase(it);
  return count;
}

std::string TurnService::handle_allocate_request(const Request& request, const Authenticated& auth) {
  const StunMessage& message = request.message;
  AllocationMap& allocations = *server_.allocations();
  // A stored response is replayed only when the existing allocation was made by this very
  // transaction id. Any other Allocate on a live key answers 437.
  std::optional<std::string> again;
  bool exists = false;
  allocations.with_shared(request.key, [&](const TurnAllocation& allocation) {
    exists = true;
    if (allocation.allocate_transaction == message.transaction_id) again = allocation.allocate_response;
  });
  if (again) return *again;  // a retransmission gets the answer the first one got
  if (exists) return error_response(message, StunError::allocation_mismatch, &auth);

  // REQUESTED-TRANSPORT must be four bytes, with the protocol in the first byte and the other
  // three ignored.
  const std::string* transport = message.attribute(stun_attr::kRequestedTransport);
  if (!transport || transport->size() != 4) return error_response(message, StunError::bad_request, &auth);
  if (static_cast<std::uint8_t>((*transport)[0]) != kTransportUdp) {
    return error_response(message, StunError::unsupported_transport_protocol, &auth);
  }
  // The family attribute is optional. When present it must be a known code and must match the
  // family of relayed_ip, otherwise 440.
  if (const std::string* family = message.attribute(stun_attr::kRequestedAddressFamily)) {
    if (family->size() != 4) return error_response(message, StunError::bad_request, &auth);
    const auto value = static_cast<std::uint8_t>((*family)[0]);
    if (value != kFamilyIpv4 && value != kFamilyIpv6) return error_response(message, StunError::bad_request, &auth);
    if ((value == kFamilyIpv6) != options_.relayed_ip.is_v6()) {
      return error_response(message, StunError::address_family_not_supported, &auth);
    }
  }
  const TurnRelayConfig& config = server_.config();
  // setting_a is the number of live allocations one username may hold. The count is pruned first,
  // so allocations that expired or were deleted no longer count.
  if (live_allocations_of(auth.username) >= config.setting_a) {
    LOG_DEBUG("TURN allocation quota of {} reached", auth.username);
    return error_response(message, StunError::allocation_quota_reached, &auth);
  }

  // A free port of the range, starting anywhere in it; ports of live allocations are skipped
  // without trying them, others are tried once each.
  std::shared_ptr<udp::socket> socket;
  std::uint16_t port = 0;
  // A zero minimum or an inverted range leaves socket empty, and the request fails with 508.
  if (config.relay_port_min <= config.relay_port_max && config.relay_port_min > 0) {
    // The range is computed in 32 bits, so 1 to 65535 gives 65535 without overflow. With 49152 to
    // 65535 the range is 16384; a start of 100 tries 49252 first, wraps after 65535 back to 49152
    // and ends at 49251.
    const std::uint32_t range = std::uint32_t{config.relay_port_max} - config.relay_port_min + 1;
    const std::uint32_t start = random_below(range);
    for (std::uint32_t i = 0; i < range && !socket; ++i) {
      const auto candidate = static_cast<std::uint16_t>(config.relay_port_min + (start + i) % range);
      if (relay_ports_.contains(candidate)) continue;
      boost::system::error_code error;
      // A port the opener cannot bind leaves socket null and the loop moves on. The error itself
      // is not used.
      socket = opener_(udp::endpoint(options_.relay_ip, candidate), request.key, error);
      if (socket) port = candidate;
    }
  }
  if (!socket) {
    LOG_DEBUG("TURN allocation for {}: no relay port free", auth.username);
    return error_response(message, StunError::insufficient_capacity, &auth);
  }

  std::uint64_t lifetime = granted_lifetime(message);
  // Zero from granted_lifetime is a delete request on Refresh. On Allocate it would create an
  // already expired allocation, so the default lifetime is used instead.
  if (lifetime == 0) lifetime = std::min<std::uint64_t>(config.setting_c, kMaxAllocationLifetimeSecs);
  TurnAllocation allocation;
  allocation.expires_at = request.in.now + std::chrono::seconds(lifetime);
  allocation.owner = auth.username;
  allocation.socket = std::move(socket);
  allocation.relayed = udp::endpoint(options_.relayed_ip, port);
  allocation.client = request.in.client;
  // An allocation may have no link. handle_peer_datagram then drops peer traffic for it without
  // counting.
  allocation.link = request.in.link ? request.in.link() : nullptr;
  allocation.allocate_transaction = message.transaction_id;
  allocation.window_start = request.in.now;
  // The response is built before the allocation is moved into the map and kept inside it, so a
  // retransmitted Allocate gets identical bytes.
  allocation.allocate_response = success_response(message, auth, [&](StunBuilder& builder) {
    builder.add_xor_address(stun_attr::kXorRelayedAddress, allocation.relayed)
        .add_xor_address(stun_attr::kXorMappedAddress, request.in.client)
        .add_u32(stun_attr::kLifetime, static_cast<std::uint32_t>(lifetime));
  });
  // Response and relayed address are copied out because the allocation is moved away on the next
  // lines.
  std::string response = allocation.allocate_response;
  const udp::endpoint relayed = allocation.relayed;
  allocations.insert_or_assign(request.key, std::move(allocation));
  // The side tables are filled only after the map insert succeeds, so every port in relay_ports_
  // and every key in owners_ refers to an allocation that existed.
  relay_ports_[port] = request.key;
  owners_[auth.username].push_back(request.key);
  TurnStats& stats = *server_.stats();
  stats.active_allocations.fetch_add(1, std::memory_order_relaxed);
  stats.allocations_created.fetch_add(1, std::memory_order_relaxed);
  LOG_INFO("TURN allocation {} for {}: relayed at {} for {} s", request.key, auth.username,
           endpoint_text(relayed), lifetime);
  return response;
}

// The lifetime is computed before the lookup. An allocation held by another username answers 441
// and is left unchanged.
std::string TurnService::handle_refresh(const Request& request, const Authenticated& auth) {
  const StunMessage& message = request.message;
  const std::uint64_t lifetime = granted_lifetime(message);
  AllocationMap& allocations = *server_.allocations();
  enum class Found { none, other_owner, refreshed } found = Found::none;
  allocations.with(request.key, [&](TurnAllocation& allocation) {
    if (allocation.owner != auth.username) {
      found = Found::other_owner;
      return;
    }
    found = Found::refreshed;
    allocation.expires_at = request.in.now + std::chrono::seconds(lifetime);
  });
  if (found == Found::none) return error_response(message, StunError::allocation_mismatch, &auth);
  if (found == Found::other_owner) return error_response(message, StunError::wrong_credentials, &auth);
  // With lifetime zero the allocation is first marked expired inside the callback, then removed
  // once the callback has returned. The success reply then carries LIFETIME 0.
  if (lifetime == 0) remove_allocation(request.key);
  LOG_DEBUG("TURN refresh {}: {} s", request.key, lifetime);
  return success_response(message, auth, [&](StunBuilder& builder) {
    builder.add_u32(stun_attr::kLifetime, static_cast<std::uint32_t>(lifetime));
  });
}

bool TurnService::peer_address_allowed(const ip::address& raw) const {
  const ip::address address = plain(raw);
  if (address.is_unspecified() || is_link_local(address)) return false;
  if (address.is_loopback()) return options_.allow_loopback_peers;
  return true;
}

bool TurnService::peer_endpoint_allowed(const udp::endpoint& raw) const {
  const udp::endpoint peer = plain(raw);
  if (!peer_address_allowed(peer.address())) return false;
  // The relay's own addresses only where another allocation's relayed address is: never its
  // STUN ports or anything else that listens there.
  if (std::find(own_addresses_.begin(), own_addresses_.end(), peer.address()) != own_addresses_.end()) {
    return relay_ports_.contains(peer.port());
  }
  return true;
}

std::string TurnService::handle_create_permission(const Request& request, const Authenticated& auth) {
  const StunMessage& message = request.message;
  // Every XOR-PEER-ADDRESS is decoded and checked before the allocation is touched, so one bad
  // peer rejects the whole request and installs nothing. Only the address is checked here, because
  // permissions carry no port.
  if (message.peer_addresses.empty()) return error_response(message, StunError::bad_request, &auth);
  std::vector<ip::address> peers;
  for (const std::string& value : message.peer_addresses) {
    const auto peer = decode_xor_address(value, message.transaction_id);
    if (!peer) return error_response(message, StunError::bad_request, &auth);
    const ip::address address = plain(peer->address());
    if (address.is_v6() != options_.relayed_ip.is_v6()) {
      return error_response(message, StunError::peer_address_family_mismatch, &auth);
    }
    if (!peer_address_allowed(address)) {
      LOG_DEBUG("TURN permission for {} refused", address.to_string());
      return error_response(message, StunError::forbidden, &auth);
    }
    peers.push_back(address);
  }
  enum class Outcome { none, other_owner, full, done } outcome = Outcome::none;
  server_.allocations()->with(request.key, [&](TurnAllocation& allocation) {
    if (allocation.owner != auth.username) {
      outcome = Outcome::other_owner;
      return;
    }
    // Expired permissions are purged first, so they do not count against
    // kMaxPermissionsPerAllocation.
    std::erase_if(allocation.permissions, [&](const auto& entry) { return entry.second < request.in.now; });
    std::size_t added = 0;
    // Only peers without a permission count as new. If the total would pass the cap, none of them
    // are installed.
    for (const ip::address& peer : peers) added += allocation.permissions.contains(peer) ? 0 : 1;
    if (allocation.permissions.size() + added > kMaxPermissionsPerAllocation) {
      outcome = Outcome::full;
      return;
    }
    // Installs new permissions and restarts the lifetime of existing ones from now.
    for (const ip::address& peer : peers) allocation.permissions[peer] = request.in.now + kPermissionLifetime;
    outcome = Outcome::done;
  });
  switch (outcome) {
    case Outcome::none: return error_response(message, StunError::allocation_mismatch, &auth);
    case Outcome::other_owner: return error_response(message, StunError::wrong_credentials, &auth);
    case Outcome::full: return error_response(message, StunError::insufficient_capacity, &auth);
    case Outcome::done: break;
  }
  LOG_DEBUG("TURN permission on {} for {} peer(s)", request.key, peers.size());
  return success_response(message, auth, [](StunBuilder&) {});
}

std::string TurnService::handle_channel_bind(const Request& request, const Authenticated& auth) {
  const StunMessage& message = request.message;
  const std::string* number_value = message.attribute(stun_attr::kChannelNumber);
  // CHANNEL-NUMBER must be four bytes, and exactly one peer address is accepted.
  if (!number_value || number_value->size() != 4 || message.peer_addresses.size() != 1) {
    return error_response(message, StunError::bad_request, &auth);
  }
  // The number is the top 16 bits and the lower two bytes are ignored, so 40 01 00 00 gives
  // 0x4001.
  const auto number = static_cast<std::uint16_t>(be32(*number_value) >> 16);
  if (number < kChannelMin || number > kChannelMax) return error_response(message, StunError::bad_request, &auth);
  const auto decoded = decode_xor_address(message.peer_addresses.front(), message.transaction_id);
  if (!decoded) return error_response(message, StunError::bad_request, &auth);
  const udp::endpoint peer = plain(*decoded);
  if (peer.address().is_v6() != options_.relayed_ip.is_v6()) {
    return error_response(message, StunError::peer_address_family_mismatch, &auth);
  }
  if (!peer_endpoint_allowed(peer)) {
    LOG_DEBUG("TURN channel to {} refused", endpoint_text(peer));
    return error_response(message, StunError::forbidden, &auth);
  }
  const SteadyClock::time_point now = request.in.now;
  enum class Outcome { none, other_owner, conflict, full, done } outcome = Outcome::none;
  server_.allocations()->with(request.key, [&](TurnAllocation& allocation) {
    if (allocation.owner != auth.username) {
      outcome = Outcome::other_owner;
      return;
    }
    // Bindings are purged only after expiry plus quarantine. An expired binding therefore still
    // blocks its number and its peer until the quarantine ends.
    std::erase_if(allocation.channels,
                  [&](const auto& entry) { return entry.second.expires_at + kChannelQuarantine < now; });
    for (const auto& [bound, binding] : allocation.channels) {
      // One channel, one peer, and the other way round, for as long as the number is taken.
      if ((bound == number) != (binding.peer == peer)) {
        outcome = Outcome::conflict;
        return;
      }
    }
    std::erase_if(allocation.permissions, [&](const auto& entry) { return entry.second < now; });
    // The caps apply only to a new channel number or a new peer address; refreshing an existing
    // binding or permission always passes.
    if ((!allocation.channels.contains(number) && allocation.channels.size() >= kMaxChannelsPerAllocation) ||
        (!allocation.permissions.contains(peer.address()) &&
         allocation.permissions.size() >= kMaxPermissionsPerAllocation)) {
      outcome = Outcome::full;
      return;
    }
    // A channel binding also installs or refreshes the permission for the peer's address, as
    // CreatePermission would.
    allocation.channels[number] = ChannelBinding{peer, now + kChannelLifetime};
    allocation.permissions[peer.address()] = now + kPermissionLifetime;
    outcome = Outcome::done;
  });
  switch (outcome) {
    case Outcome::none: return error_response(message, StunError::allocation_mismatch, &auth);
    case Outcome::other_owner: return error_response(message, StunError::wrong_credentials, &auth);
    case Outcome::conflict: return error_response(message, StunError::bad_request, &auth);
    case Outcome::full: return error_response(message, StunError::insufficient_capacity, &auth);
    case Outcome::done: break;
  }
  LOG_DEBUG("TURN channel {:#06x} on {} to {}", number, request.key, endpoint_text(peer));
  return success_response(message, auth, [](StunBuilder&) {});
}

// Fixed-window byte counter shared by both directions of one allocation, with setting_b as the
// budget per window. With setting_b 100000 and 99000 bytes used, a 1500-byte packet is refused and
// not counted. After one second the count restarts at zero.
bool TurnService::within_bandwidth(TurnAllocation& allocation, std::size_t size, SteadyClock::time_point now) const {
  if (now - allocation.window_start >= kBandwidthWindow) {
    allocation.window_start = now;
    allocation.window_bytes = 0;
  }
  if (allocation.window_bytes + size > server_.config().setting_b) return false;
  allocation.window_bytes += size;
  return true;
}

void TurnService::relay_to_peer(TurnAllocation& allocation, const udp::endpoint& raw_peer, std::string_view data,
                                SteadyClock::time_point now) {
  TurnStats& stats = *server_.stats();
  const udp::endpoint peer = plain(raw_peer);
  // Drops the datagram if the allocation has expired, the peer address has no permission or its
  // permission has run out, or the endpoint is refused by peer_endpoint_allowed. All of these
  // count as dropped_no_permission.
  const auto permission = allocation.permissions.find(peer.address());
  if (allocation.expires_at < now || permission == allocation.permissions.end() || permission->second < now ||
      !peer_endpoint_allowed(peer)) {
    stats.dropped_no_permission.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!within_bandwidth(allocation, data.size(), now)) {
    stats.dropped_over_bandwidth.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  boost::system::error_code error;
  // Sending on the allocation's own socket makes the peer see the relayed address as the source,
  // so its replies arrive at this allocation.
  allocation.socket->send_to(boost::asio::buffer(data.data(), data.size()), peer, 0, error);
  if (error) return;  // a full socket buffer drops the datagram, as the network would
  stats.packets_to_peers.fetch_add(1, std::memory_order_relaxed);
  stats.bytes_to_peers.fetch_add(data.size(), std::memory_order_relaxed);
}

// A Send indication without DATA or peer address, or with a peer that does not decode, is ignored
// without counting. With several peer addresses, the last one is used.
void TurnService::handle_send_indication(const ClientMessage& in, const StunMessage& message) {
  const std::string* data = message.attribute(stun_attr::kData);
  if (!data || message.peer_addresses.empty()) return;
  const auto peer = decode_xor_address(message.peer_addresses.back(), message.transaction_id);
  if (!peer) return;
  fmt::memory_buffer key_buffer;
  // The key is built in a stack buffer as a view, and only looked up. An unknown key simply does
  // nothing.
  const std::string_view key = format_key(key_buffer, in.tcp, in.client, in.server);
  server_.allocations()->with(key, [&](TurnAllocation& allocation) { relay_to_peer(allocation, *peer, *data, in.now); });
}

void TurnService::handle_channel_data(const ClientMessage& in) {
  const auto channel_data = parse_channel_data(in.bytes);
  if (!channel_data) return;
  fmt::memory_buffer key_buffer;
  const std::string_view key = format_key(key_buffer, in.tcp, in.client, in.server);
  server_.allocations()->with(key, [&](TurnAllocation& allocation) {
    const auto binding = allocation.channels.find(channel_data->channel);
    // Unknown channels and expired bindings, including quarantined ones, count as
    // dropped_no_permission. relay_to_peer then checks the peer's permission again.
    if (binding == allocation.channels.end() || binding->second.expires_at < in.now) {
      server_.stats()->dropped_no_permission.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    relay_to_peer(allocation, binding->second.peer, channel_data->data, in.now);
  });
}

// Returns false only when no allocation has this key. Every drop inside a live allocation still
// returns true.
bool TurnService::handle_peer_datagram(const std::string& allocation_key, const udp::endpoint& raw_peer,
                                       std::string_view data, SteadyClock::time_point now) {
  TurnStats& stats = *server_.stats();
  const udp::endpoint peer = plain(raw_peer);
  std::string out;
  std::shared_ptr<ClientLink> link;
  const bool found = server_.allocations()->with(allocation_key, [&](TurnAllocation& allocation) {
    const auto permission = allocation.permissions.find(peer.address());
    if (allocation.expires_at < now || permission == allocation.permissions.end() || permission->second < now) {
      stats.dropped_no_permission.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Without a client link there is nowhere to deliver to, and the datagram is dropped without a
    // counter.
    if (!allocation.link) return;
    if (!within_bandwidth(allocation, data.size(), now)) {
      stats.dropped_over_bandwidth.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    link = allocation.link;
    // An active channel bound to this exact peer endpoint gets compact ChannelData. Otherwise the
    // payload goes out as a Data indication with a fresh random transaction id and no integrity or
    // fingerprint.
    for (const auto& [number, binding] : allocation.channels) {
      if (binding.peer == peer && binding.expires_at >= now) {
        out = build_channel_data(number, data, link->is_stream());
        return;
      }
    }
    out = StunBuilder(stun_message_type(StunMethod::data, StunClass::indication), random_transaction_id())
              .add_xor_address(stun_attr::kXorPeerAddress, peer)
              .add(stun_attr::kData, data)
              .finish();
  });
  if (!found) return false;
  // The send happens after the map callback has returned, using a copy of the link pointer. The
  // byte counters add the payload size, not the framed size.
  if (link) {
    link->send(out);
    stats.packets_to_clients.fetch_add(1, std::memory_order_relaxed);
    stats.bytes_to_clients.fetch_add(data.size(), std::memory_order_relaxed);
  }
  return true;
}

// Removes the map entry and frees its relay port. The owner's key list is left to
// live_allocations_of to prune.
void TurnService::remove_allocation(const std::string& allocation_key) {
  auto removed = server_.allocations()->take(allocation_key);
  if (!removed) return;
  server_.stats()->allocation_removed();
  relay_ports_.erase(removed->relayed.port());
  LOG_DEBUG("TURN allocation {} deleted", allocation_key);
}

void TurnService::housekeeping(SteadyClock::time_point now) {
  // The first call only records the start time. After that, the nonce rotates each time
  // nonce_period has passed since the last rotation.
  if (!nonce_clock_started_) {
    nonce_clock_started_ = true;
    nonce_made_ = now;
  } else if (now - nonce_made_ >= options_.nonce_period) {
    server_.rotate_nonce();
    nonce_made_ = now;
  }
  AllocationMap& allocations = *server_.allocations();
  cleanup_expired_allocations(allocations, *server_.stats(), now);
  // Ports whose allocation has left the map, whether through the expiry clean-up or otherwise, are
  // freed for new Allocate requests.
  std::erase_if(relay_ports_, [&](const auto& entry) {
    return !allocations.with_shared(entry.second, [](const TurnAllocation&) {});
  });
  // The owner is copied and the iterator advanced before the call, because live_allocations_of may
  // erase that owner's entry from owners_.
  for (auto it = owners_.begin(); it != owners_.end();) {
    const std::string owner = it->first;
    ++it;
    live_allocations_of(owner);
  }
  // An entry whose window ran out holds nothing a new request would not start afresh.
  const SteadyClock::duration window = options_.rate_limit_window;
  server_.rate_limits()->erase_if(
      [&](const std::string&, const RateLimitEntry& entry) { return now - entry.window_start > window; });
}

// Integrity is added only when the request was authenticated. Errors sent before authentication
// carry just the fingerprint.
std::string TurnService::error_response(const StunMessage& message, StunError code, const Authenticated* auth) {
  StunBuilder builder(stun_message_type(message.method(), StunClass::error), message.transaction_id);
  builder.add_error(code);
  if (auth) builder.add_integrity(auth->key, auth->sha256);
  return builder.finish_with_fingerprint();
}

// The callback adds its attributes before message integrity, which covers everything before it;
// the fingerprint comes last.
std::string TurnService::success_response(const StunMessage& message, const Authenticated& auth,
                                          const std::function<void(StunBuilder&)>& attributes) {
  StunBuilder builder(stun_message_type(message.method(), StunClass::success), message.transaction_id);
  attributes(builder);
  return builder.add_integrity(auth.key, auth.sha256).finish_with_fingerprint();
}

}  // namespace networking::turn_relay
