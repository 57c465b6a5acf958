// Strict validation as a peer meets it: each crafted message is dropped, not delivered and not
// forwarded, for the reason it was built to show.
#include "networking/libp2p/gossipsub/message.hpp"

#include <gtest/gtest.h>

#include "router_harness.hpp"

namespace networking::libp2p::gossipsub {
namespace {

using namespace testing;

// The single topic every case uses, for both the mesh and the signed messages.
const std::string kValidationTopic = "validator-network/1.0.0";

// Builds a string from the listed bytes followed by `zeros` copies of `fill`; for example
// bytes_text({}, 7) gives seven zero bytes, and bytes_text({}, 8, 1) gives eight bytes of value 1.
std::string bytes_text(std::initializer_list<std::uint8_t> head, std::size_t zeros = 0, std::uint8_t fill = 0) {
  std::string out(head.begin(), head.end());
  out.append(zeros, static_cast<char>(fill));
  return out;
}

// A router with a mesh of peers 0-3 on the topic; messages come from peer 0.
struct Receiver {
  // Four peers all join the topic at time 0 and the router subscribes too, so peer 0's message has
  // three other mesh peers to go to.
  Receiver() : rig(Config{}, 4) {
    rig.subscribe_peers(kValidationTopic, 0, 4, at(0));
    rig.subscribe(kValidationTopic, at(0));
  }
  // Wraps the message in a publishing RPC from peer 0 at time `when` and returns everything the
  // router did in answer.
  Output receive(const proto::gossipsub::Message& message, double when = 1) {
    return rig.from(0, publishing(message), at(when));
  }
  Rig rig;
};

// Each case gets a new Receiver and a newly signed message, which it then alters; a new router per
// case keeps an id seen in one case from being dropped as a duplicate in the next.
TEST(GossipsubStrictValidation, EachRefusalDropsTheMessageForItsReason) {
  const Keypair author = key(99);
  const Keypair other = key(98);
  struct Case {
    const char* name;
    void (*craft)(proto::gossipsub::Message&, const Keypair& author, const Keypair& other);
    std::optional<Refusal> refusal;  // nothing: the message is taken
  };
  // The first two cases must be accepted, and every later case must be refused with the reason
  // listed.
  const Case cases[] = {
      {"signed as the overlay signs", [](auto&, const auto&, const auto&) {}, std::nullopt},
      {"with `key` naming the author", [](auto& m, const auto& a, const auto&) {
         const auto encoded = a.public_key().encode();
         m.set_key(encoded.data(), encoded.size());
       }, std::nullopt},
      {"without `from`", [](auto& m, const auto&, const auto&) { m.clear_from(); }, Refusal::no_from},
      {"`from` no peer id", [](auto& m, const auto&, const auto&) { m.set_from(bytes_text({0x01, 0x02, 0x03})); }, Refusal::bad_from},
      {"without `seqno`", [](auto& m, const auto&, const auto&) { m.clear_seqno(); }, Refusal::no_seqno},
      {"a 7-byte `seqno`", [](auto& m, const auto&, const auto&) { m.set_seqno(bytes_text({}, 7)); }, Refusal::bad_seqno},
      {"a 9-byte `seqno`", [](auto& m, const auto&, const auto&) { m.set_seqno(bytes_text({}, 9)); }, Refusal::bad_seqno},
      {"without `signature`", [](auto& m, const auto&, const auto&) { m.clear_signature(); }, Refusal::no_signature},
      {"`key` of another peer", [](auto& m, const auto&, const auto& o) {
         const auto encoded = o.public_key().encode();
         m.set_key(encoded.data(), encoded.size());
       }, Refusal::key_mismatch},
      {"`key` that is no key", [](auto& m, const auto&, const auto&) { m.set_key("junk"); }, Refusal::key_mismatch},
      {"an RSA-style hashed author id", [](auto& m, const auto&, const auto&) { m.set_from(bytes_text({0x12, 0x20}, 32, 7)); }, Refusal::not_ed25519},
      {"a secp256k1 author", [](auto& m, const auto&, const auto&) { m.set_from(bytes_text({0x00, 0x25, 0x08, 0x02, 0x12, 0x21, 0x02}, 32, 9)); }, Refusal::not_ed25519},
      {"an Ed25519 author of small order", [](auto& m, const auto&, const auto&) {
         m.set_from(bytes_text({0x00, 0x24, 0x08, 0x01, 0x12, 0x20, 0x01}, 31));
       }, Refusal::invalid_author_key},
      {"data changed after signing", [](auto& m, const auto&, const auto&) { m.set_data("forged"); }, Refusal::bad_signature},
      {"payload removed after signing", [](auto& m, const auto&, const auto&) { m.clear_data(); }, Refusal::bad_signature},
      {"seqno changed after signing", [](auto& m, const auto&, const auto&) { m.set_seqno(bytes_text({}, 8, 1)); }, Refusal::bad_signature},
      {"signed by another peer", [](auto& m, const auto&, const auto& o) {
         // `other` signs a message with the same topic, seqno 1 and data; putting that signature
         // on the author's message must fail verification.
         auto theirs = signed_message(o, 1, m.topic(), m.data());
         m.set_signature(theirs.signature());
       }, Refusal::bad_signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    auto message = signed_message(author, 1, kValidationTopic, "payload");
    c.craft(message, author, other);
    const Output out = r.receive(message);
    // Accepted: delivered locally once, forwarded to the three mesh peers other than the sender,
    // and nothing refused.
    if (!c.refusal) {
      EXPECT_EQ(delivered(out).size(), 1u);
      EXPECT_EQ(message_recipients(out, message.data()).size(), 3u);  // the rest of the mesh
      EXPECT_TRUE(out.refused.empty());
      continue;
    }
    // Refused: no delivery and no transmits of any kind, and exactly one refusal, blamed on peer
    // 0, with the reason the case expects.
    EXPECT_TRUE(delivered(out).empty());
    EXPECT_TRUE(out.transmits.empty());
    ASSERT_EQ(out.refused.size(), 1u);
    EXPECT_EQ(out.refused[0].first, r.rig.peer(0));
    // describe turns the reason into readable text for the failure output.
    EXPECT_EQ(out.refused[0].second, *c.refusal) << describe(out.refused[0].second);
  }
}

TEST(GossipsubStrictValidation, ADuplicateIsDroppedBeforeItsSignatureIsLookedAt) {
  Receiver r;
  auto message = signed_message(key(99), 1, kValidationTopic, "payload");
  ASSERT_EQ(delivered(r.receive(message)).size(), 1u);
  // Same id, broken signature: dropped as the duplicate it is, with no verification (which
  // would have refused it).
  message.set_signature(std::string(64, '\0'));
  // The copy comes at time 2, with the same from and seqno as the delivered message.
  const Output out = r.receive(message, 2);
  // No refusal, no event and no transmit: the seen-id check drops the copy before any verification
  // could refuse it.
  EXPECT_TRUE(out.refused.empty());
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(out.transmits.empty());
}

TEST(GossipsubStrictValidation, AForgedCopyArrivingFirstDoesNotShadowTheRealMessage) {
  Receiver r;
  const auto real = signed_message(key(99), 1, kValidationTopic, "real");
  // The forged copy shares author and seqno with the real message, so both have the same id.
  auto forged = real;
  forged.set_data("forged");
  // The forged copy is refused, so it must not be recorded as seen; otherwise the real message
  // arriving at time 2 would be dropped as a duplicate.
  EXPECT_EQ(r.receive(forged).refused.size(), 1u);
  const auto taken = delivered(r.receive(real, 2));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(std::string(taken[0].data.begin(), taken[0].data.end()), "real");
}

TEST(GossipsubStrictValidation, TheSignedBytesLeaveOutAnAbsentPayloadAsTheSenderDid) {
  // A sender whose encoder leaves an empty `data` out signs bytes without that field.
  const Keypair author = key(99);
  // Built by hand instead of with signed_message, so that the message has no `data` field at all.
  proto::gossipsub::Message m;
  const auto from = author.peer_id().bytes();
  m.set_from(from.data(), from.size());
  const auto seq = seqno_bytes(5);
  m.set_seqno(seq.data(), seq.size());
  m.set_topic(kValidationTopic);
  std::string unsigned_bytes;
  m.SerializeToString(&unsigned_bytes);
  // The signature covers the prefix plus a serialization that has no data field, so the receiver
  // must rebuild the same bytes to accept it.
  const auto signature = author.sign(platform::byte_view(std::string(kSignaturePrefix) + unsigned_bytes));
  m.set_signature(signature.data(), signature.size());
  Receiver r;
  const auto taken = delivered(r.receive(m));
  ASSERT_EQ(taken.size(), 1u);
  // The message is accepted and delivered with an empty payload.
  EXPECT_TRUE(taken[0].data.empty());
}

}  // namespace
}  // namespace networking::libp2p::gossipsub
