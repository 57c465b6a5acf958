#include "networking/transport_hierarchy/webtransport_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../test_ca.hpp"
#include "../transport_test_support.hpp"
#include "platform/runtime.hpp"
#include "platform/text_codec.hpp"
#include "quic_test_server.hpp"

namespace networking {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using test_support::eventually;
using test_support::example_message;
using test_support::failure_of;
using test_support::IssuedCertificate;
using test_support::message_of;
using test_support::QuicTestServer;
using test_support::run;
using test_support::TemporaryDirectory;
using test_support::TestCa;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Observed = QuicTestServer::Observed;

// A test CA, a server certificate it issued for localhost and 127.0.0.1, and a QUIC test
// server on a free port of 127.0.0.1 with it.
struct Fixture {
  TestCa ca;
  TemporaryDirectory directory;
  // Members initialize in declaration order. `anchor` and `leaf` rely on `ca` and `directory`
  // being ready, and the constructor's `server` initializer relies on `leaf`.
  std::string anchor = ca.write_pem(directory.path());
  IssuedCertificate leaf = ca.issue({"localhost", "127.0.0.1"});
  QuicTestServer server;

  explicit Fixture(QuicTestServer::Mode mode = QuicTestServer::Mode::echo)
      : server(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), leaf, mode) {}

  std::string url() const { return fmt::format("https://127.0.0.1:{}/webtransport", server.address().port()); }
  TransportOptions options() const {
    TransportOptions options;
    options.trust_anchor_files = {anchor};
    // Each connection attempt is limited to five seconds, so a stalled handshake fails the test
    // instead of hanging it.
    options.attempt_limit = std::chrono::seconds(5);
    return options;
  }
};

// Builds the wire form that send uses: a 4-byte length from write_frame_length, then the encoding.
// For example_message the encoding is 45 bytes, so the prefix is 0000002d.
std::string frame_of(const TransportMessage& message) {
  const auto encoded = message.encode();
  std::string frame(4, '\0');
  write_frame_length(reinterpret_cast<std::uint8_t*>(frame.data()),
                     static_cast<std::uint32_t>(encoded.size()));
  frame.append(encoded.begin(), encoded.end());
  return frame;
}

// Opens the stream with a first message, so the server knows it, and waits until it has.
asio::awaitable<std::unique_ptr<WebTransportTransport>> open_with_server(Fixture& f) {
  auto transport = co_await WebTransportTransport::connect(f.url(), f.options());
  co_await transport->send(example_message());
  // 49 is the 4-byte length prefix plus the 45-byte encoding of example_message. Once the server
  // has that many bytes, it has seen the stream.
  EXPECT_TRUE(co_await eventually([&] { return f.server.observed().bytes_received >= 49; }));
  co_return transport;
}

TEST(WebTransportTransport, SendWritesTheLengthAndTheEncodingInOneFrame) {
  Fixture f(QuicTestServer::Mode::count);
  run([&]() -> asio::awaitable<void> {
    auto transport = co_await open_with_server(f);
    const auto seen = f.server.observed();
    // 0x2d is 45, the encoded size of example_message, written big-endian in four bytes.
    EXPECT_EQ(platform::hex_encode(platform::byte_view(seen.received)),
              "0000002d" + platform::hex_encode(example_message().encode()));
    co_await transport->close();
  });
}

TEST(WebTransportTransport, CarriesAThousandMessagesAndAFrameOfSixteenMebibytes) {
  Fixture f;
  run([&]() -> asio::awaitable<void> {
    auto transport = co_await WebTransportTransport::connect(f.url(), f.options());
    for (std::uint64_t i = 0; i < 1000; ++i) {
      // Payload sizes cycle through 0 to 1499, so echoes of many different lengths are checked in
      // order.
      const auto message = message_of(i, i % 1500);
      co_await transport->send(message);
      auto echoed = co_await transport->receive();
      if (!echoed || *echoed != message) {
        ADD_FAILURE() << "message " << i;
        co_return;
      }
    }
    auto largest = message_of(7, 0);
    // The payload is grown until the encoding fills kMaxStreamFrame exactly, the largest frame the
    // check below confirms.
    largest.payload.resize(kMaxStreamFrame - largest.encoded_size());
    EXPECT_EQ(largest.encoded_size(), kMaxStreamFrame);
    co_await transport->send(largest);
    auto echoed = co_await transport->receive();
    EXPECT_TRUE(echoed && *echoed == largest);
    co_await transport->close();
  });
}

// What the server writes on the stream decides what receive makes of it.
TEST(WebTransportTransport, ReceiveReadsFramesAsTheServerWritesThem) {
  // A zero length is a valid frame boundary. Decoding its empty body fails with unexpected end,
  // but the stream stays in step, so the next frame still reads.
  const std::string empty_frame("\0\0\0\0", 4);
  // The length reads as 0x01000001, which is 16777217, one past sixteen mebibytes. That is why the
  // expected text quotes that number.
  const std::string too_long("\x01\x00\x00\x01", 4);
  // The length announces 16 body bytes, but only 3 arrive before the server finishes the stream.
  // Hence "ended after 3 of 16".
  const std::string cut = std::string("\0\0\0\x10", 4) + "abc";
  enum class Then { nothing, finish, reset };
  const struct {
    const char* name;
    std::string bytes;
    Then then;
    TransportErrorKind first_kind;
    const char* first_text;
    bool next_frame_reads;  // a valid frame after the bytes is still read
  } cases[] = {
      {"empty frame", empty_frame, Then::nothing, TransportErrorKind::decode, "unexpected end", true},
      {"over-long length", too_long, Then::nothing, TransportErrorKind::frame_too_long, "16777217", false},
      {"end mid-body", cut, Then::finish, TransportErrorKind::channel, "ended after 3 of 16", false},
      {"end before a length", "", Then::finish, TransportErrorKind::channel, "ended after 0 of 4", false},
      {"reset", "", Then::reset, TransportErrorKind::channel, "reset the stream (code 7)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(QuicTestServer::Mode::count);
    run([&]() -> asio::awaitable<void> {
      auto transport = co_await open_with_server(f);
      f.server.send_raw(c.bytes);
      if (c.then == Then::finish) f.server.finish_stream();
      if (c.then == Then::reset) f.server.reset_stream(7);
      // Only the cases that leave the stream open get a valid frame after the bytes. That frame is
      // what `next_frame_reads` checks for.
      if (c.then == Then::nothing) f.server.send_raw(frame_of(example_message()));
      auto first = co_await failure_of(transport->receive());
      EXPECT_EQ(first.kind(), c.first_kind) << first.message();
      EXPECT_THAT(first.message(), HasSubstr(c.first_text));
      if (c.next_frame_reads) {
        EXPECT_EQ(co_await transport->receive(), example_message());
      } else {
        // The stream is out of step: later receives fail at once, whatever follows, with the
        // first failure as it was.
        auto later = co_await failure_of(transport->receive());
        EXPECT_EQ(later.kind(), first.kind());
        EXPECT_EQ(later.message(), first.message());
      }
      co_await transport->close();
    });
  }
}

TEST(WebTransportTransport, CloseSendsApplicationErrorZeroWithTheReasonClosing) {
  Fixture f(QuicTestServer::Mode::count);
  run([&]() -> asio::awaitable<void> {
    auto transport = co_await open_with_server(f);
    co_await transport->close();
    EXPECT_TRUE(co_await eventually([&] { return f.server.observed().client_close.has_value(); }));
    const auto seen = f.server.observed();
    EXPECT_TRUE(seen.client_close && seen.client_close->application &&
                seen.client_close->code == 0 && seen.client_close->reason == "closing");
    // Every later operation fails with the connection's state gone.
    co_await failure_of(transport->send(example_message()));
    co_await failure_of(transport->receive());
  });
}

TEST(WebTransportTransport, ServerClosingTheConnectionFailsTheNextOperation) {
  Fixture f(QuicTestServer::Mode::count);
  run([&]() -> asio::awaitable<void> {
    auto transport = co_await open_with_server(f);
    f.server.close_connection(0x10c, "going away");
    auto error = co_await failure_of(transport->receive());
    EXPECT_THAT(error.message(), HasSubstr("closed by peer: application error 0x10c: going away"));
  });
}

TEST(WebTransportTransport, OffersTheThirteenSignatureSchemesInOrder) {
  Fixture f(QuicTestServer::Mode::count);
  run([&]() -> asio::awaitable<void> {
    auto transport = co_await WebTransportTransport::connect(f.url(), f.options());
    co_await transport->close();
  });
  const std::uint16_t expected[] = {0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601,
                                    0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
  // The client hello lists these thirteen schemes, and the server records them in the order
  // offered.
  EXPECT_THAT(f.server.observed().signature_schemes, ElementsAreArray(expected));
}

// On a loaded machine a test can end before the server has read the client's close: the
// server is then torn down with the connection still open.
TEST(WebTransportTransport, TheServerCanGoWhileTheConnectionIsOpen) {
  auto f = std::make_unique<Fixture>(QuicTestServer::Mode::count);
  run([&]() -> asio::awaitable<void> {
    auto transport = co_await open_with_server(*f);
    // Destroying the fixture tears down the server while the client connection is open. The
    // client's close must still complete without hanging or throwing.
    f.reset();
    co_await transport->close();
  });
}

// The certificate must chain to a trusted root and name the host dialled: an IP literal is
// matched against the certificate's addresses.
TEST(WebTransportTransport, RefusesServersItCannotVerify) {
  Fixture f(QuicTestServer::Mode::count);
  TestCa stranger("Stranger CA");
  const std::string stranger_anchor = stranger.write_pem(f.directory.path());
  const IssuedCertificate name_only = f.ca.issue({"localhost"});
  QuicTestServer named(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), name_only);
  const struct {
    const char* name;
    std::string url;
    std::string anchor;
    const char* reason;
  } cases[] = {
      {"unknown CA", f.url(), stranger_anchor, "issuer is unknown"},
      {"address not in the certificate",
       fmt::format("https://127.0.0.1:{}/", named.address().port()), f.anchor,
       "does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto options = f.options();
      // Only the trust anchor changes per case. The first case replaces the fixture's CA with one
      // that never issued the server's certificate.
      options.trust_anchor_files = {c.anchor};
      auto error = co_await failure_of(WebTransportTransport::connect(c.url, options));
      EXPECT_EQ(error.kind(), TransportErrorKind::channel);
      EXPECT_THAT(error.message(), HasSubstr(c.reason));
    });
  }
}

}  // namespace
}  // namespace networking
