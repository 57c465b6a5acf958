/*
 * Tests the node's WebSocket framing: how frame_header encodes the opcode byte and payload length,
 * and how FrameBatch writes many frames through a socket whose buffers are cut to 4096 bytes. Each
 * coroutine test gets a handshaken node/client pair from connect_pair on its own loopback address.
 * It runs readers and writers at once with the && operator, since either side alone would stall on
 * a full socket, and then compares what arrived with what was sent. Each TEST drives its coroutine
 * with block_on on a platform::Runtime.
 */
#include "synchronizer_node/transport_server/websocket_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// One expected header: the bytes frame_header must produce for this kind and payload size.
struct HeaderCase {
  FrameKind kind;
  std::size_t size;
  std::vector<std::uint8_t> bytes;
};

TEST(FrameHeader, UsesTheShortestLengthForm) {
  // The sizes sit on the RFC 6455 length boundaries. 125 fits the second byte. 126 takes marker
  // 126 plus a 16-bit big-endian length (0, 126). 65536 no longer fits 16 bits, so it takes marker
  // 127 plus 8 big-endian bytes (0,0,0,0,0,1,0,0). 0x81 and 0x89 are FIN with the text and ping
  // opcodes, and the mask bit stays clear.
  const std::vector<HeaderCase> cases = {
      {FrameKind::text, 0, {0x81, 0}},
      {FrameKind::text, 125, {0x81, 125}},
      {FrameKind::text, 126, {0x81, 126, 0, 126}},
      {FrameKind::text, 65535, {0x81, 126, 0xFF, 0xFF}},
      {FrameKind::text, 65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {FrameKind::text, 0x0102030405060708, {0x81, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
      {FrameKind::ping, 1, {0x89, 1}},
  };
  for (const HeaderCase& c : cases) {
    const FrameHeader header = frame_header(c.kind, c.size);
    // Only the first header.size bytes of the fixed array belong to the header, so only that
    // prefix is compared; the streamed size names the failing case.
    EXPECT_EQ(std::vector<std::uint8_t>(header.bytes.begin(), header.bytes.begin() + header.size),
              c.bytes)
        << c.size;
  }
}

// A connected pair: the node's side as the session sees it after the handshake, and a Beast
// client whose receive buffer is small, so that big batches meet a full socket.
struct Pair {
  std::unique_ptr<WebSocket> node;
  std::unique_ptr<websocket::stream<tcp::socket>> client;
};

// Binding port 0 lets the system pick a free port, which the client then reads from
// local_endpoint.
asio::awaitable<Pair> connect_pair(const char* ip) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::make_address(ip), 0});
  tcp::socket client_socket(executor);
  // The socket is opened before connecting so the receive buffer size can be set on it up front.
  client_socket.open(tcp::v4());
  client_socket.set_option(asio::socket_base::receive_buffer_size(4096));
  Pair pair;
  auto accept = [&]() -> asio::awaitable<void> {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // The node's send buffer is shrunk too, so a large batch cannot fit into kernel buffers and
    // its writes must wait for the client to read.
    socket.set_option(asio::socket_base::send_buffer_size(4096));
    pair.node = std::make_unique<WebSocket>(std::move(socket));
    co_await pair.node->async_accept(asio::use_awaitable);
  };
  auto connect = [&]() -> asio::awaitable<void> {
    co_await client_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    pair.client = std::make_unique<websocket::stream<tcp::socket>>(std::move(client_socket));
    co_await pair.client->async_handshake(ip, "/", asio::use_awaitable);
  };
  // Accept and connect must run together, because each side's handshake waits for the other;
  // awaiting either alone would never finish.
  co_await (accept() && connect());
  co_return pair;
}

// "p0", "p1", ... (built in steps: g++ 12 sees a false overlap in "p" + std::to_string(i))
std::string ping_payload(int i) {
  std::string payload = std::to_string(i);
  payload.insert(payload.begin(), 'p');
  return payload;
}

// Texts of every length form, some empty, each telling its place.
std::vector<std::string> texts_to_send(std::size_t count) {
  // Sizes are picked by i modulo 9, so text 3 is "3:" padded with 'x' to 126 bytes. Every ninth
  // text (0, 9, 18, ...) is replaced by an empty string.
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 127, 65535, 65536, 70000, 300};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + ":";
    // std::max keeps the index prefix whole when the chosen size is smaller. For example, text 10
    // gets size 1 but stays "10:".
    text.resize(std::max(text.size(), sizes[i % sizes.size()]), 'x');
    texts.push_back(i % sizes.size() == 0 ? std::string() : std::move(text));
  }
  return texts;
}

asio::awaitable<std::vector<std::string>> read_texts(websocket::stream<tcp::socket>& client,
                                                    std::size_t count) {
  std::vector<std::string> received;
  // Zero lifts Beast's message size limit, so the 65536 and 70000 byte texts are accepted.
  client.read_message_max(0);
  while (received.size() < count) {
    // A fresh buffer for each message keeps each received string to exactly one message.
    boost::beast::flat_buffer buffer;
    co_await client.async_read(buffer, asio::use_awaitable);
    EXPECT_TRUE(client.got_text());
    received.push_back(boost::beast::buffers_to_string(buffer.data()));
  }
  co_return received;
}

asio::awaitable<void> batch_through_a_full_socket() {
  Pair pair = co_await connect_pair("127.0.0.91");
  const std::vector<std::string> texts = texts_to_send(600);  // more pieces than one sendmsg takes
  auto write = [&]() -> asio::awaitable<void> {
    FrameBatch batch;
    for (const std::string& text : texts) batch.add(FrameKind::text, text);
    // The write reports failure through its returned error code, not by throwing.
    const auto error = co_await batch.write(*pair.node);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(batch.empty());
  };
  std::vector<std::string> received;
  auto read = [&]() -> asio::awaitable<void> {
    received = co_await read_texts(*pair.client, texts.size());
  };
  // The read must run alongside the write: with 4096-byte buffers the batch cannot finish until
  // the client drains it.
  co_await (write() && read());
  EXPECT_TRUE(received == texts);
}

TEST(FrameBatch, OneBatchArrivesWholeAndInOrderThroughAFullSocket) {
  platform::Runtime runtime(1);
  runtime.block_on(batch_through_a_full_socket());
}

// While the node writes batches that fill the socket, the client pings and Beast answers from
// inside its read: the Pongs must go out between whole frames, never inside one.
asio::awaitable<void> pongs_between_batches() {
  Pair pair = co_await connect_pair("127.0.0.92");
  constexpr int kBatches = 8;
  constexpr int kPings = 50;
  const std::vector<std::string> texts = texts_to_send(90);
  int pongs = 0;
  // Beast calls this for control frames it reads. Pong i must carry "p" followed by i, so a pong
  // that is lost, reordered or torn fails here.
  pair.client->control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      EXPECT_EQ(payload, ping_payload(pongs));
      ++pongs;
    }
  });
  // A pending read on the node lets Beast answer the client's pings, and it ends with closed once
  // the client's close arrives.
  auto node_reads = [&]() -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    auto [error, size] = co_await pair.node->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(error, websocket::error::closed);
  };
  auto node_writes = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatches; ++i) {
      FrameBatch batch;
      for (const std::string& text : texts) batch.add(FrameKind::text, text);
      const auto error = co_await batch.write(*pair.node);
      EXPECT_FALSE(error) << error.message();
    }
  };
  auto client_pings = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kPings; ++i) {
      co_await pair.client->async_ping(websocket::ping_data(ping_payload(i).c_str()),
                                       asio::use_awaitable);
    }
  };
  std::vector<std::string> received;
  auto client_reads = [&]() -> asio::awaitable<void> {
    // After all 720 texts (90 per batch, 8 batches) the client closes, which is what ends
    // node_reads.
    received = co_await read_texts(*pair.client, texts.size() * kBatches);
    co_await pair.client->async_close(websocket::close_code::normal, asio::use_awaitable);
  };
  // All four coroutines run interleaved on one executor, and the line completes once each of them
  // has.
  co_await (node_reads() && node_writes() && client_pings() && client_reads());
  // Pongs still in flight when the client closes are not counted; those that came, came whole
  // and in order.
  EXPECT_GT(pongs, 0);
  std::vector<std::string> expected;
  // The expected stream is the 90 texts repeated once per batch, in order.
  for (int i = 0; i < kBatches; ++i) expected.insert(expected.end(), texts.begin(), texts.end());
  EXPECT_TRUE(received == expected) << received.size() << " texts received";
}

TEST(FrameBatch, BeastsPongsNeverLandInsideTheNodesFrames) {
  platform::Runtime runtime(1);
  runtime.block_on(pongs_between_batches());
}

asio::awaitable<void> nothing_after_close() {
  Pair pair = co_await connect_pair("127.0.0.93");
  auto node_reads = [&]() -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    auto [error, size] = co_await pair.node->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(error, websocket::error::closed);
  };
  auto client_closes = [&]() -> asio::awaitable<void> {
    co_await pair.client->async_close(websocket::close_code::normal, asio::use_awaitable);
  };
  // Once both sides have finished the closing handshake, the node's read has returned closed.
  co_await (node_reads() && client_closes());
  FrameBatch batch;
  batch.add(FrameKind::text, "late");
  // A write after closing must report closed instead of sending the frame.
  EXPECT_EQ(co_await batch.write(*pair.node), websocket::error::closed);
}

TEST(FrameBatch, WritesNothingOnceTheClosingHandshakeHasBegun) {
  platform::Runtime runtime(1);
  runtime.block_on(nothing_after_close());
}

}  // namespace
}  // namespace synchronizer_node::transport_server
