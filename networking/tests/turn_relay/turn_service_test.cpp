/*
 * Tests how TurnService answers STUN and TURN messages and relays data between a client and its
 * peers. The fixture builds a TurnRelayServer with a fixed wall clock and a TurnService whose
 * socket factory opens IPv4 sockets without binding them, or refuses any port listed in
 * taken_ports. A RecordingLink captures every byte string sent to the client. Requests are built
 * with StunBuilder and signed with the "alice" long-term credentials, and answers are parsed into
 * a Reply. Time moves only through `now`, which is passed into each message, each peer datagram
 * and each housekeeping call. make_service must run before anything else, and running it again
 * replaces both the server and the service.
 */
#include "networking/turn_relay/turn_service.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "stun_test_support.hpp"

namespace networking::turn_relay {
namespace {

namespace ip = boost::asio::ip;
using ip::udp;
using namespace std::chrono_literals;

constexpr std::uint64_t kServiceWallNow = 1700000000;
// The same secret is given to the "earlier" server below, so only its clock differs.
const std::string kServiceSecret = "service test secret";
// The relay's own address in these tests, and peers the tests reach (sockets bound there).
const ip::address kRelayIp = ip::make_address("127.0.0.137");
// The server side of every client message; allocation_key builds keys from it.
const udp::endpoint kServer(kRelayIp, 3478);

class RecordingLink final : public ClientLink {
 public:
  explicit RecordingLink(bool stream) : stream_(stream) {}
  void send(std::string_view bytes) override { sent.emplace_back(bytes); }
  bool is_stream() const override { return stream_; }
  std::vector<std::string> sent;

 private:
  bool stream_;
};

struct Reply {
  StunClass cls = StunClass::request;
  // Filled from the ERROR-CODE attribute as class times 100 plus number.
  std::uint16_t code = 0;  // the error code, 0 for a success
  StunMessage message;
  std::string bytes;
};

// A relay's protocol with a hand clock, relay sockets that are opened but never bound (the
// kernel picks their port at the first send) and a link that records what the client gets.
class TurnServiceTest : public testing::Test {
 protected:
  // The relay port range is always forced to the ten ports 50000–50009, whatever config says.
  // rate_limit_count is read here, so a test must set it before this call.
  void make_service(TurnRelayConfig config = {}, bool allow_loopback = true) {
    config.relay_port_min = 50000;
    config.relay_port_max = 50009;
    TurnClocks clocks;
    clocks.wall_seconds = [] { return kServiceWallNow; };
    server_.emplace(config, platform::byte_view(kServiceSecret), "test", clocks);
    TurnServiceOptions options{kRelayIp, kRelayIp, allow_loopback, rate_limit_count, 1s, 10min};
    service_.emplace(*server_, options, [this](const udp::endpoint& at, const std::string&,
                                               boost::system::error_code& error) -> std::shared_ptr<udp::socket> {
      // Refusing a listed port with address_in_use lets a test make some or all relay ports
      // unavailable.
      if (taken_ports.contains(at.port())) {
        error = boost::asio::error::address_in_use;
        return nullptr;
      }
      auto socket = std::make_shared<udp::socket>(io_);
      socket->open(udp::v4());
      return socket;
    });
    // Tests switch users by reassigning credential_; username() and key() read it on every call.
    credential_ = server_->generate_credentials("alice");
  }

  std::string username() const { return credential_.username; }
  std::array<std::uint8_t, 16> key() const {
    return long_term_key(credential_.username, server_->config().realm, credential_.password);
  }

  // A request of `method` with the attributes `add` puts in, signed with the client's
  // credentials unless `sign` is off.
  std::string request(StunMethod method, const std::function<void(StunBuilder&)>& add, bool sign = true,
                      std::string nonce = "") {
    // A counter gives each request a distinct transaction id, low byte first. Resending the same
    // bytes reuses the id, which is how the retransmission test works.
    StunTransactionId id{};
    id[0] = static_cast<std::uint8_t>(++transactions_);
    id[1] = static_cast<std::uint8_t>(transactions_ >> 8);
    last_id = id;
    StunBuilder builder(stun_message_type(method, StunClass::request), id);
    add(builder);
    // USERNAME, REALM and NONCE must come before MESSAGE-INTEGRITY to be covered by it. An empty
    // nonce argument means the server's current one.
    if (sign) {
      builder.add(stun_attr::kUsername, username())
          .add(stun_attr::kRealm, server_->config().realm)
          .add(stun_attr::kNonce, nonce.empty() ? server_->current_nonce() : nonce)
          .add_integrity(key());
    }
    return builder.finish_with_fingerprint();
  }

  std::optional<std::string> send_raw(std::string_view bytes, udp::endpoint client) {
    ClientMessage in{[this] { return link; }, false, client, kServer, bytes, now};
    // Returns nullopt when the service sends no answer, for example for indications, ChannelData
    // or rate-limited traffic.
    return service_->handle_stun_turn_message(in);
  }

  // On a missing or unparsable answer the test is failed and a default Reply returned. Its class
  // is request, so later success checks fail too.
  Reply send(std::string_view bytes, udp::endpoint client = default_client) {
    const auto answer = send_raw(bytes, client);
    if (!answer) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    StunParseError error;
    auto message = parse_stun_message(*answer, error);
    if (!message) {
      ADD_FAILURE() << "answer does not parse";
      return {};
    }
    Reply reply{message->cls(), 0, *message, *answer};
    if (const std::string* code = message->attribute(stun_attr::kErrorCode)) {
      // Byte 2 of ERROR-CODE is the hundreds class and byte 3 the number: 4 and 1 give 401.
      reply.code = static_cast<std::uint16_t>(static_cast<std::uint8_t>((*code)[2]) * 100 +
                                              static_cast<std::uint8_t>((*code)[3]));
    }
    return reply;
  }

  static std::function<void(StunBuilder&)> udp_transport() {
    // The protocol number goes in the top byte; 17 is UDP.
    return [](StunBuilder& b) { b.add_u32(stun_attr::kRequestedTransport, 17u << 24); };
  }

  Reply allocate(udp::endpoint client = default_client) {
    return send(request(StunMethod::allocate, udp_transport()), client);
  }

  // The allocation's relayed address, from its success answer.
  udp::endpoint relayed(const Reply& reply) {
    // Dereferences without checking, so only call this on a success answer to Allocate.
    return *decode_xor_address(*reply.message.attribute(stun_attr::kXorRelayedAddress), reply.message.transaction_id);
  }

  std::function<void(StunBuilder&)> peer_attr(const udp::endpoint& peer) {
    return [peer](StunBuilder& b) { b.add_xor_address(stun_attr::kXorPeerAddress, peer); };
  }

  Reply create_permission(const udp::endpoint& peer) {
    return send(request(StunMethod::create_permission, peer_attr(peer)));
  }

  Reply channel_bind(std::uint16_t number, const udp::endpoint& peer) {
    return send(request(StunMethod::channel_bind, [&](StunBuilder& b) {
      // The channel number fills the top 16 bits and the low 16 stay zero.
      b.add_u32(stun_attr::kChannelNumber, std::uint32_t{number} << 16);
      b.add_xor_address(stun_attr::kXorPeerAddress, peer);
    }));
  }

  std::string allocation_key(udp::endpoint client = default_client) {
    // The key the service files an allocation under, built from the non-stream flag, the client
    // and kServer; it must match what send_raw passes.
    return TurnService::allocation_key(false, client, kServer);
  }

  // A peer the relay can send to: a socket bound on its own loopback address.
  udp::socket peer_socket(const char* address) {
    // Port 0 lets the kernel choose. Non-blocking lets receive poll instead of hanging.
    udp::socket socket(io_, udp::endpoint(ip::make_address(address), 0));
    socket.non_blocking(true);
    return socket;
  }

  static std::string receive(udp::socket& socket) {
    std::array<char, 2048> buffer;
    boost::system::error_code error;
    // Polls up to 200 times, 5 ms apart, about one second in all. The "<nothing>" marker makes a
    // failed comparison readable.
    for (int i = 0; i < 200; ++i) {
      const std::size_t size = socket.receive(boost::asio::buffer(buffer), 0, error);
      if (!error) return std::string(buffer.data(), size);
      std::this_thread::sleep_for(5ms);
    }
    return "<nothing>";
  }

  inline static const udp::endpoint default_client{ip::make_address("192.0.2.10"), 40000};
  boost::asio::io_context io_;
  std::optional<TurnRelayServer> server_;
  std::optional<TurnService> service_;
  TurnCredential credential_;
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>(false);
  SteadyClock::time_point now = SteadyClock::time_point{} + 1000h;
  std::set<std::uint16_t> taken_ports;
  // High enough that only the rate-limit test is throttled.
  std::uint64_t rate_limit_count = 1000;
  StunTransactionId last_id{};
  int transactions_ = 0;
};

TEST_F(TurnServiceTest, BindingAnswersTheSendersAddressWithoutCredentials) {
  make_service();
  for (const udp::endpoint& client : {udp::endpoint(ip::make_address("203.0.113.5"), 50123),
                                     udp::endpoint(ip::make_address("2001:db8::7"), 1)}) {
    const StunTransactionId id = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    // No credentials are added, yet a success answer is expected.
    const Reply reply = send(StunBuilder(kStunBindingRequest, id).finish(), client);
    EXPECT_EQ(reply.message.type, kStunBindingSuccessResponse);
    EXPECT_EQ(reply.message.transaction_id, id);
    EXPECT_TRUE(reply.message.has_fingerprint);
    // The mapped address decodes back to the sender for both the IPv4 and the IPv6 client.
    EXPECT_EQ(decode_xor_address(*reply.message.attribute(stun_attr::kXorMappedAddress), id), client);
  }
}

// The long-term credential mechanism: every way of getting it wrong, and the one right way.
TEST_F(TurnServiceTest, CredentialChallenges) {
  make_service();
  // Taken before rotation, so the server now holds it as stale.
  const std::string stale = server_->current_nonce();
  server_->rotate_nonce();
  TurnClocks past;
  past.wall_seconds = [] { return kServiceWallNow - 7200; };
  // Same config and secret with a clock two hours back: its "alice" credentials are expected to be
  // refused as expired.
  const TurnRelayServer earlier(server_->config(), platform::byte_view(kServiceSecret), "test", past);
  const TurnCredential expired = earlier.generate_credentials("alice");

  struct Case {
    const char* what;
    std::function<std::string()> make;
    std::uint16_t code;
  };
  // Signs with a key derived from whichever user, realm and password are given, so each case can
  // change one of them.
  const auto signed_with = [&](std::string user, std::string password, std::string realm, std::string nonce) {
    return [=] {
      StunBuilder b(stun_message_type(StunMethod::allocate, StunClass::request), StunTransactionId{7});
      udp_transport()(b);
      b.add(stun_attr::kUsername, user).add(stun_attr::kRealm, realm).add(stun_attr::kNonce, nonce);
      return b.add_integrity(long_term_key(user, realm, password)).finish_with_fingerprint();
    };
  };
  const std::string realm = server_->config().realm;
  const std::vector<Case> cases = {
      {"no integrity", [&] { return request(StunMethod::allocate, udp_transport(), false); }, 401},
      {"stale nonce", [&] { return request(StunMethod::allocate, udp_transport(), true, stale); }, 438},
      {"wrong password", signed_with(username(), "not the password", realm, server_->current_nonce()), 401},
      {"another realm", signed_with(username(), credential_.password, "other", server_->current_nonce()), 401},
      {"expired username", signed_with(expired.username, expired.password, realm, server_->current_nonce()), 401},
      {"password of another secret",
       signed_with(username(), TurnRelayServer({}, platform::byte_view("x"), "", {}).credential_key().password(username()),
                   realm, server_->current_nonce()),
       401},
      {"a byte changed after signing",
       [&] {
         // No FINGERPRINT, so only the integrity can tell.
         StunBuilder b(stun_message_type(StunMethod::allocate, StunClass::request), StunTransactionId{4});
         b.add_u32(stun_attr::kRequestedTransport, 17u << 24).add_u32(stun_attr::kLifetime, 600);
         b.add(stun_attr::kUsername, username()).add(stun_attr::kRealm, realm);
         std::string m = b.add(stun_attr::kNonce, server_->current_nonce()).add_integrity(key()).finish();
         // Header 20, plus 8 for REQUESTED-TRANSPORT (4 header and 4 value), plus 7 reaches the
         // last value byte of LIFETIME, whose 4-byte header and 4-byte value follow.
         m[kStunHeaderSize + 8 + 7] ^= 1;  // the lifetime's last byte
         return m;
       },
       401},
      {"no nonce",
       [&] {
         StunBuilder b(stun_message_type(StunMethod::allocate, StunClass::request), StunTransactionId{3});
         udp_transport()(b);
         // Signed but with no NONCE: expected as 400, not a 401 challenge.
         return b.add(stun_attr::kUsername, username()).add(stun_attr::kRealm, realm).add_integrity(key()).finish();
       },
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = send(c.make());
    EXPECT_EQ(reply.cls, StunClass::error);
    EXPECT_EQ(reply.code, c.code);
    // The 401 and 438 challenges give the realm and a fresh nonce and carry no MESSAGE-INTEGRITY.
    if (c.code == 401 || c.code == 438) {
      EXPECT_EQ(*reply.message.attribute(stun_attr::kRealm), realm);
      EXPECT_EQ(*reply.message.attribute(stun_attr::kNonce), server_->current_nonce());
      EXPECT_FALSE(reply.message.integrity_offset);
    }
  }
  // None of them cost an allocation.
  EXPECT_EQ(server_->allocations()->size(), 0u);
  // Each case counts exactly one authentication failure.
  EXPECT_EQ(server_->stats()->auth_failures.load(), cases.size());

  const Reply good = allocate();
  EXPECT_EQ(good.cls, StunClass::success);
  EXPECT_TRUE(good.message.has_fingerprint);
  // The success answer is signed with the client's key.
  EXPECT_TRUE(check_message_integrity(good.bytes, good.message, key()));
}

// What follows MESSAGE-INTEGRITY is not covered by it and is not read: a USERNAME appended
// there cannot take the allocation over for another user.
TEST_F(TurnServiceTest, AttributesAfterTheIntegrityAreIgnored) {
  make_service();
  std::string signed_allocate = request(StunMethod::allocate, udp_transport());
  // Drops the 8-byte FINGERPRINT (4 header and 4 value) so that attributes can follow
  // MESSAGE-INTEGRITY.
  signed_allocate.resize(signed_allocate.size() - 8);  // without its FINGERPRINT
  test::append_stun_attribute(signed_allocate, stun_attr::kUsername, "4000000000:mallory");
  // Asks for 3600 s after the integrity.
  test::append_stun_attribute(signed_allocate, stun_attr::kLifetime, std::string("\0\0\x0e\x10", 4));
  // The length field now covers the appended attributes, and the request is still expected to
  // verify.
  finalize_stun_response(signed_allocate);
  const Reply reply = send(signed_allocate);
  ASSERT_EQ(reply.cls, StunClass::success) << reply.code;
  EXPECT_EQ(test::to_hex(*reply.message.attribute(stun_attr::kLifetime)), "00000258");  // 600, not 3600
  std::string owner;
  server_->allocations()->with_shared(allocation_key(), [&](const TurnAllocation& a) { owner = a.owner; });
  EXPECT_EQ(owner, username());
}

TEST_F(TurnServiceTest, AllocateGrantsARelayedAddressAndALifetime) {
  make_service();
  struct Case {
    std::optional<std::uint32_t> requested;
    std::uint32_t granted;
  };
  int n = 0;
  // No LIFETIME gives 600. A request of 60 is raised to 600, 1800 is kept and 7200 is capped at
  // 3600.
  for (const Case c : {Case{std::nullopt, 600}, Case{60, 600}, Case{1800, 1800}, Case{7200, 3600}}) {
    SCOPED_TRACE(c.granted);
    // Distinct client ports keep each allocation on its own 5-tuple.
    const udp::endpoint client(ip::make_address("192.0.2.20"), static_cast<unsigned short>(1000 + n++));
    const Reply reply = send(request(StunMethod::allocate, [&](StunBuilder& b) {
      udp_transport()(b);
      if (c.requested) b.add_u32(stun_attr::kLifetime, *c.requested);
    }), client);
    ASSERT_EQ(reply.cls, StunClass::success) << reply.code;
    const udp::endpoint at = relayed(reply);
    EXPECT_EQ(at.address(), kRelayIp);
    EXPECT_GE(at.port(), 50000);
    EXPECT_LE(at.port(), 50009);
    EXPECT_EQ(decode_xor_address(*reply.message.attribute(stun_attr::kXorMappedAddress), reply.message.transaction_id),
              client);
    const std::string& lifetime = *reply.message.attribute(stun_attr::kLifetime);
    EXPECT_EQ(test::to_hex(lifetime), fmt::format("{:08x}", c.granted));
    bool expires_right = false;
    server_->allocations()->with_shared(allocation_key(client), [&](const TurnAllocation& a) {
      // Expiry is `now` plus the granted seconds, and the owner is the signing username.
      expires_right = a.expires_at == now + std::chrono::seconds(c.granted) && a.owner == username();
    });
    EXPECT_TRUE(expires_right);
  }
  // All four allocations belong to alice under the default config.
  EXPECT_EQ(server_->stats()->active_allocations.load(), 4u);
  EXPECT_EQ(server_->health_check().active_allocations, 4u);
}

TEST_F(TurnServiceTest, AllocateErrors) {
  TurnRelayConfig config;
  config.setting_a = 2;  // allocations per username
  make_service(config);
  // 442: a transport other than UDP; 400: none at all; 440: IPv6 from an IPv4 relay.
  EXPECT_EQ(send(request(StunMethod::allocate, [](StunBuilder& b) {
              // Protocol 6 is not UDP.
              b.add_u32(stun_attr::kRequestedTransport, 6u << 24);
            })).code, 442);
  EXPECT_EQ(send(request(StunMethod::allocate, [](StunBuilder&) {})).code, 400);
  EXPECT_EQ(send(request(StunMethod::allocate, [](StunBuilder& b) {
              // Family 2 in the top byte asks for IPv6.
              b.add_u32(stun_attr::kRequestedTransport, 17u << 24).add_u32(stun_attr::kRequestedAddressFamily, 2u << 24);
            })).code, 440);
  // 420: a comprehension-required attribute the relay does not know (EVEN-PORT).
  const Reply unknown = send(request(StunMethod::allocate, [](StunBuilder& b) {
    b.add_u32(stun_attr::kRequestedTransport, 17u << 24).add(stun_attr::kEvenPort, std::string(1, '\x80'));
  }));
  EXPECT_EQ(unknown.code, 420);
  // The answer lists the type of the attribute it did not understand.
  EXPECT_EQ(test::to_hex(*unknown.message.attribute(stun_attr::kUnknownAttributes)), "0018");
  // Error answers to a signed request are themselves signed.
  EXPECT_TRUE(check_message_integrity(unknown.bytes, unknown.message, key()));

  // 437: a second Allocate on the same 5-tuple; a retransmission of the first gets its answer.
  const std::string first = request(StunMethod::allocate, udp_transport());
  const Reply made = send(first);
  ASSERT_EQ(made.cls, StunClass::success);
  // Resending identical bytes returns the cached answer, byte for byte, instead of 437.
  EXPECT_EQ(send(first).bytes, made.bytes);
  // A fresh transaction id on the same 5-tuple.
  const Reply second = allocate();
  EXPECT_EQ(second.code, 437);
  EXPECT_TRUE(check_message_integrity(second.bytes, second.message, key()));

  // 486: a third allocation of one username.
  EXPECT_EQ(allocate(udp::endpoint(ip::make_address("192.0.2.11"), 1)).cls, StunClass::success);
  // The earlier refused Allocates did not count toward the limit of two.
  EXPECT_EQ(allocate(udp::endpoint(ip::make_address("192.0.2.12"), 1)).code, 486);
  EXPECT_EQ(server_->stats()->active_allocations.load(), 2u);

  // 508: every relay port is taken.
  TurnRelayConfig roomy;
  // A fresh server and service start with no allocations.
  make_service(roomy);
  for (std::uint16_t port = 50000; port <= 50009; ++port) taken_ports.insert(port);
  EXPECT_EQ(allocate(udp::endpoint(ip::make_address("192.0.2.13"), 1)).code, 508);
  taken_ports.erase(50004);
  const Reply last = allocate(udp::endpoint(ip::make_address("192.0.2.13"), 1));
  ASSERT_EQ(last.cls, StunClass::success);
  // 50004 is the only port left free, so the relay must use it.
  EXPECT_EQ(relayed(last).port(), 50004);
}

TEST_F(TurnServiceTest, RefreshExtendsOrDeletes) {
  make_service();
  ASSERT_EQ(allocate().cls, StunClass::success);
  const auto lifetime = [](std::uint32_t seconds) {
    return [seconds](StunBuilder& b) { b.add_u32(stun_attr::kLifetime, seconds); };
  };
  // At 500 s the original 600 s lifetime still has 100 s left.
  now += 500s;
  const Reply refreshed = send(request(StunMethod::refresh, lifetime(1200)));
  ASSERT_EQ(refreshed.cls, StunClass::success);
  // 1200 is 0x4b0; the allocation now expires at 1700 s.
  EXPECT_EQ(test::to_hex(*refreshed.message.attribute(stun_attr::kLifetime)), "000004b0");
  // At 1500 s the original expiry of 600 s has passed, but the refreshed one has not.
  now += 1000s;  // past the first expiry, within the refreshed one
  service_->housekeeping(now);
  EXPECT_EQ(server_->allocations()->size(), 1u);

  // Another username may not refresh it.
  credential_ = server_->generate_credentials("mallory");
  // The allocation is alice's, so a signed refresh from mallory gets 441.
  EXPECT_EQ(send(request(StunMethod::refresh, lifetime(600))).code, 441);
  credential_ = server_->generate_credentials("alice");

  // A lifetime of 0 deletes the allocation at once.
  const Reply deleted = send(request(StunMethod::refresh, lifetime(0)));
  EXPECT_EQ(deleted.cls, StunClass::success);
  EXPECT_EQ(test::to_hex(*deleted.message.attribute(stun_attr::kLifetime)), "00000000");
  EXPECT_EQ(server_->allocations()->size(), 0u);
  EXPECT_EQ(server_->stats()->active_allocations.load(), 0u);
  // A refresh of a deleted allocation gets 437.
  EXPECT_EQ(send(request(StunMethod::refresh, lifetime(600))).code, 437);
}

TEST_F(TurnServiceTest, AllocationsExpire) {
  make_service();
  ASSERT_EQ(allocate().cls, StunClass::success);
  service_->housekeeping(now + 600s);
  EXPECT_EQ(server_->allocations()->size(), 1u);  // expiring exactly now stays
  service_->housekeeping(now + 601s);
  EXPECT_EQ(server_->allocations()->size(), 0u);
  EXPECT_EQ(server_->stats()->active_allocations.load(), 0u);
  now += 602s;
  // Peer port 0 does not matter: the allocation is already gone.
  EXPECT_EQ(create_permission(udp::endpoint(ip::make_address("198.51.100.1"), 0)).code, 437);
}

// Past its expiry an allocation is gone at once, before the clean-up comes by: no data either
// way, and the 5-tuple may allocate again.
TEST_F(TurnServiceTest, ExpiredAllocationsAreGoneBeforeTheCleanUp) {
  make_service();
  ASSERT_EQ(allocate().cls, StunClass::success);
  const udp::endpoint peer(ip::make_address("198.51.100.5"), 5);
  now += 500s;
  // A permission lasts 300 s, so this one runs from 500 s to 800 s.
  ASSERT_EQ(create_permission(peer).cls, StunClass::success);  // good until 800 s
  // At 601 s the allocation's 600 s has run out, though housekeeping has not run.
  now += 101s;
  service_->handle_peer_datagram(allocation_key(), peer, "late", now);
  EXPECT_TRUE(link->sent.empty());
  EXPECT_EQ(allocate().cls, StunClass::success);
  // The new Allocate replaced the expired one instead of adding a second.
  EXPECT_EQ(server_->allocations()->size(), 1u);
  EXPECT_EQ(server_->stats()->active_allocations.load(), 1u);
}

// Where the relay may send: never to link-local or unspecified addresses; to loopback only with
// the test setting; to its own address only at another allocation's relayed address.
TEST_F(TurnServiceTest, RefusedPeers) {
  struct Case {
    const char* peer;
    bool allow_loopback;
    std::uint16_t permission;  // CreatePermission's answer code, 0 for success
    std::uint16_t channel;     // ChannelBind's
  };
  for (const Case c : {Case{"198.51.100.7", false, 0, 0}, Case{"127.0.0.1", false, 403, 403},
                       Case{"127.0.0.1", true, 0, 0}, Case{"169.254.1.1", true, 403, 403},
                       Case{"0.0.0.0", true, 403, 403}, Case{"::ffff:127.0.0.1", false, 403, 403},
                       Case{"2001:db8::1", true, 443, 443},
                       // the relay's own address: a permission by address is fine, but no
                       // channel to its STUN port
                       Case{"127.0.0.137", true, 0, 403}}) {
    SCOPED_TRACE(std::string(c.peer) + (c.allow_loopback ? " loopback allowed" : ""));
    // Each case gets its own service because allow_loopback is fixed at construction.
    make_service({}, c.allow_loopback);
    ASSERT_EQ(allocate().cls, StunClass::success);
    // Port 3478 matches kServer's port, which is what the last case hinges on.
    const udp::endpoint peer(ip::make_address(c.peer), 3478);
    EXPECT_EQ(create_permission(peer).code, c.permission);
    EXPECT_EQ(channel_bind(0x4000, peer).code, c.channel);
  }
}

TEST_F(TurnServiceTest, ChannelRules) {
  make_service();
  ASSERT_EQ(allocate().cls, StunClass::success);
  const udp::endpoint a(ip::make_address("198.51.100.1"), 1000);
  const udp::endpoint b(ip::make_address("198.51.100.2"), 2000);
  struct Case {
    const char* what;
    std::uint16_t number;
    udp::endpoint peer;
    std::uint16_t code;
  };
  // Channel numbers must be 0x4000–0x4FFF. Rebinding the same number to the same peer succeeds.
  // Binding a number that is taken by another peer, or a peer that already has another number,
  // gets 400.
  for (const Case& c : std::vector<Case>{{"below the range", 0x3FFF, a, 400},
                                         {"above the range", 0x5000, a, 400},
                                         {"first binding", 0x4000, a, 0},
                                         {"the same again (a refresh)", 0x4000, a, 0},
                                         {"the channel to another peer", 0x4000, b, 400},
                                         {"the peer on another channel", 0x4001, a, 400},
                                         {"another channel, another peer", 0x4FFF, b, 0}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(channel_bind(c.number, c.peer).code, c.code);
  }
  // A bound channel installs the peer's permission.
  bool permitted = false;
  server_->allocations()->with_shared(allocation_key(), [&](const TurnAllocation& allocation) {
    // Permissions are kept by peer address, without port.
    permitted = allocation.permissions.contains(a.address()) && allocation.permissions.contains(b.address());
  });
  EXPECT_TRUE(permitted);
}

TEST_F(TurnServiceTest, DataBothWaysOnlyWithAPermission) {
  make_service();
  ASSERT_EQ(allocate().cls, StunClass::success);
  // A second loopback address; it is reachable because make_service allows loopback by default.
  udp::socket peer = peer_socket("127.0.0.138");
  const udp::endpoint peer_at = peer.local_endpoint();
  const auto send_indication = [&](std::string data) {
    StunBuilder b(stun_message_type(StunMethod::send, StunClass::indication), StunTransactionId{5});
    b.add_xor_address(stun_attr::kXorPeerAddress, peer_at).add(stun_attr::kData, data);
    return send_raw(b.finish(), default_client);
  };
  TurnStats& stats = *server_->stats();

  // Without a permission nothing passes either way, and the drops are counted.
  EXPECT_FALSE(send_indication("too early"));
  // true means the allocation still exists, even though the datagram was dropped.
  EXPECT_TRUE(service_->handle_peer_datagram(allocation_key(), peer_at, "unasked", now));
  EXPECT_TRUE(link->sent.empty());
  EXPECT_EQ(stats.dropped_no_permission.load(), 2u);

  ASSERT_EQ(create_permission(peer_at).cls, StunClass::success);
  send_indication("hello peer");
  EXPECT_EQ(receive(peer), "hello peer");
  ASSERT_TRUE(service_->handle_peer_datagram(allocation_key(), peer_at, "hello client", now));
  ASSERT_EQ(link->sent.size(), 1u);
  StunParseError error;
  const auto data = parse_stun_message(link->sent[0], error);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, stun_message_type(StunMethod::data, StunClass::indication));
  EXPECT_EQ(*data->attribute(stun_attr::kData), "hello client");
  // The Data indication carries the peer as an XOR-PEER-ADDRESS masked with its own transaction
  // id.
  EXPECT_EQ(decode_xor_address(data->peer_addresses.at(0), data->transaction_id), peer_at);

  // With a channel: ChannelData both ways, unpadded on UDP.
  ASSERT_EQ(channel_bind(0x4123, peer_at).cls, StunClass::success);
  EXPECT_FALSE(send_raw(build_channel_data(0x4123, "via channel", false), default_client));
  EXPECT_EQ(receive(peer), "via channel");
  service_->handle_peer_datagram(allocation_key(), peer_at, "abcde", now);
  // Channel number 0x4123, length 5, then the bytes, with no padding on UDP.
  EXPECT_EQ(test::to_hex(link->sent.at(1)), "41230005" + test::to_hex("abcde"));
  // An unbound channel is dropped.
  send_raw(build_channel_data(0x4124, "nowhere", false), default_client);
  EXPECT_EQ(stats.dropped_no_permission.load(), 3u);

  // The permission lapses after 300 s unless refreshed; the channel keeps it alive only while
  // it is refreshed too.
  now += 301s;
  service_->handle_peer_datagram(allocation_key(), peer_at, "late", now);
  EXPECT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(stats.dropped_no_permission.load(), 4u);
  // Two to peers ("hello peer", "via channel") and two to the client ("hello client", "abcde").
  EXPECT_EQ(stats.packets_to_peers.load(), 2u);
  EXPECT_EQ(stats.packets_to_clients.load(), 2u);

  // A datagram for an allocation that is gone tells the reader to stop.
  EXPECT_FALSE(service_->handle_peer_datagram("udp 1.2.3.4:5 6.7.8.9:10", peer_at, "x", now));
}

TEST_F(TurnServiceTest, ChannelDataToAStreamClientIsPadded) {
  make_service();
  link = std::make_shared<RecordingLink>(true);
  ASSERT_EQ(allocate().cls, StunClass::success);
  const udp::endpoint peer(ip::make_address("198.51.100.3"), 7);
  ASSERT_EQ(channel_bind(0x4000, peer).cls, StunClass::success);
  service_->handle_peer_datagram(allocation_key(), peer, "abcde", now);
  ASSERT_EQ(link->sent.size(), 1u);
  // A 5-byte payload gets 3 zero bytes to reach a multiple of 4.
  EXPECT_EQ(test::to_hex(link->sent[0]), "40000005" + test::to_hex("abcde") + "000000");
}

TEST_F(TurnServiceTest, BandwidthCapPerAllocation) {
  TurnRelayConfig config;
  config.setting_b = 1000;  // bytes per second
  make_service(config);
  ASSERT_EQ(allocate().cls, StunClass::success);
  const udp::endpoint peer(ip::make_address("198.51.100.4"), 9);
  ASSERT_EQ(create_permission(peer).cls, StunClass::success);
  const std::string payload(600, 'x');
  service_->handle_peer_datagram(allocation_key(), peer, payload, now);
  // 600 bytes at 0 ms plus 600 at 500 ms would be 1200 within one second, over the 1000 cap, so
  // the second is dropped.
  service_->handle_peer_datagram(allocation_key(), peer, payload, now + 500ms);
  EXPECT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(server_->stats()->dropped_over_bandwidth.load(), 1u);
  // Past one second since the first datagram, the next 600 bytes pass.
  service_->handle_peer_datagram(allocation_key(), peer, payload, now + 1001ms);
  EXPECT_EQ(link->sent.size(), 2u);
}

TEST_F(TurnServiceTest, RateLimitPerClientAddress) {
  rate_limit_count = 3;
  make_service();
  const std::string binding = StunBuilder(kStunBindingRequest, StunTransactionId{}).finish();
  // The limit of 3 applies to every message, even an unauthenticated Binding.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(send_raw(binding, default_client));
  EXPECT_FALSE(send_raw(binding, default_client));
  // The count is by address, so a new port on the same address is refused too.
  EXPECT_FALSE(send_raw(binding, udp::endpoint(default_client.address(), 1)));  // the address counts
  EXPECT_TRUE(send_raw(binding, udp::endpoint(ip::make_address("192.0.2.99"), 1)));
  // Two refusals: the fourth send and the one from the other port.
  EXPECT_EQ(server_->stats()->rate_limited.load(), 2u);
  now += 1001ms;
  // A new window opens after 1001 ms.
  EXPECT_TRUE(send_raw(binding, default_client));
  // Entries whose window ran out are let go.
  service_->housekeeping(now + 5s);
  EXPECT_EQ(server_->rate_limits()->size(), 0u);
}

TEST_F(TurnServiceTest, NonceRotatesOnItsPeriod) {
  make_service();
  const std::string first = server_->current_nonce();
  service_->housekeeping(now);
  // Nine minutes in, the nonce has not rotated.
  service_->housekeeping(now + 9min);
  EXPECT_EQ(server_->current_nonce(), first);
  service_->housekeeping(now + 10min);
  EXPECT_NE(server_->current_nonce(), first);
  // The old nonce is now stale: 438.
  EXPECT_EQ(send(request(StunMethod::allocate, udp_transport(), true, first)).code, 438);
  EXPECT_EQ(allocate().cls, StunClass::success);
}

TEST_F(TurnServiceTest, UnknownMethodsAndStrayMessages) {
  make_service();
  // A request of a method the relay does not serve is answered 400; responses, indications of
  // other methods and bytes that are not STUN get nothing.
  EXPECT_EQ(send(StunBuilder(0x0002, StunTransactionId{}).finish()).code, 400);
  EXPECT_FALSE(send_raw(StunBuilder(kStunBindingSuccessResponse, StunTransactionId{}).finish(), default_client));
  EXPECT_FALSE(send_raw(StunBuilder(0x0017, StunTransactionId{}).finish(), default_client));
  EXPECT_FALSE(send_raw("hello, world, this is not STUN", default_client));
  // Three bytes are too few to be STUN.
  EXPECT_FALSE(send_raw(std::string(3, '\0'), default_client));
  // TURN switched off: its methods are not served.
  TurnRelayConfig off;
  off.enable_turn = false;
  make_service(off);
  // With TURN off, Allocate is answered 400.
  EXPECT_EQ(allocate().code, 400);
}

}  // namespace
}  // namespace networking::turn_relay
