#include "networking/transport_hierarchy/tcp_secure_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../transport_test_support.hpp"
#include "platform/runtime.hpp"
#include "platform/text_codec.hpp"

namespace networking {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::both;
using test_support::example_message;
using test_support::failure_of;
using test_support::message_of;
using test_support::run;
using test_support::tcp_pair;
using ::testing::HasSubstr;

const std::vector<std::uint8_t> kKey(32, 0x5A);

asio::awaitable<std::vector<std::uint8_t>> read_exactly(tcp::socket& socket, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  co_await asio::async_read(socket, asio::buffer(bytes), asio::use_awaitable);
  co_return bytes;
}

TEST(TcpSecureTransport, RefusesKeysOfAnyOtherLength) {
  run([]() -> asio::awaitable<void> {
    for (std::size_t length : {31u, 33u}) {
      auto [a, b] = co_await tcp_pair();
      EXPECT_THROW(TcpSecureTransport(std::move(a), std::vector<std::uint8_t>(length)),
                   platform::Error)
          << length;
    }
  });
}

// The 45-byte example message goes out as 00 00 00 3D and a 61-byte body that the key opens
// at counter 0 to exactly its encoding.
TEST(TcpSecureTransport, WritesOneFrameOfTheEncodingAndItsTag) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    TcpSecureTransport sender(std::move(a), kKey);
    co_await sender.send(example_message());
    EXPECT_EQ(sender.nonce_counter(), 1u);
    auto frame = co_await read_exactly(b, 4 + 61);
    EXPECT_EQ(platform::hex_encode(std::span(frame).first(4)), "0000003d");

    auto [c, d] = co_await tcp_pair();
    SecureConnection opener(std::move(c),
                            std::make_shared<const SecureKey>(*SecureKey::from_bytes(kKey)));
    EXPECT_EQ(opener.decrypt(std::span(frame).subspan(4)), example_message().encode());
    EXPECT_EQ(opener.nonce_counter(), 1u);
  });
}

TEST(TcpSecureTransport, AlternatingEndsExchangeAThousandMessages) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    TcpSecureTransport left(std::move(a), kKey), right(std::move(b), kKey);
    for (std::uint64_t i = 0; i < 1000; ++i) {
      auto& sender = i % 2 == 0 ? left : right;
      auto& receiver = i % 2 == 0 ? right : left;
      const auto message = message_of(i, i % 300);
      co_await sender.send(message);
      auto got = co_await receiver.receive();
      if (!got || *got != message) {
        ADD_FAILURE() << "message " << i;
        co_return;
      }
    }
    EXPECT_EQ(left.nonce_counter(), 1000u);
    EXPECT_EQ(right.nonce_counter(), 1000u);
  });
}

TEST(TcpSecureTransport, FramesThatCrossPutBothEndsOutOfStep) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    TcpSecureTransport left(std::move(a), kKey), right(std::move(b), kKey);
    co_await left.send(message_of(1, 10));
    co_await right.send(message_of(2, 10));
    co_await failure_of(left.receive(), TransportErrorKind::decode);
    co_await failure_of(right.receive(), TransportErrorKind::decode);
    EXPECT_EQ(left.nonce_counter(), 1u);
    EXPECT_EQ(right.nonce_counter(), 1u);
  });
}

// A frame that fails to open is consumed and leaves the counter, so the next genuine frame
// opens; a body shorter than its tag is refused the same way.
TEST(TcpSecureTransport, AFrameThatDoesNotOpenIsSkippedWithTheCounterKept) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    TcpSecureTransport receiver(std::move(b), kKey);
    auto [c, d] = co_await tcp_pair();
    SecureConnection sealer(std::move(c), std::make_shared<const SecureKey>(*SecureKey::from_bytes(kKey)));

    auto body = sealer.encrypt(example_message().encode());
    auto tampered = body;
    tampered[10] ^= 1;
    std::vector<std::uint8_t> wire = {0, 0, 0, 15};
    wire.insert(wire.end(), 15, 0xEE);
    wire.insert(wire.end(), {0, 0, 0, 61});
    wire.insert(wire.end(), tampered.begin(), tampered.end());
    wire.insert(wire.end(), {0, 0, 0, 61});
    wire.insert(wire.end(), body.begin(), body.end());
    co_await asio::async_write(a, asio::buffer(wire), asio::use_awaitable);

    auto short_body = co_await failure_of(receiver.receive(), TransportErrorKind::decode);
    EXPECT_THAT(short_body, HasSubstr("15 bytes"));
    EXPECT_EQ(receiver.nonce_counter(), 0u);
    co_await failure_of(receiver.receive(), TransportErrorKind::decode);
    EXPECT_EQ(receiver.nonce_counter(), 0u);
    auto got = co_await receiver.receive();
    EXPECT_EQ(got, example_message());
    EXPECT_EQ(receiver.nonce_counter(), 1u);
  });
}

// A header of 16,777,217 fails at once, with no body byte sent; so does a stream cut inside a
// body. From then on the stream is out of step, and every receive fails without reading.
TEST(TcpSecureTransport, FramingFailuresLeaveTheStreamFailed) {
  const struct {
    std::vector<std::uint8_t> wire;
    TransportErrorKind kind;
    bool end_stream;
  } cases[] = {
      {{0x01, 0x00, 0x00, 0x01}, TransportErrorKind::frame_too_long, false},
      {{0xFF, 0xFF, 0xFF, 0xFF}, TransportErrorKind::frame_too_long, false},
      {{0x00, 0x00, 0x00, 0x40, 1, 2, 3}, TransportErrorKind::channel, true},
      {{0x00, 0x00}, TransportErrorKind::channel, true},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      auto [a, b] = co_await tcp_pair();
      TcpSecureTransport receiver(std::move(b), kKey);
      co_await asio::async_write(a, asio::buffer(c.wire), asio::use_awaitable);
      if (c.end_stream) a.shutdown(tcp::socket::shutdown_send);
      co_await failure_of(receiver.receive(), c.kind);
      // Bytes that would read as a valid frame do not help: the stream stays failed.
      auto [e, f] = co_await tcp_pair();
      TcpSecureTransport sealer(std::move(e), kKey);
      co_await sealer.send(example_message());
      if (!c.end_stream) {
        auto frame = co_await read_exactly(f, 65);
        co_await asio::async_write(a, asio::buffer(frame), asio::use_awaitable);
      }
      auto later = co_await failure_of(receiver.receive(), TransportErrorKind::channel);
      EXPECT_THAT(later, HasSubstr("out of step"));
      co_await failure_of(receiver.receive(), TransportErrorKind::channel);
    });
  }
}

TEST(TcpSecureTransport, TheStreamEndingBetweenFramesIsTheOrderlyEnd) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    TcpSecureTransport sender(std::move(a), kKey), receiver(std::move(b), kKey);
    co_await sender.send(example_message());
    sender = TcpSecureTransport(tcp::socket(co_await asio::this_coro::executor), kKey);
    EXPECT_EQ(co_await receiver.receive(), example_message());
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  });
}

TEST(TcpSecureTransport, CloseLeavesTheStreamUsable) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    TcpSecureTransport sender(std::move(a), kKey), receiver(std::move(b), kKey);
    co_await sender.close();
    co_await sender.send(example_message());
    EXPECT_EQ(co_await receiver.receive(), example_message());
  });
}

// A message whose body would pass 16 MiB is sealed, so its nonce is spent, and then refused.
TEST(TcpSecureTransport, RefusesABodyOverTheLimitAfterSealingIt) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    TcpSecureTransport sender(std::move(a), kKey);
    auto largest = message_of(1, 0);
    largest.payload.resize(kMaxSecureFrameBody - 16 - largest.encoded_size());
    auto over = largest;
    over.payload.push_back(0);
    co_await failure_of(sender.send(over), TransportErrorKind::frame_too_long);
    EXPECT_EQ(sender.nonce_counter(), 1u);

    // A body of exactly 16 MiB passes.
    auto [c, d] = co_await tcp_pair();
    TcpSecureTransport fresh(std::move(c), kKey), peer(std::move(d), kKey);
    auto sending = [&]() -> asio::awaitable<void> { co_await fresh.send(largest); };
    auto receiving = [&]() -> asio::awaitable<void> {
      auto got = co_await peer.receive();
      EXPECT_TRUE(got && *got == largest);
    };
    co_await both(sending(), receiving());
  });
}

}  // namespace
}  // namespace networking
