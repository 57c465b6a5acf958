/*
 * Runs the node's HTTP/3 WebTransport endpoint on loopback addresses and probes it with an
 * external command-line client, an in-process QUIC test client and raw UDP datagrams. Each test
 * builds a Node, which captures the transport server's info log, starts a two-thread runtime and
 * calls start_http3_server with a ConnectionRegistry. Assertions then read the client's view, the
 * registry's records and the exact log lines. Tasks on the workers write the log asynchronously,
 * so the checks poll it with a deadline instead of reading it once. Each test uses its own
 * 127.0.0.x address, so no two tests bind the same address and port.
 */
#include "synchronizer_node/transport_server/quic_endpoint.hpp"

#include <cstdio>
#include <memory>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "quic_test_client.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::transport_server {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::QuicTestClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::chrono::seconds kWait{10};  // generous: only a broken endpoint takes this long

udp::endpoint loopback(int n, unsigned short port = 7083) {
  return udp::endpoint(asio::ip::make_address(fmt::format("127.0.0.{}", n)), port);
}

// Counts the messages equal to text exactly, not by prefix.
std::size_t count(const std::vector<std::string>& messages, std::string_view text) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

// Waits until `n` messages start with `prefix`: the lines come from tasks on the workers.
bool wait_for_count(const platform::log::CapturedLog& log, std::string_view prefix, std::size_t n) {
  // Polls every 10 ms until at least n lines match, or gives up once kWait has passed; more than n
  // matches also counts as success.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto messages = log.messages();
    auto found = std::count_if(messages.begin(), messages.end(),
                               [&](const std::string& m) { return m.starts_with(prefix); });
    if (static_cast<std::size_t>(found) >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A runtime with the endpoint's log lines captured, and an endpoint started on `address`.
struct Node {
  // Declared first, so the capture exists before the runtime and the endpoint log anything;
  // members are destroyed in reverse order, so it also outlives them.
  platform::log::CapturedLog log{"synchronizer_node::transport_server=info"};
  platform::Runtime runtime{2};
  std::shared_ptr<ConnectionRegistry> connections = ConnectionRegistry::create();
  udp::endpoint address;

  // Construction blocks until the endpoint is set up, so a failed bind throws out of the
  // constructor.
  explicit Node(udp::endpoint at) : address(at) { start(address); }
  void start(udp::endpoint at) { runtime.block_on(start_http3_server(at, connections)); }
  // The number of connections the registry currently holds.
  std::size_t recorded() const { return connections->size(); }
};

TEST(QuicEndpoint, GtlsclientCompletesTheHandshakeWithH3) {
  Node node(loopback(61));
  // timeout 20 kills a hung client, and 2>&1 sends its diagnostics into the pipe so that the
  // handshake and ALPN lines can be searched.
  auto command = fmt::format(
      "timeout 20 gtlsclient --exit-on-all-streams-close --timeout=5s 127.0.0.61 7083 "
      "https://localhost/ 2>&1");
  // pclose as the deleter waits for the process and closes the pipe even when an assertion returns
  // early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char chunk[4096];
  while (auto n = fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, n);

  EXPECT_THAT(output, HasSubstr("QUIC handshake has completed"));
  EXPECT_THAT(output, HasSubstr("Negotiated ALPN is h3"));
  EXPECT_TRUE(node.log.wait_for_message("Synchronizer WebTransport connection established from",
                                        kWait));
}

TEST(QuicEndpoint, RefusesClientsThatDoNotOfferH3) {
  Node node(loopback(62));
  // An unknown protocol, no ALPN at all, and two non-HTTP/3 protocols; each must be refused during
  // the handshake.
  const std::vector<std::string> offers[] = {{"foo"}, {}, {"h2", "http/1.1"}};
  for (const auto& offer : offers) {
    SCOPED_TRACE(fmt::format("ALPN offer: {}", fmt::join(offer, ",")));
    QuicTestClient client(node.address, offer);
    ASSERT_TRUE(client.run_until([&] { return client.ended(); }, kWait));
    EXPECT_FALSE(client.handshake_completed());
    ASSERT_TRUE(client.peer_close());
    EXPECT_FALSE(client.peer_close()->application);
    // A transport close, not an application close, with code 0x100 plus TLS alert 120, that is
    // 376.
    EXPECT_EQ(client.peer_close()->code, 0x100u + 120);  // CRYPTO_ERROR no_application_protocol
  }
  constexpr std::string_view kFailed = "Synchronizer WebTransport connection failed: ";
  // One failure line per offer, each naming alert 120; no connection reaches handling, and none is
  // recorded.
  ASSERT_TRUE(wait_for_count(node.log, kFailed, std::size(offers)));
  auto messages = node.log.messages();
  std::vector<std::string> failures;
  for (const auto& m : messages)
    if (m.starts_with(kFailed)) failures.push_back(m);
  EXPECT_EQ(failures.size(), std::size(offers));
  for (const auto& failure : failures) EXPECT_THAT(failure, HasSubstr("alert 120"));
  EXPECT_EQ(count(messages, "Handling synchronizer WebTransport connection"), 0u);
  EXPECT_EQ(node.recorded(), 0u);
}

TEST(QuicEndpoint, RecordsTheFirstBidirectionalStreamAndDropsTheRecordWhenTheClientCloses) {
  Node node(loopback(63));

  // A client that opens no stream is not recorded and ends without a line.
  {
    // The idle client completes the handshake and is handled, which logs "established" and
    // "Handling", but it opens no stream, so it is never recorded and logs nothing when it closes.
    QuicTestClient idle(node.address, {"h3"});
    ASSERT_TRUE(idle.run_until([&] { return idle.handshake_completed(); }, kWait));
    ASSERT_TRUE(node.log.wait_for_message("Handling synchronizer WebTransport connection", kWait));
    idle.close();
  }

  QuicTestClient client(node.address, {"h3"});
  ASSERT_TRUE(client.run_until([&] { return client.handshake_completed(); }, kWait));
  EXPECT_EQ(client.selected_alpn(), "h3");

  // The first bidirectional stream is answered at once with FIN, no data, and STOP_SENDING code 0,
  // not with a reset.
  auto first = client.open_bidi_stream("hello");
  ASSERT_TRUE(client.run_until([&] { return client.stream(first).closed; }, kWait));
  EXPECT_TRUE(client.stream(first).fin);
  EXPECT_EQ(client.stream(first).data, "");
  EXPECT_FALSE(client.stream(first).reset);
  EXPECT_EQ(client.stream(first).close_code, 0u);  // STOP_SENDING with code 0

  // A second stream is taken in by QUIC but never answered.
  auto second = client.open_bidi_stream("again");
  // QUIC acknowledges the second stream's bytes, but the stream stays open with no FIN: only the
  // first stream is served.
  ASSERT_TRUE(client.run_until([&] { return client.stream_data_acked(second); }, kWait));
  EXPECT_FALSE(client.stream(second).fin);
  EXPECT_FALSE(client.stream(second).closed);

  ASSERT_TRUE(node.log.wait_for_message("Synchronizer WebTransport stream handler started", kWait));
  // records() is awaited on the runtime; there is exactly one record, for the one connection that
  // opened a stream.
  auto entries = node.runtime.block_on(node.connections->records());
  ASSERT_EQ(entries.size(), 1u);
  auto record = entries[0]->try_read();
  ASSERT_TRUE(record);
  // Only the WebTransport endpoint is set; the other three are empty.
  EXPECT_EQ((*record)->endpoints,
            (networking::TransportEndpoints{"webtransport://active", std::nullopt, std::nullopt,
                                            std::nullopt}));
  record.reset();

  auto closed_at = std::chrono::steady_clock::now();
  client.close();
  ASSERT_TRUE(node.log.wait_for_message("Synchronizer WebTransport stream handler ended", kWait));
  // The watcher looks once a second; anything near that is on time.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(3));
  // Once the handler has ended, the record is gone.
  EXPECT_EQ(node.recorded(), 0u);

  // The second "established" line must name this client's local address; the first one, from the
  // idle client, is matched only by its prefix.
  auto client_line = fmt::format("Synchronizer WebTransport connection established from {}",
                                 fmt::streamed(client.local_address()));
  // The whole log in order, so an extra, missing or reordered line fails the test.
  EXPECT_THAT(node.log.messages(),
              ElementsAre(fmt::format("Starting synchronizer HTTP/3 WebTransport server on {}",
                                      fmt::streamed(node.address)),
                          fmt::format("Synchronizer WebTransport server listening on {}",
                                      fmt::streamed(node.address)),
                          StartsWith("Synchronizer WebTransport connection established from "),
                          "Handling synchronizer WebTransport connection", client_line,
                          "Handling synchronizer WebTransport connection",
                          "Synchronizer WebTransport bidirectional stream opened",
                          "Synchronizer WebTransport stream handler started",
                          "Synchronizer WebTransport stream handler ended"));
}

TEST(QuicEndpoint, RoutesPacketsByConnectionIdsIssuedAfterTheHandshake) {
  Node node(loopback(68));
  QuicTestClient client(node.address, {"h3"});
  ASSERT_TRUE(client.run_until([&] { return client.handshake_completed(); }, kWait));
  // The client moves to a connection ID issued after the handshake; the stream opened after the
  // move must still get its FIN, so packets carrying the new ID must reach the same connection.
  auto before = client.destination_cid();
  ASSERT_TRUE(client.run_until([&] { return client.try_migrate(); }, kWait));
  EXPECT_NE(client.destination_cid(), before);

  auto stream = client.open_bidi_stream("moved");
  ASSERT_TRUE(client.run_until([&] { return client.stream(stream).closed; }, kWait));
  EXPECT_TRUE(client.stream(stream).fin);
  EXPECT_FALSE(client.ended());
}

TEST(QuicEndpoint, EveryStartMakesItsOwnCertificate) {
  Node node(loopback(65));
  // The same Node starts a second endpoint on another address, each with its own start call.
  node.start(loopback(66));  // as a second process would
  std::vector<std::string> certificates;
  for (auto address : {loopback(65), loopback(66)}) {
    QuicTestClient client(address, {"h3"});
    ASSERT_TRUE(client.run_until([&] { return client.handshake_completed(); }, kWait));
    certificates.push_back(client.server_certificate_der());
    EXPECT_FALSE(certificates.back().empty());
  }
  // Each start makes its own certificate, so the two DER encodings differ.
  EXPECT_NE(certificates[0], certificates[1]);
}

TEST(QuicEndpoint, AnswersUnknownVersionsAndUnknownConnectionIds) {
  Node node(loopback(67));
  asio::io_context io;
  // Port 0 takes a free port on the node's loopback address to send from.
  udp::socket socket(io, udp::endpoint(node.address.address(), 0));
  auto exchange = [&](const std::vector<std::uint8_t>& datagram) {
    socket.send_to(asio::buffer(datagram), node.address);
    std::vector<std::uint8_t> reply(2048);
    // receive has no timeout, so a node that stays silent hangs this test.
    auto n = socket.receive(asio::buffer(reply));  // the node answers at once
    reply.resize(n);
    return reply;
  };

  // A long-header Initial of an unknown version, padded like a real first datagram.
  std::vector<std::uint8_t> unknown_version(1200, 0);
  const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
  // The header is copied over the start of a zeroed 1200-byte datagram.
  std::copy(std::begin(head), std::end(head), unknown_version.begin());
  auto negotiation = exchange(unknown_version);
  // The smallest valid reply: a first byte, a 4-byte zero version, each connection ID after its
  // length byte (1 + 4 and 1 + 8), and at least one 4-byte version.
  ASSERT_GE(negotiation.size(), 1u + 4 + 1 + 4 + 1 + 8 + 4);
  EXPECT_TRUE(negotiation[0] & 0x80);
  EXPECT_EQ(std::vector<std::uint8_t>(negotiation.begin() + 1, negotiation.begin() + 5),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // Our connection IDs swapped: theirs is the client's source ID, and the other way round.
  EXPECT_EQ(std::vector<std::uint8_t>(negotiation.begin() + 5, negotiation.begin() + 10),
            (std::vector<std::uint8_t>{4, 9, 9, 9, 9}));
  EXPECT_EQ(std::vector<std::uint8_t>(negotiation.begin() + 10, negotiation.begin() + 19),
            (std::vector<std::uint8_t>{8, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The offered versions follow in 4-byte groups, and QUIC version 1 must be among them.
  std::vector<std::uint8_t> versions(negotiation.begin() + 19, negotiation.end());
  bool offers_v1 = false;
  for (std::size_t i = 0; i + 4 <= versions.size(); i += 4)
    offers_v1 |= versions[i] == 0 && versions[i + 1] == 0 && versions[i + 2] == 0 && versions[i + 3] == 1;
  EXPECT_TRUE(offers_v1);

  // A short-header packet for a connection the node does not know gets a stateless reset:
  // shorter than what provoked it and shaped like a short-header packet.
  std::vector<std::uint8_t> stray(100, 0x5a);
  // 0x41 clears the header-form bit and sets the fixed bit, making a short header; the bytes after
  // it name a connection the node never issued.
  stray[0] = 0x41;
  auto reset = exchange(stray);
  // The reset must be smaller than the packet that provoked it, at least 21 bytes, and keep the
  // short-header form bits 01.
  EXPECT_LT(reset.size(), stray.size());
  EXPECT_GE(reset.size(), 21u);
  EXPECT_EQ(reset[0] & 0xc0, 0x40);
}

TEST(QuicEndpoint, SetUpFailsWhenTheSocketCannotBeBound) {
  struct Case {
    udp::endpoint address;
    std::string error;
  };
  asio::io_context io;
  udp::socket occupant(io, loopback(64));
  const Case cases[] = {
      {loopback(64), "Address already in use"},
      {udp::endpoint(asio::ip::make_address("192.0.2.1"), 7083), "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::streamed(c.address)));
    platform::log::CapturedLog log("synchronizer_node::transport_server=info");
    // A fresh log and runtime for each case, so each case's lines are checked alone.
    platform::Runtime runtime(1);
    try {
      runtime.block_on(start_http3_server(c.address, ConnectionRegistry::create()));
      ADD_FAILURE() << "set-up succeeded";
    } catch (const platform::Error& error) {
      EXPECT_THAT(error.message(), HasSubstr(c.error));
    }
    // Only the "Starting" line appears: a failed bind logs nothing else before it throws.
    EXPECT_THAT(log.messages(),
                ElementsAre(fmt::format("Starting synchronizer HTTP/3 WebTransport server on {}",
                                        fmt::streamed(c.address))));
  }
}

}  // namespace
}  // namespace synchronizer_node::transport_server
