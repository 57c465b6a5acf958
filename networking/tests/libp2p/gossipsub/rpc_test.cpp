// Our hand-written RPC encodings against protobuf's own reading and writing of the same messages.
#include "networking/libp2p/gossipsub/rpc.hpp"

#include <gtest/gtest.h>

#include "router_harness.hpp"

namespace networking::libp2p::gossipsub {
namespace {

using namespace testing;

// Reinterprets a string's characters as bytes without copying, so the span points into `s` and
// stays valid only while that string lives; the test's strings outlive every use of the spans.
std::span<const std::uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The loop runs once with a payload and once without; in the second pass `expected` never sets
// `data`, so protobuf leaves the field out, and the hand-written signed bytes, frame and size must
// leave it out too.
TEST(GossipsubRpc, AMessageFrameAndItsSignedBytesMatchProtobufsEncoding) {
  const std::string from = "\x00\x24" + std::string(36, 'k'), data(300, 'd'), seqno(8, '\x05'),
                    topic = "t", signature(64, 's'), key = "the key";
  for (const bool has_data : {true, false}) {
    MessageFields fields;
    fields.from = view(from);
    fields.data = has_data ? view(data) : std::span<const std::uint8_t>();
    fields.has_data = has_data;
    fields.seqno = view(seqno);
    fields.topic = topic;
    fields.signature = view(signature);
    fields.key = view(key);

    proto::gossipsub::Message expected;
    expected.set_from(from);
    if (has_data) expected.set_data(data);
    expected.set_seqno(seqno);
    expected.set_topic(topic);
    // The protobuf message holds only from, data, seqno and topic at this point, so these bytes
    // are exactly what gets signed; signature and key are added only after the comparison.
    std::string unsigned_bytes;
    expected.SerializeToString(&unsigned_bytes);
    std::vector<std::uint8_t> signed_form;
    signed_bytes(fields, signed_form);
    EXPECT_EQ(std::string(signed_form.begin(), signed_form.end()), "libp2p-pubsub:" + unsigned_bytes);

    // Adding signature and key now turns `expected` into the full published message that the frame
    // must carry.
    expected.set_signature(signature);
    expected.set_key(key);
    proto::gossipsub::RPC rpc;
    *rpc.add_publish() = expected;
    const Frame frame = message_frame(fields);
    // The parsed frame is serialized again and compared byte for byte with protobuf's encoding of
    // an RPC holding only this message, so field order and encoding must match exactly.
    EXPECT_EQ(parse(frame).SerializeAsString(), rpc.SerializeAsString());
    // The predicted size must agree with protobuf's computed size of that same RPC.
    EXPECT_EQ(message_rpc_size(fields), rpc.ByteSizeLong());
  }
}

TEST(GossipsubRpc, TheWriterSplitsLongListsIntoRpcsWithinTheLimit) {
  constexpr std::size_t kMax = 65536;
  std::vector<MessageId> ids;
  // Builds 5000 distinct ids from one peer with seqnos 0 to 4999; both ihave and iwant list all of
  // them.
  for (std::uint64_t n = 0; n < 5000; ++n) ids.push_back(MessageId::of(key(3).peer_id(), seqno_bytes(n)));
  RpcWriter writer(kMax);
  writer.subscription(true, "a");
  writer.graft("a");
  writer.prune("b", 60);
  writer.ihave("a", ids);
  writer.iwant(ids);
  std::vector<Frame> frames;
  writer.finish(frames);
  EXPECT_TRUE(writer.empty());
  EXPECT_GT(frames.size(), 6u);  // 5000 ids of 44 bytes each way take several RPCs

  std::vector<std::string> announced, wanted;
  std::size_t subscriptions = 0, grafts = 0, prunes = 0;
  for (const Frame& frame : frames) {
    // Each frame starts with a varint length, and that length must not exceed the writer's limit.
    const VarintRead length = read_varint(*frame);
    EXPECT_LE(length.value, kMax);
    const RPC rpc = parse(frame);
    subscriptions += static_cast<std::size_t>(rpc.subscriptions_size());
    grafts += static_cast<std::size_t>(rpc.control().graft_size());
    for (const auto& p : rpc.control().prune()) {
      EXPECT_EQ(p.topicid(), "b");
      EXPECT_EQ(p.backoff(), 60u);
      ++prunes;
    }
    for (const auto& h : rpc.control().ihave()) {
      EXPECT_EQ(h.topicid(), "a");
      announced.insert(announced.end(), h.messageids().begin(), h.messageids().end());
    }
    for (const auto& w : rpc.control().iwant()) wanted.insert(wanted.end(), w.messageids().begin(), w.messageids().end());
  }
  // The subscription, graft and prune each appear exactly once across all frames, so splitting
  // neither loses nor repeats small entries.
  EXPECT_EQ(subscriptions, 1u);
  EXPECT_EQ(grafts, 1u);
  EXPECT_EQ(prunes, 1u);
  ASSERT_EQ(announced.size(), ids.size());
  ASSERT_EQ(wanted.size(), ids.size());
  // Ids come back in the order given, even across frame boundaries.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(announced[i], id_text(ids[i]));
    EXPECT_EQ(wanted[i], id_text(ids[i]));
  }
}

TEST(GossipsubRpc, TheWriterDropsOnlyWhatFitsNoRpcAtAll) {
  RpcWriter writer(1024);
  // A 2000-byte topic cannot fit in any 1024-byte RPC, so it is dropped, while the small graft
  // after it is still sent in the only frame.
  writer.graft(std::string(2000, 'x'));
  writer.graft("fits");
  std::vector<Frame> frames;
  writer.finish(frames);
  ASSERT_EQ(frames.size(), 1u);
  const RPC rpc = parse(frames[0]);
  ASSERT_EQ(rpc.control().graft_size(), 1);
  EXPECT_EQ(rpc.control().graft(0).topicid(), "fits");
}

}  // namespace
}  // namespace networking::libp2p::gossipsub
