/*
 * Tests multistream-select negotiation by passing bytes between a Dialer and a Listener in memory.
 * Both work on buffers: receive is handed the bytes so far, reports how many it consumed, appends
 * its replies to an output buffer and returns pending until it agrees, declines or fails. The
 * tests cover agreement on the first supported proposal whatever the chunk size, data kept for the
 * next layer, a listener that supports nothing, header and na messages, and malformed input.
 */
#include "networking/libp2p/multistream.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace networking::libp2p::multistream {
namespace {

using testing::bytes_of;
using testing::text_of;
using Bytes = std::vector<std::uint8_t>;

// Moves bytes between a dialer and a listener, `chunk` bytes at a time, until both are done.
struct Exchange {
  // Each side's outcome stays pending until that side finishes.
  Outcome dialer = Outcome::pending;
  Outcome listener = Outcome::pending;
  Bytes after_listener;  // bytes the listener left for the next layer
};

// Each round moves up to chunk bytes each way and lets the receiver consume what it can; bytes it
// does not consume stay in its input for the next round. A side stops receiving once its outcome
// is no longer pending. The loop ends when a round moves nothing, or after 10000 rounds.
Exchange run(Dialer& dialer, Listener& listener, std::size_t chunk, const Bytes& dialer_data = {}) {
  Bytes to_listener, to_dialer, listener_in, dialer_in;
  dialer.start(to_listener);
  // Data appended after the dialer's first messages stands for a dialer that sends before
  // agreement.
  to_listener.insert(to_listener.end(), dialer_data.begin(), dialer_data.end());
  Exchange result;
  for (int round = 0; round < 10000; ++round) {
    bool moved = false;
    if (!to_listener.empty() && result.listener == Outcome::pending) {
      const std::size_t n = std::min(chunk, to_listener.size());
      listener_in.insert(listener_in.end(), to_listener.begin(), to_listener.begin() + n);
      to_listener.erase(to_listener.begin(), to_listener.begin() + n);
      std::size_t consumed = 0;
      result.listener = listener.receive(listener_in, consumed, to_dialer);
      listener_in.erase(listener_in.begin(), listener_in.begin() + consumed);
      moved = true;
    }
    if (!to_dialer.empty() && result.dialer == Outcome::pending) {
      const std::size_t n = std::min(chunk, to_dialer.size());
      dialer_in.insert(dialer_in.end(), to_dialer.begin(), to_dialer.begin() + n);
      to_dialer.erase(to_dialer.begin(), to_dialer.begin() + n);
      std::size_t consumed = 0;
      result.dialer = dialer.receive(dialer_in, consumed, to_listener);
      dialer_in.erase(dialer_in.begin(), dialer_in.begin() + consumed);
      moved = true;
    }
    if (!moved) break;
  }
  // What the listener left unconsumed, followed by what never reached it, is what the next layer
  // would read.
  result.after_listener = listener_in;
  result.after_listener.insert(result.after_listener.end(), to_listener.begin(), to_listener.end());
  return result;
}

TEST(Multistream, DialerStartsWithTheHeaderAndItsFirstProposal) {
  Dialer dialer({"/noise"});
  Bytes out;
  dialer.start(out);
  // Each message is a length byte, the text and a line feed; the header and the first proposal go
  // out together.
  EXPECT_EQ(text_of(out), "\x13/multistream/1.0.0\n\x07/noise\n");
}

TEST(Multistream, AgreesOnTheFirstSupportedProposalWhateverTheSplit) {
  // Chunks of 1 and 3 split messages part-way through, while 1000 delivers everything at once.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    Dialer dialer({"/a/1.0.0", "/b/1.0.0", "/c/1.0.0"});
    Listener listener([](std::string_view p) { return p == "/b/1.0.0" || p == "/c/1.0.0"; });
    const Exchange result = run(dialer, listener, chunk);
    EXPECT_EQ(result.dialer, Outcome::agreed) << chunk;
    EXPECT_EQ(result.listener, Outcome::agreed) << chunk;
    // /a is refused and /b accepted before /c is tried, so both sides settle on /b.
    EXPECT_EQ(dialer.protocol(), "/b/1.0.0");
    EXPECT_EQ(listener.protocol(), "/b/1.0.0");
  }
}

TEST(Multistream, ALazyDialersDataAfterItsProposalIsLeftForTheNextLayer) {
  const Bytes data = bytes_of(std::string("\x00\x20", 2) + std::string(32, 'e'));
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{64}}) {
    Dialer dialer({"/noise"});
    Listener listener([](std::string_view p) { return p == "/noise"; });
    const Exchange result = run(dialer, listener, chunk, data);
    EXPECT_EQ(result.listener, Outcome::agreed) << chunk;
    // The listener must consume only the negotiation and leave the data bytes untouched, even when
    // fed one byte at a time.
    EXPECT_EQ(result.after_listener, data) << chunk;
  }
}

TEST(Multistream, DeclinedWhenTheListenerSupportsNoProposal) {
  Dialer dialer({"/a", "/b"});
  Listener listener([](std::string_view) { return false; });
  const Exchange result = run(dialer, listener, 5);
  EXPECT_EQ(result.dialer, Outcome::declined);
  // The listener refuses each proposal and waits for another, so it stays pending while the dialer
  // runs out of proposals.
  EXPECT_EQ(result.listener, Outcome::pending);
}

TEST(Multistream, ListenerNeverAgreesOnItsOwnControlWords) {
  Listener listener([](std::string_view) { return true; });
  Bytes in, out;
  for (const char* text : {"/multistream/1.0.0", "na", "/multistream/1.0.0", "/x"}) {
    append_message(in, text);
  }
  std::size_t consumed = 0;
  // Header and na are not protocols. The listener answers the first header with its own header,
  // answers the second header and the na with na, agrees only on /x, and consumes everything.
  EXPECT_EQ(listener.receive(in, consumed, out), Outcome::agreed);
  EXPECT_EQ(consumed, in.size());
  EXPECT_EQ(listener.protocol(), "/x");
  EXPECT_EQ(text_of(out), "\x13/multistream/1.0.0\n\x03na\n\x03na\n\x03/x\n");
}

TEST(Multistream, FailsOnMalformedMessages) {
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"\x13/multistream/2.0.0\n", "wrong header"},
      {std::string("\x00", 1), "empty message"},
      {"\x13/multistream/1.0.0x", "no line feed"},
      {"\x81\x08" + std::string(1024, 'a') + "\n", "1025 bytes"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "bad varint"},
  };
  // Each case must fail on both sides, and the listener must report why.
  for (const auto& c : cases) {
    Listener listener([](std::string_view) { return true; });
    Bytes out;
    std::size_t consumed = 0;
    EXPECT_EQ(listener.receive(bytes_of(c.bytes), consumed, out), Outcome::failed) << c.why;
    EXPECT_FALSE(listener.error().empty());
    Dialer dialer({"/a"});
    EXPECT_EQ(dialer.receive(bytes_of(c.bytes), consumed, out), Outcome::failed) << c.why;
  }
  // A message of exactly 1024 bytes is fine; it only waits for the rest.
  Listener listener([](std::string_view) { return true; });
  Bytes out;
  std::size_t consumed = 0;
  // The prefix here announces 1024 bytes and only 100 follow, so the listener keeps waiting.
  EXPECT_EQ(listener.receive(bytes_of("\x80\x08" + std::string(100, 'a')), consumed, out),
            Outcome::pending);
  // A dialer answered with some other protocol.
  Dialer dialer({"/a"});
  // The listener echoed /b instead of the proposed /a, which the dialer treats as a failure.
  EXPECT_EQ(dialer.receive(bytes_of("\x13/multistream/1.0.0\n\x03/b\n"), consumed, out),
            Outcome::failed);
}

}  // namespace
}  // namespace networking::libp2p::multistream
