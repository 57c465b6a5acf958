// The relay's protocol fed a client's datagrams and a peer's, with its allocations kept from one
// input to the next.
//
// An input is a list of steps, each a flags byte, a 16-bit big-endian length and that many
// bytes. Flags: bit 0 signs the bytes (taken as a STUN header and attributes, to which USERNAME,
// REALM, the current NONCE, MESSAGE-INTEGRITY and FINGERPRINT of a valid credential are
// added, so the fuzzer reaches past the challenge); bit 1 sends them over TCP; bits 2-3 pick
// one of four clients; bit 4 delivers them instead as a peer's datagram to that client's
// allocation, from the peer address in the first 6 bytes; bit 5 moves the clock on by a
// minute first and runs the clean-up; bit 6 appends them to the client's TCP stream (cut in
// two where the first byte says) and hands on the frames it gives.
//
// Checked after every step: every answer is a STUN response with the request's transaction id
// and a FINGERPRINT, successes only for signed requests; an unsigned TURN request makes no
// allocation; what reaches a client parses as STUN or ChannelData; the allocation count, the
// counter and the quota agree; a stream's frames start with the bits of STUN or ChannelData and
// have the size the framing gives them. Relay sockets are never opened, so nothing is ever sent.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "fuzz_check.hpp"
#include "networking/turn_relay/turn_service.hpp"

namespace {

namespace ip = boost::asio::ip;
using ip::udp;
using namespace networking::turn_relay;

class CheckedLink final : public ClientLink {
 public:
  explicit CheckedLink(bool stream) : stream_(stream) {}
  void send(std::string_view bytes) override {
    if (is_channel_data(bytes)) {
      const auto data = parse_channel_data(bytes);
      FUZZ_CHECK(data && data->channel >= kChannelMin && data->channel <= kChannelMax, "bad ChannelData to a client");
      FUZZ_CHECK(!stream_ || bytes.size() % 4 == 0, "unpadded ChannelData on a stream");
      return;
    }
    StunParseError error;
    const auto message = parse_stun_message(bytes, error);
    FUZZ_CHECK(message && message->method() == StunMethod::data && message->cls() == StunClass::indication,
               "a client got something other than data");
  }
  bool is_stream() const override { return stream_; }

 private:
  bool stream_;
};

struct World {
  World() {
    TurnRelayConfig config;
    config.relay_port_min = 60000;
    config.relay_port_max = 60003;  // fewer ports than allocations allowed: 508 is reachable
    config.setting_a = 3;
    config.setting_b = 4000;
    TurnClocks clocks;
    clocks.wall_seconds = [] { return std::uint64_t{1700000000}; };
    server.emplace(config, std::array<std::uint8_t, 4>{1, 2, 3, 4}, "fuzz", clocks);
    credential = server->generate_credentials("fuzzer");
    key = long_term_key(credential.username, credential.realm, credential.password);
    const ip::address relay = ip::make_address("198.51.100.1");
    service.emplace(*server, TurnServiceOptions{relay, relay, true, 1u << 30, std::chrono::seconds(1), std::chrono::minutes(10)},
                    [this](const udp::endpoint&, const std::string&, boost::system::error_code&) {
                      return std::make_shared<udp::socket>(io);
                    });
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i] = udp::endpoint(ip::make_address_v4(0xC0000201u + static_cast<std::uint32_t>(i)), 40000);
    }
  }

  boost::asio::io_context io;
  std::optional<TurnRelayServer> server;
  std::optional<TurnService> service;
  TurnCredential credential;
  std::array<std::uint8_t, 16> key{};
  std::array<udp::endpoint, 4> clients;
  SteadyClock::time_point now = SteadyClock::time_point{} + std::chrono::hours(1);
  std::shared_ptr<ClientLink> udp_link = std::make_shared<CheckedLink>(false);
  std::shared_ptr<ClientLink> tcp_link = std::make_shared<CheckedLink>(true);
  std::array<StreamFramer, 4> streams;
};

World& world() {
  static World w;
  return w;
}

// The bytes as a header and attributes, with a valid credential's attributes added.
std::optional<std::string> signed_message(World& w, std::string_view bytes) {
  if (bytes.size() < kStunHeaderSize) return std::nullopt;
  std::string message(bytes);
  message.resize(kStunHeaderSize + (message.size() - kStunHeaderSize) / 4 * 4);
  message[0] = static_cast<char>(message[0] & 0x3F);
  message.replace(4, 4, "\x21\x12\xA4\x42");
  if (!finalize_stun_response(message)) return std::nullopt;
  StunTransactionId id;
  std::copy_n(message.begin() + 8, id.size(), id.begin());
  // Rebuilt through the builder so the added attributes and the length are right.
  StunBuilder builder(static_cast<std::uint16_t>(static_cast<std::uint8_t>(message[0]) << 8 |
                                                 static_cast<std::uint8_t>(message[1])),
                      id);
  for (const auto& [type, value] : parse_stun_attributes(std::string_view(message).substr(kStunHeaderSize))) {
    if (type != stun_attr::kMessageIntegrity && type != stun_attr::kFingerprint &&
        type != stun_attr::kMessageIntegritySha256) {
      builder.add(type, value);
    }
  }
  return builder.add(stun_attr::kUsername, w.credential.username)
      .add(stun_attr::kRealm, w.credential.realm)
      .add(stun_attr::kNonce, w.server->current_nonce())
      .add_integrity(w.key)
      .finish_with_fingerprint();
}

void check_answer(std::string_view request, const std::string& answer, bool signed_request) {
  StunParseError error;
  const auto message = parse_stun_message(answer, error);
  FUZZ_CHECK(message, "an answer that is not STUN");
  FUZZ_CHECK(message->has_fingerprint, "an answer without FINGERPRINT");
  FUZZ_CHECK(request.size() >= kStunHeaderSize &&
                 std::memcmp(message->transaction_id.data(), request.data() + 8, message->transaction_id.size()) == 0,
             "an answer to another transaction");
  FUZZ_CHECK(message->cls() == StunClass::success || message->cls() == StunClass::error, "an answer that is no response");
  if (message->cls() == StunClass::success && message->method() != StunMethod::binding) {
    FUZZ_CHECK(signed_request, "a TURN success without credentials");
  }
}

void step(World& w, std::uint8_t flags, std::string_view bytes) {
  const bool sign = flags & 1;
  const bool tcp = flags & 2;
  const udp::endpoint client = w.clients[(flags >> 2) & 3];
  const udp::endpoint server(ip::make_address("198.51.100.1"), 3478);
  if (flags & 0x20) {
    w.now += std::chrono::minutes(1);
    w.service->housekeeping(w.now);
  }
  if (flags & 0x10) {
    if (bytes.size() < 6) return;
    const auto address = ip::make_address_v4(static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24 |
                                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 16 |
                                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 8 |
                                             static_cast<std::uint8_t>(bytes[3]));
    const auto port = static_cast<unsigned short>(static_cast<std::uint8_t>(bytes[4]) << 8 | static_cast<std::uint8_t>(bytes[5]));
    w.service->handle_peer_datagram(TurnService::allocation_key(tcp, client, server), udp::endpoint(address, port),
                                    bytes.substr(6), w.now);
    return;
  }
  if (flags & 0x40) {
    StreamFramer& framer = w.streams[(flags >> 2) & 3];
    const std::size_t cut = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]) % bytes.size();
    for (const std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
      framer.append(piece);
      while (const auto frame = framer.next()) {
        FUZZ_CHECK(stream_frame_size(*frame) == frame->size(), "a frame of the wrong size");
        const ClientMessage in{[&w] { return w.tcp_link; }, true, client, server, *frame, w.now};
        if (const auto answer = w.service->handle_stun_turn_message(in)) check_answer(*frame, *answer, false);
      }
      FUZZ_CHECK(framer.pending() <= kStunHeaderSize + kStunMaxBodySize + bytes.size(), "the stream holds too much");
    }
    if (framer.broken()) framer = StreamFramer();
    return;
  }
  std::optional<std::string> prepared;
  if (sign) prepared = signed_message(w, bytes);
  const std::string_view message = prepared ? std::string_view(*prepared) : bytes;
  const std::size_t before = w.server->allocations()->size();
  const std::shared_ptr<ClientLink>& link = tcp ? w.tcp_link : w.udp_link;
  const ClientMessage in{[&link] { return link; }, tcp, client, server, message, w.now};
  const auto answer = w.service->handle_stun_turn_message(in);
  if (answer) check_answer(message, *answer, prepared.has_value());
  if (!prepared) FUZZ_CHECK(w.server->allocations()->size() <= before, "an unsigned message made an allocation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= 3) {
    const auto flags = static_cast<std::uint8_t>(input[0]);
    const std::size_t length = std::min<std::size_t>(
        static_cast<std::size_t>(static_cast<std::uint8_t>(input[1]) << 8 | static_cast<std::uint8_t>(input[2])),
        input.size() - 3);
    step(w, flags, input.substr(3, length));
    input.remove_prefix(3 + length);
    const std::size_t allocations = w.server->allocations()->size();
    FUZZ_CHECK(allocations == w.server->stats()->active_allocations.load(), "the counter and the table differ");
    FUZZ_CHECK(allocations <= 3, "more allocations than the quota");
  }
  return 0;
}
