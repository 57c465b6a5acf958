/*
 * Tests the Noise handshake and the framed transport built on it. The XX pattern is checked
 * message by message against a published vector, then the libp2p handshake runs between two
 * generated identities. Wrong peers, corrupted messages, mismatched identity signatures, low-order
 * keys and short messages must all be refused. The tests also check the cipher's nonce limit and
 * how FrameBuffer splits plaintext into frames of at most kMaxPlaintext bytes. Sealing while
 * appending must give the same wire bytes as sealing at the end. open_frame must decrypt in place,
 * wait on cut frames and fail on damaged ones.
 */
#include "networking/libp2p/noise.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_bytes.hpp"

namespace networking::libp2p::noise {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Builds a DH keypair from a fixed private key given as hex of at least 32 bytes.
DhKeypair key_from_hex(const char* hex) {
  const auto bytes = from_hex(hex);
  return DhKeypair::from_private(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// The Noise_XX_25519_ChaChaPoly_SHA256 entry of the cacophony test vectors.
TEST(Noise, MatchesThePublishedXxVector) {
  const Bytes prologue = from_hex("4a6f686e2047616c74");
  // Both sides get fixed keys in place of random ones, so every output byte can match the vector.
  HandshakeState initiator(true, prologue,
                           key_from_hex("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"),
                           key_from_hex("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"));
  HandshakeState responder(false, prologue,
                           key_from_hex("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"),
                           key_from_hex("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"));
  const struct {
    const char* payload;
    const char* ciphertext;
  } messages[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b6"
       "5285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f"
       "8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865"
       "b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179",
       "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
  };
  // The three handshake messages alternate: the initiator writes the first and third, and the
  // responder writes the second. Each is compared as ciphertext and then read back to its payload.
  for (int i = 0; i < 3; ++i) {
    HandshakeState& writer = i % 2 == 0 ? initiator : responder;
    HandshakeState& reader = i % 2 == 0 ? responder : initiator;
    Bytes out, payload;
    ASSERT_TRUE(writer.write_message(from_hex(messages[i].payload), out)) << i;
    EXPECT_EQ(to_hex(out), messages[i].ciphertext) << i;
    ASSERT_TRUE(reader.read_message(out, payload)) << i;
    EXPECT_EQ(to_hex(payload), messages[i].payload) << i;
  }
  ASSERT_TRUE(initiator.complete() && responder.complete());
  EXPECT_EQ(to_hex(initiator.handshake_hash()),
            "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e");
  EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
  // split yields its two cipher states in the same order on both sides, so what the initiator
  // sends with, the responder receives with.
  auto [i_send, i_receive] = initiator.split();
  auto [r_receive, r_send] = responder.split();
  // Transport messages keep alternating, the responder first.
  for (int i = 3; i < 6; ++i) {
    // Messages 3 and 5 go from the responder and message 4 from the initiator.
    CipherState& seal = i % 2 == 1 ? r_send : i_send;
    CipherState& open = i % 2 == 1 ? i_receive : r_receive;
    Bytes data = from_hex(messages[i].payload);
    const std::size_t n = data.size();
    // Sealing works in place: the buffer gets room for the tag after the n plaintext bytes, and
    // opening checks the tag before the buffer is cut back to n.
    data.resize(n + kTagSize);
    ASSERT_TRUE(seal.seal({}, data.data(), n));
    EXPECT_EQ(to_hex(data), messages[i].ciphertext) << i;
    ASSERT_TRUE(open.open({}, data.data(), data.size()));
    data.resize(n);
    EXPECT_EQ(to_hex(data), messages[i].payload) << i;
  }
}

// Fresh identities for each test; each LocalIdentity holds what its side presents in the
// handshake.
struct Peers {
  Keypair dialer_key = Keypair::generate();
  Keypair listener_key = Keypair::generate();
  std::shared_ptr<const LocalIdentity> dialer = std::make_shared<LocalIdentity>(dialer_key);
  std::shared_ptr<const LocalIdentity> listener = std::make_shared<LocalIdentity>(listener_key);
};

// Runs both sides to the end; returns the statuses (initiator, responder).
std::pair<Handshake::Status, Handshake::Status> exchange(Handshake& initiator, Handshake& responder,
                                                         Bytes* tamper_message2 = nullptr) {
  // Message 1 goes to the responder, message 2 back to the initiator, and message 3, only if the
  // initiator wrote one, back to the responder. When tamper_message2 is given, message 2 is copied
  // there before its last byte is flipped.
  Bytes to_responder, to_initiator;
  initiator.start(to_responder);
  std::size_t consumed = 0;
  auto r = responder.receive(to_responder, consumed, to_initiator);
  if (tamper_message2) *tamper_message2 = to_initiator;
  if (tamper_message2 && !to_initiator.empty()) to_initiator.back() ^= 1;
  Bytes third;
  // consumed is shared by every call and never checked; each message is delivered whole.
  auto i = initiator.receive(to_initiator, consumed, third);
  if (!third.empty()) r = responder.receive(third, consumed, to_initiator);
  return {i, r};
}

TEST(Noise, BothSidesLearnTheOthersPeerIdAndShareTheirKeys) {
  Peers peers;
  // Only the initiator is told which peer id to expect; the responder learns the dialer's id from
  // the handshake itself.
  Handshake initiator(true, peers.dialer, peers.listener_key.peer_id());
  Handshake responder(false, peers.listener);
  const auto [i, r] = exchange(initiator, responder);
  ASSERT_EQ(i, Handshake::Status::complete) << initiator.error();
  ASSERT_EQ(r, Handshake::Status::complete) << responder.error();
  EXPECT_EQ(initiator.remote_peer(), peers.listener_key.peer_id());
  EXPECT_EQ(responder.remote_peer(), peers.dialer_key.peer_id());
  Transport a = initiator.transport();
  Transport b = responder.transport();
  // Both directions are checked: one side's send cipher must open with the other's receive cipher,
  // and a single sealed frame must fill the whole wire buffer.
  for (Transport* from : {&a, &b}) {
    Transport* to = from == &a ? &b : &a;
    FrameBuffer frames;
    frames.append(bytes_of("hello"));
    ASSERT_TRUE(frames.seal(from->send));
    Bytes wire(frames.bytes().begin(), frames.bytes().end());
    std::span<std::uint8_t> plaintext;
    std::size_t size = 0;
    ASSERT_EQ(open_frame(wire, to->receive, plaintext, size), OpenResult::frame);
    EXPECT_EQ(testing::text_of(plaintext), "hello");
    EXPECT_EQ(size, wire.size());
  }
}

TEST(Noise, TheFirstMessageIsTheBareEphemeralKey) {
  Peers peers;
  Handshake initiator(true, peers.dialer);
  Bytes out;
  initiator.start(out);
  // A two-byte big-endian length prefix followed by the 32-byte ephemeral key, with no payload.
  ASSERT_EQ(out.size(), 34u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x20);
}

TEST(Noise, ADialThatMeetsAnotherPeerFailsBeforeItsThirdMessage) {
  Peers peers;
  // The expected peer id is freshly generated and held by neither side, so the initiator finds the
  // mismatch when it reads message 2.
  Handshake initiator(true, peers.dialer, Keypair::generate().peer_id());
  Handshake responder(false, peers.listener);
  const auto [i, r] = exchange(initiator, responder);
  EXPECT_EQ(i, Handshake::Status::failed);
  EXPECT_NE(initiator.error().find("expected"), std::string::npos) << initiator.error();
  EXPECT_EQ(r, Handshake::Status::pending);  // message 3 was never sent
}

TEST(Noise, AForgedOrCorruptMessageFailsTheHandshake) {
  Peers peers;
  Handshake initiator(true, peers.dialer);
  Handshake responder(false, peers.listener);
  Bytes message2;
  // Flipping the last byte of message 2 breaks its authentication tag, so the initiator fails on
  // reading it.
  const auto [i, r] = exchange(initiator, responder, &message2);
  EXPECT_EQ(i, Handshake::Status::failed);
  EXPECT_FALSE(initiator.error().empty());
}

TEST(Noise, AnIdentityPayloadSignedByAnotherKeyIsRefused) {
  Peers peers;
  // A responder that presents the listener's identity with a static key the payload does not
  // sign: the payload of one identity, the static key of another.
  auto impostor = std::make_shared<LocalIdentity>(peers.listener_key);
  // The identity is held as const, so const_cast is needed to replace its payload after
  // construction.
  auto& mutable_impostor = const_cast<LocalIdentity&>(*impostor);
  mutable_impostor.payload = peers.listener->payload;  // signs peers.listener's static key
  Handshake initiator(true, peers.dialer);
  Handshake responder(false, impostor);
  const auto [i, r] = exchange(initiator, responder);
  EXPECT_EQ(i, Handshake::Status::failed);
  // The initiator checks the signature in the responder's payload against the static key it
  // received and refuses the mismatch with exactly this text.
  EXPECT_EQ(initiator.error(), "identity signature over the static key does not verify");
}

TEST(Noise, AnAllZeroKeyExchangeFailsTheHandshake) {
  Peers peers;
  Handshake responder(false, peers.listener);
  // Message 1 with the point of order 1 as the ephemeral key: every DH with it is zero.
  Bytes message1{0x00, 0x20};
  message1.resize(34, 0);
  message1[2] = 1;
  Bytes out;
  std::size_t consumed = 0;
  // The responder fails on message 1 and writes no message 2.
  EXPECT_EQ(responder.receive(message1, consumed, out), Handshake::Status::failed);
  EXPECT_TRUE(out.empty());
  // And message 1 cut short.
  Handshake other(false, peers.listener);
  // The prefix announces five bytes and five follow, so the frame is whole but far shorter than a
  // key.
  const Bytes short_message{0x00, 0x05, 1, 2, 3, 4, 5};
  EXPECT_EQ(other.receive(short_message, consumed, out), Handshake::Status::failed);
}

TEST(Noise, TheNonceNeverReachesItsLastValue) {
  CipherState send, receive;
  Key key{};
  key[0] = 9;
  send.initialize_key(key);
  receive.initialize_key(key);
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  // Starting at the second-to-last nonce leaves exactly one usable value: one seal and one open
  // succeed, and then both refuse rather than use the last value.
  send.set_nonce(last - 1);
  receive.set_nonce(last - 1);
  Bytes data(4 + kTagSize, 7);
  ASSERT_TRUE(send.seal({}, data.data(), 4));
  ASSERT_TRUE(receive.open({}, data.data(), data.size()));
  EXPECT_FALSE(send.seal({}, data.data(), 4));
  EXPECT_FALSE(receive.open({}, data.data(), data.size()));
  FrameBuffer frames;
  frames.append(bytes_of("x"));
  // A FrameBuffer sealing with the spent cipher is refused too.
  EXPECT_FALSE(frames.seal(send));
}

TEST(Noise, FramesSealedWhileAppendingAreTheFramesSealedAtTheEnd) {
  // The same parts through a buffer sealed at the end and one bound to its cipher give the
  // same wire bytes, frame after frame, across several fills of each buffer.
  Key key{};
  key[3] = 0x5a;
  // kMaxPlaintext is 65519, as the next test's name states. So 12 + 65507 fills exactly one frame,
  // and 12 + 65508 + 1 spills two bytes into a second. The 120000 bytes of the fourth fill make
  // one full frame and the rest, with the boundary inside the second part.
  const std::vector<std::vector<std::size_t>> fills = {
      {5},
      {12, 65507},               // exactly one full frame
      {12, 65508, 1},            // one byte past it
      {40000, 40000, 40000, 0},  // frame boundaries inside parts, and an empty part
      {3 * kMaxPlaintext + 7},
  };
  CipherState late_cipher, bound_cipher, receive;
  late_cipher.initialize_key(key);
  bound_cipher.initialize_key(key);
  receive.initialize_key(key);
  FrameBuffer late, bound;
  bound.seal_while_appending(bound_cipher);
  std::size_t seed = 0;
  for (const auto& parts : fills) {
    Bytes all;
    for (const std::size_t size : parts) {
      Bytes part(size);
      // Every byte comes from a counter that runs across all fills, so a misplaced or repeated
      // byte changes the output.
      for (auto& b : part) b = static_cast<std::uint8_t>(++seed * 7);
      late.append(part);
      bound.append(part);
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(bound.plaintext_size(), all.size());
    ASSERT_TRUE(late.seal(late_cipher));
    ASSERT_TRUE(bound.seal(bound_cipher));
    ASSERT_EQ(Bytes(bound.bytes().begin(), bound.bytes().end()),
              Bytes(late.bytes().begin(), late.bytes().end()))
        << parts.size() << " parts, " << all.size() << " bytes";
    Bytes wire(bound.bytes().begin(), bound.bytes().end());
    Bytes got;
    std::span<std::uint8_t> rest(wire);
    // Frames are opened one at a time; size is each frame's length on the wire, which moves rest
    // forward.
    while (!rest.empty()) {
      std::span<std::uint8_t> plaintext;
      std::size_t size = 0;
      ASSERT_EQ(open_frame(rest, receive, plaintext, size), OpenResult::frame);
      got.insert(got.end(), plaintext.begin(), plaintext.end());
      rest = rest.subspan(size);
    }
    EXPECT_EQ(got, all);
    // Clearing lets the same buffers and ciphers carry on with the next fill.
    late.clear();
    bound.clear();
  }
  // Equal nonces show both buffers used the same number of frames in all.
  EXPECT_EQ(bound_cipher.nonce(), late_cipher.nonce());

  // A bound buffer that finds the nonce spent refuses to seal, and so does the next.
  CipherState spent;
  spent.initialize_key(key);
  spent.set_nonce(std::numeric_limits<std::uint64_t>::max() - 1);
  FrameBuffer frames;
  frames.seal_while_appending(spent);
  // The spent cipher has one nonce left, but kMaxPlaintext + 1 bytes need two frames.
  frames.append(Bytes(kMaxPlaintext + 1, 1));  // the second frame has no nonce left
  EXPECT_FALSE(frames.seal(spent));
  frames.clear();
  frames.append(bytes_of("x"));
  // After clear even a one-byte frame is refused, because the nonce is still spent.
  EXPECT_FALSE(frames.seal(spent));
}

TEST(Noise, FramesHoldAtMost65519BytesAndOpenInPlace) {
  Key key{};
  CipherState send, receive;
  send.initialize_key(key);
  receive.initialize_key(key);
  Bytes data(3 * kMaxPlaintext + 10);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 253);
  FrameBuffer frames;
  // Appended in odd pieces; the frame boundaries do not follow them.
  for (std::size_t at = 0; at < data.size(); at += 40000) {
    frames.append(platform::ByteView(data).subspan(at, std::min<std::size_t>(40000, data.size() - at)));
  }
  EXPECT_EQ(frames.plaintext_size(), data.size());
  ASSERT_TRUE(frames.seal(send));
  Bytes wire(frames.bytes().begin(), frames.bytes().end());
  // 3 * kMaxPlaintext + 10 bytes need four frames, and each frame adds a length prefix and a tag.
  EXPECT_EQ(wire.size(), data.size() + 4 * (kLengthPrefix + kTagSize));
  Bytes got;
  std::span<std::uint8_t> rest(wire);
  std::vector<std::size_t> sizes;
  while (!rest.empty()) {
    std::span<std::uint8_t> plaintext;
    std::size_t size = 0;
    ASSERT_EQ(open_frame(rest, receive, plaintext, size),
              OpenResult::frame);
    sizes.push_back(plaintext.size());
    got.insert(got.end(), plaintext.begin(), plaintext.end());
    rest = rest.subspan(size);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxPlaintext, kMaxPlaintext, kMaxPlaintext, 10}));
  EXPECT_EQ(got, data);

  // A cut frame waits; a flipped bit or a frame shorter than its tag fails.
  frames.clear();
  frames.append(bytes_of("abc"));
  ASSERT_TRUE(frames.seal(send));
  Bytes one(frames.bytes().begin(), frames.bytes().end());
  std::span<std::uint8_t> plaintext;
  std::size_t size = 0;
  // Missing its last byte, the frame is reported incomplete rather than failed.
  EXPECT_EQ(open_frame(std::span(one).first(one.size() - 1), receive, plaintext, size),
            OpenResult::incomplete);
  // Index 3 lies past the two-byte prefix, inside the encrypted body, so the tag check fails.
  one[3] ^= 1;
  EXPECT_EQ(open_frame(one, receive, plaintext, size), OpenResult::failed);
  Bytes tiny{0x00, 0x0f};
  // The prefix announces 15 bytes and 15 zero bytes follow, giving a whole frame shorter than the
  // tag.
  tiny.resize(17);
  EXPECT_EQ(open_frame(tiny, receive, plaintext, size), OpenResult::failed);
}

}  // namespace
}  // namespace networking::libp2p::noise
