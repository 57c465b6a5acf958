/*
 * Drives Yamux sessions with no sockets: each Session writes frames into a Sink and is fed bytes
 * through receive(), which appends events and returns false once the session has failed. Pair
 * joins a client and a server, and pump() carries bytes both ways until both sinks are empty,
 * optionally in small pieces to test reassembly. Other tests feed hand-made frames from
 * yamux_frame to check flow control, frame sizes, stream limits, resets and protocol errors.
 */
#include "networking/libp2p/yamux.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "yamux_frame.hpp"

namespace networking::libp2p::yamux {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Type = Event::Type;

// Gathers every frame the session emits into one byte string; byte 1 of a header is the type, and
// type 0 is counted as a data frame in payload_sizes.
struct Sink final : Output {
  Bytes bytes;
  std::vector<std::size_t> payload_sizes;  // of data frames, in order
  void write(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) override {
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (header[1] == 0) payload_sizes.push_back(payload.size());
  }
  // Hands over what was gathered and leaves the sink empty, so the next pump round sees only new
  // output.
  Bytes drain() { return std::exchange(bytes, {}); }
};

// A client and a server session joined back to back.
struct Pair {
  Sink client_out, server_out;
  Session client{Role::client, Config{}, client_out};
  Session server{Role::server, Config{}, server_out};
  std::vector<Event> client_events, server_events;

  // Delivers everything queued both ways until nothing moves, `chunk` bytes per call.
  void pump(std::size_t chunk = 1 << 20) {
    // Each round takes both sinks before delivering, since delivering may produce replies for the
    // next round; an ASSERT failure returns from pump at once.
    for (;;) {
      Bytes to_server = client_out.drain(), to_client = server_out.drain();
      if (to_server.empty() && to_client.empty()) return;
      for (std::size_t i = 0; i < to_server.size(); i += chunk) {
        const std::size_t n = std::min(chunk, to_server.size() - i);
        ASSERT_TRUE(server.receive(std::span(to_server).subspan(i, n), server_events)) << server.error();
      }
      for (std::size_t i = 0; i < to_client.size(); i += chunk) {
        const std::size_t n = std::min(chunk, to_client.size() - i);
        ASSERT_TRUE(client.receive(std::span(to_client).subspan(i, n), client_events)) << client.error();
      }
    }
  }
};

// i*7 plus one for every 251 bytes, so slices taken from different offsets rarely match.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

bool has(const std::vector<Event>& events, Event e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

TEST(Yamux, AStreamCarriesDataBothWaysAndEndsWithFinOnBothSides) {
  // Chunks of 1 and 5 bytes split headers and payloads across receive calls; 1 MiB delivers each
  // batch whole.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{1 << 20}}) {
    Pair p;
    const auto id = p.client.open_stream();
    ASSERT_EQ(id, 1u);
    const Bytes request = pattern(1000);
    EXPECT_EQ(p.client.write(*id, request), 1000u);
    p.client.close(*id);
    p.pump(chunk);
    ASSERT_TRUE(has(p.server_events, {Type::inbound_stream, 1}));
    Bytes got(2000);
    // read fills at most got.size() bytes and returns how many it took; the 2000-byte buffer is
    // trimmed to that count.
    got.resize(p.server.read(1, got));
    EXPECT_EQ(got, request);
    EXPECT_TRUE(p.server.stream(1)->remote_closed);

    EXPECT_EQ(p.server.write(1, pattern(10)), 10u);
    p.server.close(1);
    p.pump(chunk);
    // The server's first frame on stream 1 acknowledges it, which empties the client's ack
    // backlog.
    EXPECT_TRUE(has(p.client_events, {Type::acked, 1}));
    EXPECT_EQ(p.client.ack_backlog(), 0u);
    std::vector<std::uint8_t> reply;
    p.client.take(1, reply);
    EXPECT_EQ(reply, pattern(10));
    EXPECT_TRUE(p.client.stream(1)->remote_closed);

    // Both directions ended: releasing sends nothing more.
    p.client.release(1);
    p.server.release(1);
    // Both FINs were already exchanged, so neither release emits an RST.
    EXPECT_TRUE(p.client_out.bytes.empty());
    EXPECT_TRUE(p.server_out.bytes.empty());
    EXPECT_EQ(p.client.stream_count(), 0u);
    EXPECT_EQ(p.server.stream_count(), 0u);
  }
}

TEST(Yamux, AWriteWithFinEndsTheDirectionRightBehindItsData) {
  Pair p;
  const auto id = p.client.open_stream();
  // syn is what opening the stream already queued, so wire holds only what this write added.
  const std::size_t syn = p.client_out.bytes.size();
  EXPECT_EQ(p.client.write(*id, pattern(100), true), 100u);
  const Bytes wire(p.client_out.bytes.begin() + static_cast<std::ptrdiff_t>(syn), p.client_out.bytes.end());
  // The data frame without the FIN (a peer may end its input on a FIN before reading the data
  // beside it), then the FIN alone, both in the same output.
  ASSERT_EQ(wire.size(), 12u + 100u + 12u);
  EXPECT_EQ(wire[1], static_cast<std::uint8_t>(FrameType::data));
  EXPECT_EQ(wire[3] & Flag::fin, 0);
  // The second header starts at 12 + 100 = 112, so 113 is its type byte: a window update with the
  // FIN and no data.
  EXPECT_EQ(wire[112 + 1], static_cast<std::uint8_t>(FrameType::window_update));
  EXPECT_EQ(wire[112 + 3] & Flag::fin, Flag::fin);
  EXPECT_TRUE(p.client.stream(*id)->local_closed);
  // After the FIN the stream takes no more writes.
  EXPECT_EQ(p.client.write(*id, pattern(1)), 0u);
  p.pump();
  EXPECT_TRUE(p.server.stream(1)->remote_closed);

  // Data beyond the window: what fits goes without the FIN, which waits for the rest.
  Pair q;
  const auto big = q.client.open_stream();
  const Bytes data = pattern(300 * 1024);
  const std::size_t taken = q.client.write(*big, data, true);
  EXPECT_LT(taken, data.size());
  EXPECT_FALSE(q.client.stream(*big)->local_closed);
}

TEST(Yamux, SendsDataFramesOfAtMost64KiB) {
  Pair p;
  const auto id = *p.client.open_stream();
  EXPECT_EQ(p.client.write(id, pattern(200 * 1024)), 200u * 1024);
  // 200 KiB is 204800 bytes: three full 65536-byte frames make 196608, leaving 8192 for the
  // fourth.
  EXPECT_EQ(p.client_out.payload_sizes,
            (std::vector<std::size_t>{65536, 65536, 65536, 200 * 1024 - 3 * 65536}));
}

TEST(Yamux, TheWindowHoldsUntilTheReaderTakesHalfOfIt) {
  Pair p;
  const auto id = *p.client.open_stream();
  const Bytes data = pattern(1024 * 1024);
  std::size_t sent = p.client.write(id, data);
  // The first write is capped by the initial send window; the next takes nothing until the reader
  // grants more.
  EXPECT_EQ(sent, kInitialWindow);
  EXPECT_EQ(p.client.write(id, std::span(data).subspan(sent)), 0u);
  p.pump();
  Bytes received;
  // Reading less than half the window gives nothing back to the writer.
  Bytes part(kInitialWindow / 2 - 1);
  p.server.read(id, part);
  received.insert(received.end(), part.begin(), part.end());
  p.pump();
  // With less than half the window read, the server sends no update, so the client's send window
  // stays at 0.
  EXPECT_EQ(p.client.stream(id)->send_window, 0u);
  while (received.size() < data.size()) {
    // Each round reads up to 50000 bytes, carries any window update across, writes what the client
    // may now send and carries that too; the server never buffers more than the window it granted.
    Bytes chunk(50000);
    chunk.resize(p.server.read(id, chunk));
    received.insert(received.end(), chunk.begin(), chunk.end());
    p.pump();
    p.client_events.clear();
    sent += p.client.write(id, std::span(data).subspan(sent));
    p.pump();
    ASSERT_LE(p.server.stream(id)->readable, kInitialWindow);
  }
  EXPECT_EQ(received, data);
}

TEST(Yamux, ALargerWindowFromThePeerIsUsed) {
  Pair p;
  const auto id = *p.client.open_stream();
  p.pump();
  // A window update with ACK and a 1 MiB delta adds to the initial window, so the next write takes
  // kInitialWindow plus 1 MiB of the 4 MiB offered.
  ASSERT_TRUE(p.client.receive(testing::yamux_frame(FrameType::window_update, Flag::ack, id, 1 << 20), p.client_events));
  EXPECT_EQ(p.client.write(id, pattern(4 << 20)), kInitialWindow + (1u << 20));
}

TEST(Yamux, ProtocolErrorsEndTheSessionWithGoAway) {
  const struct {
    const char* why;
    Bytes bytes;
  } cases[] = {
      {"window overrun", [] {
         // The SYN opens stream 1 with the initial window; the data frame then claims one byte
         // more than that window.
         Bytes b = testing::yamux_frame(FrameType::window_update, Flag::syn, 1, 0);
         const Bytes d = testing::yamux_frame(FrameType::data, 0, 1, kInitialWindow + 1);
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }()},
      {"overrun on a stream we no longer keep", testing::yamux_frame(FrameType::data, 0, 7, kInitialWindow + 1)},
      {"version 1", [] { Bytes b = testing::yamux_frame(FrameType::ping, Flag::syn, 0, 1); b[0] = 1; return b; }()},
      {"type 4", [] { Bytes b = testing::yamux_frame(FrameType::ping, Flag::syn, 0, 1); b[1] = 4; return b; }()},
      {"stream 0", testing::yamux_frame(FrameType::data, Flag::syn, 0, 0)},
      {"our own parity", testing::yamux_frame(FrameType::window_update, Flag::syn, 2, 0)},
      {"a second SYN", [] {
         // The first frame opens stream 3; the data frame repeats the SYN on it.
         Bytes b = testing::yamux_frame(FrameType::window_update, Flag::syn, 3, 0);
         const Bytes again = testing::yamux_frame(FrameType::data, Flag::syn, 3, 0);
         b.insert(b.end(), again.begin(), again.end());
         return b;
       }()},
  };
  // Each case gets a fresh server, so one failure cannot hide another.
  for (const auto& c : cases) {
    Sink out;
    Session server(Role::server, Config{}, out);
    std::vector<Event> events;
    EXPECT_FALSE(server.receive(c.bytes, events)) << c.why;
    EXPECT_TRUE(server.failed());
    EXPECT_FALSE(server.error().empty());
    // After any of these errors the last 12 bytes sent must be a GoAway frame with length field 1,
    // and the session refuses all further input, even a valid ping.
    const Bytes go_away = testing::yamux_frame(FrameType::go_away, 0, 0, 1);
    ASSERT_GE(out.bytes.size(), go_away.size()) << c.why;
    EXPECT_TRUE(std::equal(go_away.begin(), go_away.end(), out.bytes.end() - 12)) << c.why;
    EXPECT_FALSE(server.receive(testing::yamux_frame(FrameType::ping, Flag::syn, 0, 1), events));
  }
}

TEST(Yamux, AStreamReleasedBeforeBothDirectionsEndedIsReset) {
  struct Case {
    const char* what;
    bool we_ended, peer_ended, reset_seen;
  };
  // reset_seen is whether release sends an RST that the client then reports; only a stream ended
  // by both sides is released quietly.
  const Case cases[] = {
      {"neither side ended", false, false, true},
      {"only we ended (an answer above a cap, a time-out)", true, false, true},
      {"only the peer ended", false, true, true},
      {"both ended", true, true, false},
  };
  for (const auto& c : cases) {
    Pair p;
    const auto id = *p.client.open_stream();
    p.client.write(id, pattern(10));
    // peer_ended has the client, the server's peer, close its side; we_ended has the server close
    // its own.
    if (c.peer_ended) p.client.close(id);
    p.pump();
    EXPECT_EQ(p.server.write(id, pattern(20)), 20u) << c.what;
    if (c.we_ended) p.server.close(id);
    p.pump();
    // Drops earlier output, so the sink holds only what release() sends.
    p.server_out.drain();
    p.server.release(id);
    EXPECT_EQ(p.server.stream_count(), 0u) << c.what;
    EXPECT_EQ(p.server_out.bytes.empty(), !c.reset_seen) << c.what;
    p.pump();
    EXPECT_EQ(has(p.client_events, {Type::reset, id}), c.reset_seen) << c.what;
    EXPECT_EQ(p.client.stream(id)->reset, c.reset_seen) << c.what;
    // What the client still sends on the forgotten stream is dropped without a word.
    p.server_events.clear();
    p.client.write(id, pattern(5));
    p.client.close(id);
    p.pump();
    // The server has forgotten the id, so the client's data and FIN raise no event and do not fail
    // the session.
    EXPECT_TRUE(p.server_events.empty()) << c.what;
    EXPECT_FALSE(p.server.failed()) << c.what;
  }
}

TEST(Yamux, DataForAStreamItNoLongerKnowsIsDropped) {
  Pair p;
  const auto id = *p.client.open_stream();
  p.client.write(id, pattern(100));
  p.pump();
  p.server.release(id);  // resets it
  p.server_events.clear();
  // Frames the client sent before it saw the RST, and some for a stream never opened.
  ASSERT_TRUE(p.server.receive(testing::yamux_frame(FrameType::data, 0, id, 100, pattern(100)), p.server_events));
  // Stream 99 was never opened and the frame has no SYN, so it too is dropped.
  ASSERT_TRUE(p.server.receive(testing::yamux_frame(FrameType::data, Flag::fin, 99, 5, pattern(5)), p.server_events));
  EXPECT_TRUE(p.server_events.empty());
  EXPECT_FALSE(p.server.failed());
  p.pump();
  EXPECT_TRUE(has(p.client_events, {Type::reset, id}));
  EXPECT_EQ(p.client.write(id, pattern(1)), 0u);
}

TEST(Yamux, AResetInTheMiddleOfReadingDropsWhatWasBuffered) {
  Pair p;
  const auto id = *p.client.open_stream();
  p.client.write(id, pattern(5000));
  p.pump();
  Bytes some(100);
  // 100 of the 5000 bytes are read; the other 4900 are still buffered when the reset arrives.
  EXPECT_EQ(p.server.read(id, some), 100u);
  p.client.reset(id);
  p.pump();
  EXPECT_TRUE(has(p.server_events, {Type::reset, id}));
  const auto view = p.server.stream(id);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->reset);
  // The reset discards those 4900 bytes, and reads and writes on the stream now return 0.
  EXPECT_EQ(view->readable, 0u);
  EXPECT_EQ(p.server.read(id, some), 0u);
  EXPECT_EQ(p.server.write(id, pattern(1)), 0u);
}

TEST(Yamux, ASynBeyondTheStreamLimitIsAnsweredWithReset) {
  Sink out;
  Session server(Role::server, Config{}, out);
  std::vector<Event> events;
  // Odd ids 1 to 1023 make 512 inbound streams, which fills the limit; none of their SYNs gets a
  // reply.
  for (StreamId id = 1; id <= 2 * 512 - 1; id += 2) {
    ASSERT_TRUE(server.receive(testing::yamux_frame(FrameType::window_update, Flag::syn, id, 0), events));
  }
  EXPECT_EQ(server.stream_count(), 512u);
  EXPECT_EQ(events.size(), 512u);
  EXPECT_TRUE(out.bytes.empty());
  // The 513th, with data that goes nowhere.
  ASSERT_TRUE(server.receive(testing::yamux_frame(FrameType::data, Flag::syn, 1025, 3, {1, 2, 3}), events));
  // Stream 1025 is refused with a bare RST window update: its three bytes are discarded, no event
  // is raised and the session stays healthy.
  EXPECT_EQ(out.bytes, testing::yamux_frame(FrameType::window_update, Flag::rst, 1025, 0));
  EXPECT_EQ(server.stream_count(), 512u);
  EXPECT_EQ(events.size(), 512u);
  EXPECT_FALSE(server.failed());
  // Once one is released, a new one is taken.
  server.release(1);
  // Releasing stream 1 freed a slot, so 1027 is accepted and reported.
  ASSERT_TRUE(server.receive(testing::yamux_frame(FrameType::window_update, Flag::syn, 1027, 0), events));
  EXPECT_EQ(events.back(), (Event{Type::inbound_stream, 1027}));
}

TEST(Yamux, OpeningWaitsForAcknowledgementsBeyondTheBacklog) {
  Pair p;
  std::vector<StreamId> ids;
  // 256 outbound streams not yet acknowledged fill the backlog; the next open fails and gives its
  // reason through the pointer.
  for (int i = 0; i < 256; ++i) ids.push_back(*p.client.open_stream());
  OpenRefusal why{};
  EXPECT_FALSE(p.client.open_stream(&why));
  EXPECT_EQ(why, OpenRefusal::ack_backlog_full);
  // Carries the 256 SYNs across; none is acknowledged until the server sends on that stream.
  p.pump();
  // The server acknowledges a stream with its first frame.
  p.server.write(ids[10], pattern(1));
  p.pump();
  EXPECT_TRUE(has(p.client_events, {Type::acked, ids[10]}));
  // One acknowledgement lowers the backlog from 256 to 255, leaving room for one more open.
  EXPECT_EQ(p.client.ack_backlog(), 255u);
  EXPECT_TRUE(p.client.open_stream());
}

TEST(Yamux, PingsAreAnsweredAndGoAwayStopsNewStreams) {
  Sink out;
  Session client(Role::client, Config{}, out);
  std::vector<Event> events;
  // A ping with SYN is answered with the same opaque value and the ACK flag.
  ASSERT_TRUE(client.receive(testing::yamux_frame(FrameType::ping, Flag::syn, 0, 0x12345678), events));
  EXPECT_EQ(out.drain(), testing::yamux_frame(FrameType::ping, Flag::ack, 0, 0x12345678));
  // A ping ACK is itself a reply and gets none.
  ASSERT_TRUE(client.receive(testing::yamux_frame(FrameType::ping, Flag::ack, 0, 7), events));
  EXPECT_TRUE(out.bytes.empty());
  // GoAway code 0 is reported as normal, and after it the session refuses to open new streams.
  ASSERT_TRUE(client.receive(testing::yamux_frame(FrameType::go_away, 0, 0, 0), events));
  EXPECT_EQ(events, (std::vector<Event>{{Type::go_away, 0, GoAwayCode::normal}}));
  OpenRefusal why{};
  EXPECT_FALSE(client.open_stream(&why));
  EXPECT_EQ(why, OpenRefusal::going_away);
}

}  // namespace
}  // namespace networking::libp2p::yamux
