// The overlay's own types: debug forms, copies, JSON records, and the sync framing's sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../block_fixture.hpp"
#include "networking/p2p/p2p.hpp"
#include "networking/p2p/sync_codec.hpp"
#include "platform/json.hpp"

namespace networking::p2p {
namespace {

using libp2p::Keypair;
using libp2p::Multiaddr;
using libp2p::PeerId;
using sync_protocol::BlockRangeRequest;
using sync_protocol::BlockRangeResponse;
using sync_protocol::StatusResponse;

PeerId some_peer() { return Keypair::generate().peer_id(); }

Multiaddr multiaddr_of(const std::string& text) {
  std::string error;
  return *Multiaddr::parse(text, error);
}

TEST(NetworkCommand, DebugForms) {
  const PeerId peer = some_peer();
  const std::string id = peer.to_base58();
  struct Case {
    NetworkCommand command;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({NetworkCommand::Dial{multiaddr_of("/ip4/127.0.0.2/tcp/4001")}, "Dial(/ip4/127.0.0.2/tcp/4001)"});
  cases.push_back({NetworkCommand::Broadcast{std::vector<std::uint8_t>(12)}, "Broadcast(12 bytes)"});
  cases.push_back({NetworkCommand::PutDHT{"k1", std::vector<std::uint8_t>(3)}, "PutDHT(k1, 3 bytes)"});
  cases.push_back({NetworkCommand::GetDHT{"k1"}, "GetDHT(k1)"});
  cases.push_back({NetworkCommand::RequestStatus{peer}, "RequestStatus(" + id + ")"});
  cases.push_back({NetworkCommand::RequestBlocks{peer, 1, 1000}, "RequestBlocks(" + id + ", 1, 1000)"});
  cases.push_back({NetworkCommand::SendSyncResponse{SyncChannel(), SyncMessage{StatusResponse{7, {1}, {2}, "x"}}},
                   "SendSyncResponse(...)"});
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.command), c.expected);
  static_assert(!std::is_copy_constructible_v<NetworkCommand>);
  static_assert(std::is_nothrow_move_constructible_v<NetworkCommand>);
}

TEST(NetworkEvent, DebugForms) {
  const PeerId peer = some_peer();
  const std::string id = peer.to_base58();
  BlockRangeResponse range{1, 2, {networking::BlockMessage::from_block(test_support::block_at(1), "p"),
                                  networking::BlockMessage::from_block(test_support::block_at(2), "p")},
                           false};
  struct Case {
    NetworkEvent event;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({NetworkEvent::PeerConnected{peer}, "PeerConnected(" + id + ")"});
  cases.push_back({NetworkEvent::PeerDisconnected{peer}, "PeerDisconnected(" + id + ")"});
  cases.push_back({NetworkEvent::Message{std::vector<std::uint8_t>(5), peer}, "Message(" + id + ", 5 bytes)"});
  cases.push_back({NetworkEvent::DHTResult{"key", std::vector<std::uint8_t>{}}, "DHTResult(key, true)"});
  cases.push_back({NetworkEvent::DHTResult{"key", std::nullopt}, "DHTResult(key, false)"});
  cases.push_back({NetworkEvent::SyncStatusResponse{peer, StatusResponse{42, {}, {}, id}},
                   "SyncStatusResponse(" + id + ", height=42)"});
  cases.push_back({NetworkEvent::SyncBlockRangeResponse{peer, range}, "SyncBlockRangeResponse(" + id + ", 2 blocks)"});
  cases.push_back({NetworkEvent::SyncRequest(peer, SyncMessage{BlockRangeRequest(1, 1000)}, SyncChannel()),
                   "SyncRequest(" + id + ", GetBlockRange(BlockRangeRequest { from_height: 1, to_height: 50 }))"});
  cases.push_back({NetworkEvent::SyncRequest(peer, SyncMessage{SyncMessage::GetStatus{}}, SyncChannel()),
                   "SyncRequest(" + id + ", GetStatus)"});
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.event), c.expected);
}

TEST(NetworkEvent, CopiesOwnTheirBytes) {
  NetworkEvent original = NetworkEvent::Message{{1, 2, 3}, some_peer()};
  NetworkEvent copy = original;
  std::get<NetworkEvent::Message>(original.value).data[0] = 9;
  EXPECT_EQ(std::get<NetworkEvent::Message>(copy.value).data, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(NetworkEventDeathTest, CopyingASyncRequestStopsTheProcess) {
  const NetworkEvent request = NetworkEvent::SyncRequest(some_peer(), SyncMessage{}, SyncChannel());
  EXPECT_DEATH({ NetworkEvent copy = request; (void)copy; }, "SyncRequest cannot be cloned");
}

TEST(NetworkEvent, ASyncRequestMoves) {
  NetworkEvent request = NetworkEvent::SyncRequest(some_peer(), SyncMessage{}, SyncChannel());
  NetworkEvent moved = std::move(request);
  EXPECT_TRUE(std::holds_alternative<NetworkEvent::SyncRequest>(moved.value));
}

TEST(ValidatorBehaviourEvent, DebugFormsNameTheMemberEvent) {
  const PeerId peer = some_peer();
  const libp2p::OutboundFailure failure{peer, 3, libp2p::OutboundFailureKind::timeout, "late"};
  const libp2p::gossipsub::Event subscribed = libp2p::gossipsub::SubscribedEvent{peer, "t"};
  // The sync member's events are move-only (a request carries its reply channel).
  auto check = [](ValidatorBehaviourEvent event, const std::string& member) {
    EXPECT_EQ(debug_string(event), "ValidatorBehaviourEvent: " + member);
  };
  check(SyncEvent{failure}, libp2p::debug_string(failure));
  check(subscribed, libp2p::gossipsub::debug_string(subscribed));
  const libp2p::kad::KademliaEvent put = libp2p::kad::PutRecordResult{};
  check(put, libp2p::kad::debug_string(put));
  const ValidatorBehaviourEvent received = SyncEvent{SyncBehaviour::ResponseReceived{peer, 4, SyncMessage{}}};
  EXPECT_EQ(debug_string(received),
            "ValidatorBehaviourEvent: ResponseReceived { peer: " + peer.to_base58() + ", request_id: 4, response: GetStatus }");
}

TEST(P2PRecords, ReadFromJson) {
  std::string error;
  const auto info = peer_info_from_json(*platform::parse_json(R"({"peer_id":"12D3","addresses":["/ip4/1.2.3.4/tcp/1"]})"),
                                        error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(*info, (PeerInfo{"12D3", {"/ip4/1.2.3.4/tcp/1"}}));
  const auto stats = network_stats_from_json(*platform::parse_json("[3,2,1,4,5]"), error);
  ASSERT_TRUE(stats) << error;
  EXPECT_EQ(*stats, (NetworkStats{3, 2, 1, 4, 5}));

  struct Case {
    std::string json;
    bool stats;
    std::string error_part;
  };
  const std::vector<Case> refused = {
      {R"({"peer_id":"x"})", false, "struct PeerInfo"},
      {R"({"peer_id":1,"addresses":[]})", false, "struct PeerInfo"},
      {R"({"connected_peers":1,"mesh_peers":1,"explicit_peers":1,"repair_count":-1,"dropped_events":0})", true,
       "struct NetworkStats"},
      {"[1,2,3]", true, "struct NetworkStats"},
  };
  for (const Case& c : refused) {
    error.clear();
    const auto json = platform::parse_json(c.json);
    ASSERT_TRUE(json) << c.json;
    const bool ok = c.stats ? network_stats_from_json(*json, error).has_value()
                            : peer_info_from_json(*json, error).has_value();
    EXPECT_FALSE(ok) << c.json;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(SyncFraming, EncodedSizeIsTheEncodersLength) {
  BlockRangeResponse range{3, 4, {networking::BlockMessage::from_block(test_support::full_block(), "peer")}, true};
  const std::vector<SyncMessage> messages = {
      SyncMessage{SyncMessage::GetStatus{}},
      SyncMessage{StatusResponse{9, std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2), "12D3KooW"}},
      SyncMessage{BlockRangeRequest(1, 50)},
      SyncMessage{BlockRangeResponse{}},
      SyncMessage{range},
  };
  for (const SyncMessage& message : messages) {
    const auto bytes = sync_protocol::codec::encode(message);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(encoded_size(message), (*bytes)->size()) << sync_protocol::debug_string(message);
  }
}

TEST(SyncFraming, FramesCarryTheRecordAfterALength) {
  const SyncCodec codec = make_sync_codec();
  EXPECT_EQ(codec.max_request_bytes(), 64u * 1024);
  EXPECT_EQ(codec.max_response_bytes(), 16u * 1024 * 1024);
  std::vector<std::uint8_t> frame;
  codec.encode_request(SyncMessage{BlockRangeRequest(1, 2)}, frame);
  ASSERT_EQ(frame.size(), 21u);
  EXPECT_EQ(frame[0], 20);
  const auto back = libp2p::RecordFormat<SyncMessage>::decode(std::span(frame).subspan(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, SyncMessage{BlockRangeRequest(1, 2)});
  const std::vector<std::uint8_t> bad = {4, 0, 0, 0};
  EXPECT_FALSE(libp2p::RecordFormat<SyncMessage>::decode(bad));
}

}  // namespace
}  // namespace networking::p2p
