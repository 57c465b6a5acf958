#include "networking/transport_hierarchy/webrtc_receive_gate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "networking/transport_hierarchy/sctp_packet.hpp"

namespace networking {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An SCTP packet with one DATA chunk for `stream`, `size` bytes in all.
Bytes data_packet(std::uint16_t stream, std::size_t size = 64) {
  Bytes out(kSctpCommonHeader, 0);
  const std::size_t length = size - kSctpCommonHeader;
  const Bytes chunk = {kSctpChunkData, 3, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                       0, 0, 0, 1, static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream),
                       0, 0, 0, 0, 0, 53};
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.resize(size, 'x');
  return out;
}

// A selective acknowledgement, which carries no user data.
Bytes sack_packet() {
  Bytes out(kSctpCommonHeader, 0);
  const Bytes chunk = {3, 0, 0, 16, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

const WebRTCReceiveGate::Clock::time_point t0{};

TEST(WebRTCReceiveGate, OpenItAdmitsEverything) {
  WebRTCReceiveGate gate;
  EXPECT_TRUE(gate.open());
  EXPECT_TRUE(gate.admit(data_packet(1), t0));
  EXPECT_TRUE(gate.admit(sack_packet(), t0));
}

TEST(WebRTCReceiveGate, AHeldStreamsDataWaitsAndEverythingElseGoesOn) {
  WebRTCReceiveGate gate;
  gate.hold(1);
  EXPECT_FALSE(gate.open());
  EXPECT_FALSE(gate.admit(data_packet(1), t0));
  EXPECT_TRUE(gate.admit(data_packet(2), t0));
  EXPECT_TRUE(gate.admit(sack_packet(), t0));
  gate.release(1);
  EXPECT_TRUE(gate.open());
  EXPECT_TRUE(gate.admit(data_packet(1), t0));
}

TEST(WebRTCReceiveGate, AStreamHeldTwiceIsHeldUntilBothLetGo) {
  WebRTCReceiveGate gate;
  gate.hold(1);
  gate.hold(1);
  gate.release(1);
  EXPECT_FALSE(gate.admit(data_packet(1), t0));
  gate.release(1);
  EXPECT_TRUE(gate.admit(data_packet(1), t0));
  gate.release(1);  // one release too many changes nothing
  EXPECT_TRUE(gate.open());
}

// One held packet per interval, counted from the first one held back, so that a peer that
// gives up after repeated retransmission time-outs sees progress.
TEST(WebRTCReceiveGate, OneHeldPacketGoesThroughPerInterval) {
  WebRTCReceiveGate gate;
  gate.hold(1);
  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
  };
  const Step steps[] = {{0ms, false},    {999ms, false},  {1000ms, true}, {1500ms, false},
                        {1999ms, false}, {2000ms, true},  {2000ms, false}, {3500ms, true}};
  for (const auto& step : steps) {
    EXPECT_EQ(gate.admit(data_packet(1), t0 + step.at), step.admitted) << step.at.count() << " ms";
  }
}

TEST(WebRTCReceiveGate, HeldPacketsLetThroughStayWithinTheBudgetUntilTheGateOpens) {
  WebRTCReceiveGate gate;
  const std::size_t big = kWebRTCProbeBudget / 2 + 1;
  gate.hold(1);
  auto at = t0;
  EXPECT_FALSE(gate.admit(data_packet(1, big), at));
  at += kWebRTCProbeInterval;
  EXPECT_TRUE(gate.admit(data_packet(1, big), at));
  at += kWebRTCProbeInterval;
  EXPECT_FALSE(gate.admit(data_packet(1, big), at)) << "beyond the budget";
  EXPECT_TRUE(gate.admit(data_packet(1, 64), at)) << "a small one still fits";
  // Opening the gate starts the next stall afresh: its interval and its budget.
  gate.release(1);
  gate.hold(1);
  at += kWebRTCProbeInterval;
  EXPECT_FALSE(gate.admit(data_packet(1, big), at));
  at += kWebRTCProbeInterval;
  EXPECT_TRUE(gate.admit(data_packet(1, big), at));
}

}  // namespace
}  // namespace networking
