// QUIC clients for the soak: connects to the node's QUIC endpoint COUNT times in turn and
// treats each connection in one of the ways a careless or hostile client would, then prints
// one summary line:
//   soak-quic-client IP PORT COUNT
//   -> "quic attempts=N handshakes=H streams=S stream_ended=E vanished=V closed=C refused=R
//       abandoned=A failed=F"
// Kinds, in rotation: handshake and vanish (no CONNECTION_CLOSE, the node finds out by its idle
// timeout); handshake, open a stream, see the node end it, vanish; handshake and close
// properly; offer only an unknown ALPN (the node refuses it); send the first Initial and
// vanish in the middle of the handshake.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "quic_test_client.hpp"

namespace {

using synchronizer_node::transport_server::testing::QuicTestClient;
using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;

enum class Kind { vanish, stream_then_vanish, close, wrong_alpn, abandon_handshake };
constexpr Kind kRotation[] = {Kind::vanish, Kind::stream_then_vanish, Kind::close, Kind::vanish,
                              Kind::wrong_alpn, Kind::abandon_handshake};

struct Tally {
  int attempts = 0, handshakes = 0, streams = 0, stream_ended = 0, vanished = 0, closed = 0,
      refused = 0, abandoned = 0, failed = 0;
};

void run_one(const udp::endpoint& server, Kind kind, Tally& tally) {
  ++tally.attempts;
  if (kind == Kind::abandon_handshake) {
    QuicTestClient client(server, {"h3"});  // its first Initial is out: gone without a word
    ++tally.abandoned;
    return;
  }
  if (kind == Kind::wrong_alpn) {
    QuicTestClient client(server, {"soak-unknown"});
    client.run_until([&] { return client.ended() || client.handshake_completed(); }, 3s);
    if (client.handshake_completed()) {
      ++tally.failed;  // the node must not complete a handshake without "h3"
    } else {
      ++tally.refused;
    }
    return;
  }
  QuicTestClient client(server, {"h3"});
  const bool up = client.run_until([&] { return client.ended() || client.handshake_completed(); }, 5s);
  if (!up || !client.handshake_completed() || client.selected_alpn() != "h3") {
    ++tally.failed;
    return;
  }
  ++tally.handshakes;
  switch (kind) {
    case Kind::stream_then_vanish: {
      const std::int64_t id = client.open_bidi_stream("soak");
      ++tally.streams;
      // The node ends its half at once and stops ours.
      client.run_until([&] { return client.stream(id).fin || client.ended(); }, 3s);
      if (client.stream(id).fin) ++tally.stream_ended;
      ++tally.vanished;
      break;
    }
    case Kind::close:
      client.close();
      ++tally.closed;
      break;
    default:
      ++tally.vanished;
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: soak-quic-client IP PORT COUNT\n", stderr);
    return 2;
  }
  try {
    const udp::endpoint server(boost::asio::ip::make_address(argv[1]),
                               static_cast<unsigned short>(std::stoi(argv[2])));
    const int count = std::stoi(argv[3]);
    Tally tally;
    for (int i = 0; i < count; ++i) {
      run_one(server, kRotation[i % std::size(kRotation)], tally);
    }
    std::printf(
        "quic attempts=%d handshakes=%d streams=%d stream_ended=%d vanished=%d closed=%d "
        "refused=%d abandoned=%d failed=%d\n",
        tally.attempts, tally.handshakes, tally.streams, tally.stream_ended, tally.vanished,
        tally.closed, tally.refused, tally.abandoned, tally.failed);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak-quic-client: %s\n", error.what());
    return 1;
  }
}
