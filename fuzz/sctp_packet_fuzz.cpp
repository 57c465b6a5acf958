// The receive gate's reading of an SCTP packet, the peer's bytes after DTLS.
//
// Every stream id the reading asks about sits in the input; a reading that holds every stream
// finds user data exactly when it asked about one, and one that holds none never does. The
// gate, holding the first stream asked about, lets the packet through exactly when that
// reading found nothing.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/transport_hierarchy/sctp_packet.hpp"
#include "networking/transport_hierarchy/webrtc_receive_gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace networking;
  const std::span<const std::uint8_t> packet(data, size);

  std::vector<std::uint16_t> asked;
  const bool any = carries_user_data_for(packet, [&](std::uint16_t stream) {
    asked.push_back(stream);
    return true;
  });
  FUZZ_CHECK(any == !asked.empty(), "found user data without asking, or asked and found none");
  FUZZ_CHECK(asked.size() <= 1, "read on after the first held stream");
  for (const std::uint16_t stream : asked) {
    bool present = false;
    for (std::size_t at = kSctpCommonHeader; at + 1 < size && !present; ++at) {
      present = (data[at] << 8 | data[at + 1]) == stream;
    }
    FUZZ_CHECK(present, "a stream id not taken from the input");
  }
  std::size_t streams = 0;
  FUZZ_CHECK(!carries_user_data_for(packet, [&](std::uint16_t) { return ++streams, false; }),
             "found user data for no held stream");
  FUZZ_CHECK(streams <= size / 16, "more user-data chunks than the input can hold");

  WebRTCReceiveGate gate;
  gate.hold(asked.empty() ? 0 : asked.front());
  const bool held = carries_user_data_for(packet, [&](std::uint16_t stream) {
    return stream == (asked.empty() ? 0 : asked.front());
  });
  FUZZ_CHECK(gate.admit(packet, WebRTCReceiveGate::Clock::time_point{}) == !held,
             "the gate disagrees with the reading");
  return 0;
}
