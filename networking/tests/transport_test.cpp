/*
 * Tests SecureTransport and SecureConnection over loopback TCP pairs. A holder takes a 32-byte
 * key, listens, accepts and connects. Connections made through it first run exchange_secure_keys,
 * so each gets fresh keys per direction. A SecureConnection built directly from a key seals with
 * that key and a nonce counter. The counter advances only on a successful encrypt or decrypt, so a
 * truncated or replayed body fails without moving it. A captured log checks which events are
 * logged at info level.
 */
#include "networking/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "transport_test_support.hpp"

namespace networking {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::both;
using test_support::run;
using test_support::tcp_pair;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// 32 bytes is the only key length the holder accepts, as the first test checks.
const std::vector<std::uint8_t> kStreamKey(32, 0x33);

std::shared_ptr<const SecureKey> shared_key(const std::vector<std::uint8_t>& bytes) {
  // from_bytes is dereferenced unchecked, so callers pass only 32-byte keys.
  return std::make_shared<const SecureKey>(*SecureKey::from_bytes(bytes));
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(SecureTransport, TakesOnlyAThirtyTwoByteKeyAndStartsWithoutAListener) {
  // 31 and 33 sit on either side of the one accepted length.
  for (std::size_t length : {31u, 33u}) {
    EXPECT_THROW(SecureTransport(std::vector<std::uint8_t>(length)), platform::Error) << length;
  }
  const SecureTransport holder(kStreamKey);
  EXPECT_FALSE(holder.listening());
  EXPECT_TRUE(std::ranges::equal(holder.key()->bytes(), kStreamKey));
}

TEST(SecureConnection, EncryptAndDecryptFollowTheCounter) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    SecureConnection sealer(std::move(a), shared_key(kStreamKey));
    SecureConnection opener(std::move(b), shared_key(kStreamKey));
    auto empty = sealer.encrypt({});
    // Sealing adds 16 bytes, so an empty plaintext still yields a 16-byte body that decrypts to
    // nothing.
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_TRUE(opener.decrypt(empty).empty());
    EXPECT_EQ(sealer.nonce_counter(), 1u);
    EXPECT_EQ(opener.nonce_counter(), 1u);

    const auto plain = text_bytes("eleven byte");
    auto body = sealer.encrypt(plain);
    EXPECT_EQ(body.size(), plain.size() + 16);
    // A body cut to 15 bytes cannot be opened, and the failure leaves the counter where it was.
    EXPECT_THROW(opener.decrypt(std::span(body).first(15)), TransportError);
    EXPECT_EQ(opener.nonce_counter(), 1u);
    EXPECT_EQ(opener.decrypt(body), plain);
    EXPECT_EQ(opener.nonce_counter(), 2u);
    // The same body again: the counter moved on, so it no longer opens.
    EXPECT_THROW(opener.decrypt(body), TransportError);
    EXPECT_EQ(opener.nonce_counter(), 2u);
  });
}

// Connections made by the holder exchange randoms first: one plaintext sent first on two
// connections between the same holders looks different on the wire, while connections built
// from the bare key repeat it.
TEST(SecureTransport, EveryConnectionSealsUnderKeysOfItsOwn) {
  platform::log::CapturedLog log("networking::transport=info");
  run([&]() -> asio::awaitable<void> {
    SecureTransport server(kStreamKey), client(kStreamKey);
    const auto address =
        co_await server.listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(server.listening());
    std::vector<std::vector<std::uint8_t>> first_frames;
    for (int round = 0; round < 2; ++round) {
      std::optional<SecureConnection> accepted;
      std::optional<SecureConnection> connected;
      auto accepting = [&]() -> asio::awaitable<void> { accepted.emplace(co_await server.accept()); };
      auto connecting = [&]() -> asio::awaitable<void> {
        connected.emplace(co_await client.connect(address));
      };
      // Accept and connect run together because each side's key exchange waits for the other's
      // random.
      co_await both(accepting(), connecting());
      first_frames.push_back(connected->encrypt(text_bytes("same text")));
      EXPECT_EQ(accepted->decrypt(first_frames.back()), text_bytes("same text"));
      // The other direction has its own key.
      auto back = accepted->encrypt(text_bytes("answer"));
      EXPECT_EQ(connected->decrypt(back), text_bytes("answer"));
      co_await connected->send(text_bytes("over the wire"));
      EXPECT_EQ(co_await accepted->receive(), text_bytes("over the wire"));
    }
    EXPECT_NE(first_frames[0], first_frames[1]);

    auto [a, b] = co_await tcp_pair();
    auto [c, d] = co_await tcp_pair();
    SecureConnection bare_one(std::move(a), shared_key(kStreamKey));
    SecureConnection bare_two(std::move(c), shared_key(kStreamKey));
    // Without an exchange, both connections start from the same key and counter 0, so equal
    // plaintexts give equal bytes.
    EXPECT_EQ(bare_one.encrypt(text_bytes("same text")), bare_two.encrypt(text_bytes("same text")));
  });
  auto messages = log.messages();
  // At info level only the listen line and one accept line per round appear; connect adds no line
  // of its own.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_THAT(messages[0], StartsWith("Secure transport listening on 127.0.0.1:"));
  EXPECT_THAT(messages[1], StartsWith("Secure transport accepted a connection from 127.0.0.1:"));
  EXPECT_THAT(messages[2], StartsWith("Secure transport accepted a connection from 127.0.0.1:"));
}

TEST(SecureTransport, AcceptWithoutAListenerFails) {
  run([]() -> asio::awaitable<void> {
    SecureTransport holder(kStreamKey);
    EXPECT_THROW(co_await holder.accept(), TransportError);
  });
}

// A peer that never sends its random is given up on when the limit runs out.
TEST(SecureTransport, TheKeyExchangeHasATimeLimit) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcp_pair();
    boost::beast::tcp_stream stream(std::move(a));
    const auto started = std::chrono::steady_clock::now();
    bool failed = false;
    try {
      // The peer `b` never writes, so the initiator's wait for a random runs out after 200 ms and
      // throws.
      co_await exchange_secure_keys(stream, *shared_key(kStreamKey), SecureRole::initiator,
                                    std::chrono::milliseconds(200));
    } catch (const TransportError& error) {
      failed = true;
      EXPECT_EQ(error.kind(), TransportErrorKind::channel);
    }
    EXPECT_TRUE(failed);
    // Five seconds is a loose bound showing the 200 ms limit ended the wait, not the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::array<std::uint8_t, 32> sent;
    // The initiator had already written its 32-byte random before waiting. Reading it from `b`
    // confirms that order.
    co_await asio::async_read(b, asio::buffer(sent), asio::use_awaitable);
  });
}

}  // namespace
}  // namespace networking
