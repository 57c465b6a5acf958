// The relay's sockets and loops: a relay started on its own loopback address, driven by plain
// sockets over UDP and TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "networking/turn_relay/server.hpp"
#include "networking/turn_relay/stun_message.hpp"
#include "stun_test_support.hpp"

namespace networking::turn_relay {
namespace {

namespace ip = boost::asio::ip;
using ip::tcp;
using ip::udp;
using namespace std::chrono_literals;

// The upper bound on every wait, so a stalled relay fails a test instead of hanging it.
constexpr auto kWait = 5s;

// Retries `attempt` until it gives a value or kWait has passed.
template <class F>
auto eventually(F attempt) -> decltype(attempt()) {
  // Polls every 2 ms. Past the deadline it returns a default-constructed result, an empty optional
  // or false, which the callers treat as failure.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    if (auto value = attempt()) return value;
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(2ms);
  }
}

// The socket is non-blocking, so a receive with nothing queued reports an error. The attempt is
// retried until a datagram arrives or kWait passes.
std::optional<std::string> udp_receive(udp::socket& socket) {
  return eventually([&]() -> std::optional<std::string> {
    std::array<char, 2048> buffer;
    boost::system::error_code error;
    const std::size_t size = socket.receive(boost::asio::buffer(buffer), 0, error);
    if (error) return std::nullopt;
    return std::string(buffer.data(), size);
  });
}

// Reads one STUN message or ChannelData (with its padding) from a stream.
class StreamReader {
 public:
  explicit StreamReader(tcp::socket& socket) : socket_(socket) {}
  std::optional<std::string> next() {
    return eventually([&]() -> std::optional<std::string> {
      // A size of zero means there are too few bytes to tell yet. A frame is returned only once
      // all its bytes, padding included, are buffered. If the bytes are not a frame at all, the
      // size is empty and reading goes on until the wait ends.
      const auto size = stream_frame_size(pending_);
      if (size && *size != 0 && *size <= pending_.size()) {
        std::string frame = pending_.substr(0, *size);
        pending_.erase(0, *size);
        return frame;
      }
      std::array<char, 4096> buffer;
      boost::system::error_code error;
      // Non-blocking read: a would-block error leaves the buffer unchanged for the next attempt.
      const std::size_t got = socket_.read_some(boost::asio::buffer(buffer), error);
      if (!error) pending_.append(buffer.data(), got);
      return std::nullopt;
    });
  }
  // Whether the relay closed the stream.
  bool closed() {
    // End of stream or a reset counts as closed. Would-block or any other error is retried, and
    // any data read is discarded.
    return eventually([&] {
      std::array<char, 64> buffer;
      boost::system::error_code error;
      socket_.read_some(boost::asio::buffer(buffer), error);
      return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    });
  }

 private:
  tcp::socket& socket_;
  std::string pending_;
};

// Throws when there are no bytes or they do not parse, so the test fails at that point.
StunMessage parsed(const std::optional<std::string>& bytes) {
  StunParseError error;
  auto message = bytes ? parse_stun_message(*bytes, error) : std::nullopt;
  if (!message) throw std::runtime_error("no STUN message");
  return *message;
}

class TurnServingTest : public testing::Test {
 protected:
  // UDP and TCP share one port, and the relay ports are narrowed to the twenty from 50100 to
  // 50119.
  void start(const char* address, std::uint16_t port) {
    config_.stun_port = port;
    config_.tcp_port = port;
    config_.relay_port_min = 50100;
    config_.relay_port_max = 50119;
    server_.emplace(config_, platform::byte_view(std::string_view("serving test")), "test");
    TurnServeOptions options;
    options.listen = ip::make_address(address);
    // Loopback peers must be allowed, since the tests' peer sockets are on 127.x addresses.
    options.allow_loopback_peers = true;
    // A short housekeeping period, so periodic work runs while the test is going.
    options.housekeeping_period = 100ms;
    auto error = server_->start(io_.get_executor(), options);
    ASSERT_FALSE(error) << error->message();
    at_ = udp::endpoint(options.listen, port);
    // io_ runs on its own thread, so the test body can make blocking-style socket calls while the
    // relay's handlers run.
    runner_ = std::thread([this] { io_.run(); });
  }

  // The order matters. Stopping the relay ends its pending operations, then releasing the work
  // guard lets io_.run() return so the join can finish. While the guard is held the join would
  // wait forever.
  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    // The loops end on their own once the relay is stopped.
    if (runner_.joinable()) runner_.join();
  }

  std::string signed_request(StunMethod method, const std::string& nonce,
                             const std::function<void(StunBuilder&)>& add) {
    // A fresh credential for one fixed user id on every call. This server uses its default clock,
    // so the expiry comes from the real time.
    const TurnCredential credential = server_->generate_credentials("tcp-user");
    StunTransactionId id{};
    // The first id byte counts requests, giving each signed request its own transaction id for up
    // to 255 requests.
    id[0] = static_cast<std::uint8_t>(++transactions_);
    StunBuilder builder(stun_message_type(method, StunClass::request), id);
    add(builder);
    // The caller's attributes come first, then USERNAME, REALM and NONCE. Only then is the
    // integrity added, covering everything before it, with the fingerprint last. Attributes placed
    // after the integrity would be ignored by the parser.
    return builder.add(stun_attr::kUsername, credential.username)
        .add(stun_attr::kRealm, credential.realm)
        .add(stun_attr::kNonce, nonce)
        .add_integrity(long_term_key(credential.username, credential.realm, credential.password))
        .finish_with_fingerprint();
  }

  TurnRelayConfig config_;
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while the relay momentarily has no work, until TearDown
  // releases it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::optional<TurnRelayServer> server_;
  udp::endpoint at_;
  std::thread runner_;
  int transactions_ = 0;
};

TEST_F(TurnServingTest, BindingOverUdpAndStopping) {
  start("127.0.0.137", 34780);
  EXPECT_TRUE(server_->is_running());
  const TurnHealthStatus health = server_->health_check();
  // With no public address set, the listen address is reported as the public address and used in
  // the URLs.
  EXPECT_EQ(health.public_address, "127.0.0.137");
  EXPECT_EQ(server_->get_ice_config("x").stun_urls, std::vector<std::string>{"stun:127.0.0.137:34780"});

  // The client is bound to a different loopback address, so the mapped address it gets back can be
  // told apart from the relay's.
  udp::socket client(io_, udp::endpoint(ip::make_address("127.0.0.138"), 0));
  client.non_blocking(true);
  const StunTransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  client.send_to(boost::asio::buffer(StunBuilder(kStunBindingRequest, id).finish()), at_);
  const StunMessage answer = parsed(udp_receive(client));
  EXPECT_EQ(answer.type, kStunBindingSuccessResponse);
  // Unmasked with the transaction id, the XOR-MAPPED-ADDRESS is the client's own address and port.
  EXPECT_EQ(decode_xor_address(*answer.attribute(stun_attr::kXorMappedAddress), id), client.local_endpoint());

  // After stop the sockets are let go within a moment: the ports can be bound again.
  server_->stop();
  // Rebinding the relay's UDP endpoint is retried until it works, which shows the socket is closed
  // shortly after stop().
  EXPECT_TRUE(eventually([&] {
    udp::socket again(io_);
    boost::system::error_code error;
    again.open(udp::v4(), error);
    again.bind(at_, error);
    return !error;
  }));
}

TEST_F(TurnServingTest, StartFailsOnATakenPort) {
  // Takes the UDP port first, so the relay's bind fails.
  udp::socket squatter(io_, udp::endpoint(ip::make_address("127.0.0.139"), 34781));
  TurnRelayConfig config;
  config.stun_port = 34781;
  config.tcp_port = 34781;
  TurnRelayServer server(config, platform::byte_view(std::string_view("x")), "test");
  TurnServeOptions options;
  options.listen = ip::make_address("127.0.0.139");
  const auto error = server.start(io_.get_executor(), options);
  ASSERT_TRUE(error);
  // The error names the UDP socket, and the server stays not running.
  EXPECT_EQ(error->message(), "cannot bind the TURN/STUN UDP socket");
  EXPECT_FALSE(server.is_running());
  options.listen = ip::make_address("0.0.0.0");
  // Started again on the wildcard address with the same port, start still returns an error.
  EXPECT_TRUE(server.start(io_.get_executor(), options));
}

// TURN over TCP: messages back to back and split across writes, a relayed exchange with a UDP
// peer in padded ChannelData, and the allocation deleted with the connection.
TEST_F(TurnServingTest, TurnOverTcp) {
  start("127.0.0.137", 34782);
  tcp::socket client(io_);
  client.connect(tcp::endpoint(at_.address(), at_.port()));
  client.non_blocking(true);
  StreamReader reader(client);

  const std::string one = StunBuilder(kStunBindingRequest, StunTransactionId{1}).finish();
  const std::string two = StunBuilder(kStunBindingRequest, StunTransactionId{2}).finish_with_fingerprint();
  const std::string both = one + two;
  // A cut at byte 27 lands in the middle of a message. The relay must hold the partial frame until
  // the rest arrives 20 ms later, and both replies come back in order.
  boost::asio::write(client, boost::asio::buffer(both.substr(0, 27)));
  std::this_thread::sleep_for(20ms);
  boost::asio::write(client, boost::asio::buffer(both.substr(27)));
  EXPECT_EQ(parsed(reader.next()).transaction_id, StunTransactionId{1});
  EXPECT_EQ(parsed(reader.next()).transaction_id, StunTransactionId{2});

  // The challenge, then the allocation.
  const auto transport = [](StunBuilder& b) { b.add_u32(stun_attr::kRequestedTransport, 17u << 24); };
  // REQUESTED-TRANSPORT carries a protocol number in the value's top byte, with the rest zero.
  // This unsigned request draws a challenge whose NONCE is reused for every signed request after
  // it.
  StunBuilder unsigned_allocate(stun_message_type(StunMethod::allocate, StunClass::request), StunTransactionId{3});
  transport(unsigned_allocate);
  boost::asio::write(client, boost::asio::buffer(unsigned_allocate.finish()));
  const StunMessage challenge = parsed(reader.next());
  const std::string nonce = *challenge.attribute(stun_attr::kNonce);
  boost::asio::write(client, boost::asio::buffer(signed_request(StunMethod::allocate, nonce, transport)));
  const StunMessage allocated = parsed(reader.next());
  ASSERT_EQ(allocated.cls(), StunClass::success);
  // The relayed address is masked with the allocate response's transaction id.
  const udp::endpoint relayed = *decode_xor_address(*allocated.attribute(stun_attr::kXorRelayedAddress),
                                                    allocated.transaction_id);
  EXPECT_EQ(server_->stats()->active_allocations.load(), 1u);

  // The peer is on loopback, which works only because allow_loopback_peers is set.
  udp::socket peer(io_, udp::endpoint(ip::make_address("127.0.0.138"), 0));
  peer.non_blocking(true);
  boost::asio::write(client, boost::asio::buffer(signed_request(StunMethod::channel_bind, nonce, [&](StunBuilder& b) {
                       // CHANNEL-NUMBER holds channel 0x4000 in its top two bytes; the other two
                       // are zero.
                       b.add_u32(stun_attr::kChannelNumber, 0x40000000u);
                       b.add_xor_address(stun_attr::kXorPeerAddress, peer.local_endpoint());
                     })));
  ASSERT_EQ(parsed(reader.next()).cls(), StunClass::success);

  // Padded ChannelData from the client, followed at once by an unpadded-length one.
  const std::string frames = build_channel_data(0x4000, "abcde", true) + build_channel_data(0x4000, "wxyz", true);
  // Both frames go in one write, and the peer receives only the payloads, without the TCP padding.
  boost::asio::write(client, boost::asio::buffer(frames));
  EXPECT_EQ(udp_receive(peer), "abcde");
  EXPECT_EQ(udp_receive(peer), "wxyz");
  peer.send_to(boost::asio::buffer(std::string_view("back")), relayed);
  peer.send_to(boost::asio::buffer(std::string_view("again")), relayed);
  // Relayed back as ChannelData: channel 0x4000, then the length, then the data. Four bytes need
  // no padding. The five bytes of "again" are followed by three zero bytes to reach a multiple of
  // four.
  EXPECT_EQ(test::to_hex(reader.next().value_or("")), "40000004" + test::to_hex("back"));
  EXPECT_EQ(test::to_hex(reader.next().value_or("")), "40000005" + test::to_hex("again") + "000000");

  client.close();
  // Closing the connection removes its allocation. The count drops asynchronously, so it is
  // polled.
  EXPECT_TRUE(eventually([&] { return server_->stats()->active_allocations.load() == 0; }));
  EXPECT_EQ(server_->allocations()->size(), 0u);
}

TEST_F(TurnServingTest, BytesThatAreNotStunCloseTheStream) {
  start("127.0.0.137", 34783);
  tcp::socket client(io_);
  client.connect(tcp::endpoint(at_.address(), at_.port()));
  client.non_blocking(true);
  // First bits 11: neither STUN (00) nor ChannelData (01).
  boost::asio::write(client, boost::asio::buffer(std::string_view("\xC0\x01\x00\x00")));
  StreamReader reader(client);
  // The relay closes the connection rather than waiting for more bytes.
  EXPECT_TRUE(reader.closed());
}

}  // namespace
}  // namespace networking::turn_relay
