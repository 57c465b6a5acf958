// A Yamux session fed any frames, with an application that reads, writes and releases
// streams as the input says.
//
// After every step: no stream holds more than its window, the streams stay within the limit,
// a stream let go before both directions ended was reset, and a session that refuses the input
// has sent GoAway and takes nothing more.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/libp2p/yamux.hpp"

using namespace networking::libp2p::yamux;

namespace {

struct Sink final : Output {
  std::vector<std::uint8_t> last_header;
  std::size_t bytes = 0;
  void write(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) override {
    last_header.assign(header.begin(), header.end());
    bytes += header.size() + payload.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sink out;
  Config config;
  config.max_streams = 8;  // small, so the limit is reached
  Session session(size % 2 == 0 ? Role::server : Role::client, config, out);
  std::vector<Event> events;
  std::vector<StreamId> streams;
  std::vector<std::uint8_t> taken(4096);
  std::size_t at = 0;
  while (at < size) {
    // A control byte, then a piece of input of the length it says.
    const std::uint8_t control = data[at++];
    const std::size_t length = std::min<std::size_t>(control & 0x3f, size - at) * 4;
    const std::size_t piece = std::min(length, size - at);
    events.clear();
    const bool ok = session.receive({data + at, piece}, events);
    at += piece;
    if (!ok) {
      FUZZ_CHECK(session.failed() && !session.error().empty(), "refused without a reason");
      FUZZ_CHECK(out.last_header.size() == kHeaderSize && out.last_header[1] == 3 && out.last_header[11] == 1,
                 "refused without a protocol-error GoAway");
      FUZZ_CHECK(!session.receive({data, size}, events), "took input after refusing");
      return 0;
    }
    for (const Event& e : events) {
      if (e.type == Event::Type::inbound_stream) streams.push_back(e.stream);
    }
    if (!streams.empty()) {
      const StreamId id = streams[control % streams.size()];
      switch (control >> 6) {
        case 0: session.read(id, taken); break;
        case 1: session.write(id, std::span(taken).first((control & 0x3fu) * 64u)); break;
        case 2: session.close(id); break;
        case 3: {
          const auto before = session.stream(id);
          session.release(id);
          std::erase(streams, id);
          if (before && !before->reset && !(before->local_closed && before->remote_closed)) {
            FUZZ_CHECK(out.last_header.size() == kHeaderSize && (out.last_header[3] & Flag::rst) &&
                           out.last_header[4] == (id >> 24 & 0xff) && out.last_header[7] == (id & 0xff),
                       "a half-open stream was let go without a reset");
          }
          break;
        }
      }
    }
    FUZZ_CHECK(session.stream_count() <= config.max_streams, "streams beyond the limit");
    for (const StreamId id : streams) {
      if (const auto view = session.stream(id)) {
        FUZZ_CHECK(view->readable <= kInitialWindow, "a stream holds more than its window");
      }
    }
  }
  return 0;
}
