/*
 * Checks the framed AES-256-GCM layer of the secure TCP transport. It covers the 12-byte nonce
 * built from a frame counter, the 32-byte key rule, sealing and opening in place with a separate
 * 16-byte tag, the key pair derived for each end, and the splitter that cuts a byte stream into
 * length-prefixed frame bodies. Each test builds its own ciphers or splitter, so no state passes
 * from one test to another.
 */
#include "networking/transport/secure_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "networking/transport/secure_stream.hpp"
#include "platform/text_codec.hpp"

namespace networking {
namespace {

// Builds a shared key of kSecureKeyLength bytes, all equal to fill. The optional returned by
// from_bytes is dereferenced unchecked, which holds because the array always has the required
// length. Equal fills give equal keys, so two ciphers made from the same fill interoperate.
std::shared_ptr<const SecureKey> secure_key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kSecureKeyLength> bytes;
  bytes.fill(fill);
  return std::make_shared<const SecureKey>(*SecureKey::from_bytes(bytes));
}

std::string hex(platform::ByteView bytes) { return platform::hex_encode(bytes); }

// The nonce is four zero bytes followed by the counter in little-endian order. For counter 1 the
// fifth byte is 01 and the rest are zero, and 0x0102030405060708 comes out with its bytes reversed
// as 0807060504030201.
TEST(SecureFrames, NonceIsFourZeroBytesAndTheCounterLittleEndian) {
  const struct {
    std::uint64_t counter;
    const char* nonce;
  } cases[] = {
      {0, "000000000000000000000000"},
      {1, "000000000100000000000000"},
      {0x0102030405060708, "000000000807060504030201"},
      {UINT64_MAX, "00000000ffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(secure_frame_nonce(c.counter)), c.nonce) << c.counter;
}

TEST(SecureFrames, KeysAreExactlyThirtyTwoBytes) {
  // Lengths that are too short, one off in either direction, or double are all refused; only
  // exactly 32 bytes is accepted.
  for (std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
    EXPECT_FALSE(SecureKey::from_bytes(std::vector<std::uint8_t>(length))) << length;
  }
  EXPECT_TRUE(SecureKey::from_bytes(std::vector<std::uint8_t>(32)));
}

// AES-256-GCM with the zero key and the zero nonce (counter 0), no associated data: the
// published test vectors of the GCM mode.
TEST(SecureFrames, SealsTheKnownVectorsOfTheZeroKey) {
  // SecureKeys::same puts one key in both directions, which is what lets this single context open
  // the frame it has just sealed.
  SecureFrameCipher cipher(SecureKeys::same(secure_key_of(0)));
  std::array<std::uint8_t, kSecureTagLength> tag;

  std::vector<std::uint8_t> empty;
  // Sealing overwrites the text span with ciphertext and writes the tag into the separate array,
  // so an empty text still yields a tag.
  ASSERT_TRUE(cipher.seal(0, empty, tag));
  EXPECT_EQ(hex(tag), "530f8afbc74536b9a963b4f1c4cb738b");

  std::vector<std::uint8_t> zeros(16);
  ASSERT_TRUE(cipher.seal(0, zeros, tag));
  EXPECT_EQ(hex(zeros), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(hex(tag), "d0d1c8a799996bf0265b98b5d48ab919");

  // The same context opens what it sealed, switching direction with the key kept.
  ASSERT_TRUE(cipher.open(0, zeros, tag));
  EXPECT_EQ(zeros, std::vector<std::uint8_t>(16));
}

TEST(SecureFrames, OpensOnlyUnderTheSealingNonceAndAnIntactFrame) {
  SecureFrameCipher sender(SecureKeys::same(secure_key_of(7)));
  SecureFrameCipher receiver(SecureKeys::same(secure_key_of(7)));
  const std::vector<std::uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::array<std::uint8_t, kSecureTagLength> tag;
  // The plain text is sealed in a copy under counter 5, so plain stays available for the final
  // comparison.
  auto sealed = plain;
  ASSERT_TRUE(sender.seal(5, sealed, tag));
  ASSERT_NE(sealed, plain);

  // Takes text and tag by value, so a failed open that touches its buffer cannot spoil sealed or
  // tag for the next attempt. The result holds the decrypted text only on success.
  auto attempt = [&](std::uint64_t counter, std::vector<std::uint8_t> text,
                     std::array<std::uint8_t, kSecureTagLength> t) {
    const bool opened = receiver.open(counter, text, t);
    return opened ? std::optional(text) : std::nullopt;
  };
  // Counters 4 and 6 sit on either side of the sealing counter, showing that the counter, and so
  // the nonce, must match exactly.
  EXPECT_FALSE(attempt(4, sealed, tag));
  EXPECT_FALSE(attempt(6, sealed, tag));
  auto flipped = sealed;
  flipped[3] ^= 0x40;
  EXPECT_FALSE(attempt(5, flipped, tag));
  auto bad_tag = tag;
  bad_tag[15] ^= 1;
  EXPECT_FALSE(attempt(5, sealed, bad_tag));
  SecureFrameCipher stranger(SecureKeys::same(secure_key_of(8)));
  auto copy = sealed;
  // Here the counter and the frame are both intact, but the key comes from fill 8 instead of 7, so
  // authentication must still fail.
  EXPECT_FALSE(stranger.open(5, copy, tag));
  // Failures leave the context fit for the genuine frame.
  EXPECT_EQ(attempt(5, sealed, tag), plain);
}

TEST(SecureFrames, SealFrameWritesTheBodyLengthAndTheTagAtTheEnd) {
  SecureFrameCipher cipher(SecureKeys::same(secure_key_of(1)));
  // The frame is a 4-byte header, then 45 bytes of text holding 0, 1, ..., 44, then 16 bytes
  // reserved for the tag.
  std::vector<std::uint8_t> frame(4 + 45 + 16);
  std::iota(frame.begin() + 4, frame.end() - 16, std::uint8_t{0});
  ASSERT_TRUE(seal_frame(cipher, 0, frame));
  // The header is the big-endian count of text plus tag: 45 + 16 = 61 = 0x3d.
  EXPECT_EQ(hex(std::span(frame).first(4)), "0000003d");

  SecureFrameCipher opener(SecureKeys::same(secure_key_of(1)));
  auto text = std::span(frame).subspan(4, 45);
  // A fresh cipher with the same key opens the 45 text bytes against the last 16 bytes. This shows
  // that seal_frame put the tag there and sealed under counter 0.
  ASSERT_TRUE(opener.open(0, text, std::span(frame).last<16>()));
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(text[i], i);
}

// Directional keys: each end seals with the key the other opens with, both directions differ
// from each other and from the configured key, and new randoms give new keys.
TEST(SecureFrames, ExchangedKeysPairTheTwoEnds) {
  const auto configured = secure_key_of(9);
  std::array<std::uint8_t, kSecureRandomLength> first{}, second{};
  first.fill(0x11);
  second.fill(0x22);
  // Both ends derive from the same configured key and the same two randoms, in the same order.
  // Only the role differs, and it decides which derived key seals and which opens.
  const auto initiator = derive_secure_keys(*configured, first, second, SecureRole::initiator);
  const auto responder = derive_secure_keys(*configured, first, second, SecureRole::responder);
  auto same = [](const std::shared_ptr<const SecureKey>& a, const std::shared_ptr<const SecureKey>& b) {
    return std::ranges::equal(a->bytes(), b->bytes());
  };
  EXPECT_TRUE(same(initiator.seal, responder.open));
  EXPECT_TRUE(same(initiator.open, responder.seal));
  EXPECT_FALSE(same(initiator.seal, initiator.open));
  EXPECT_FALSE(same(initiator.seal, configured));
  // Flipping one bit of the second random must change both derived keys.
  second[0] ^= 1;
  const auto other = derive_secure_keys(*configured, first, second, SecureRole::initiator);
  EXPECT_FALSE(same(other.seal, initiator.seal));
  EXPECT_FALSE(same(other.open, initiator.open));

  // One context seals and opens under two keys, switching as the direction changes.
  SecureFrameCipher a(initiator), b(responder);
  std::array<std::uint8_t, kSecureTagLength> tag;
  // Even counters go from a to b and odd ones from b to a. Each context therefore alternates
  // between its seal key and its open key, while both directions share one counter sequence.
  for (std::uint64_t counter = 0; counter < 6; ++counter) {
    std::vector<std::uint8_t> text(33, static_cast<std::uint8_t>(counter));
    auto& sender = counter % 2 == 0 ? a : b;
    auto& receiver = counter % 2 == 0 ? b : a;
    ASSERT_TRUE(sender.seal(counter, text, tag));
    ASSERT_TRUE(receiver.open(counter, text, tag)) << counter;
    EXPECT_EQ(text, std::vector<std::uint8_t>(33, static_cast<std::uint8_t>(counter)));
  }
}

// A stream of frames fed in pieces of every size comes out as the same frames.
TEST(SecureFrameSplitter, CutsAStreamFedInAnyPiecesIntoItsFrames) {
  // The bodies include an empty frame, a single byte, a tag-sized body, and a 70000-byte body. The
  // large body is longer than every piece size except the last, so it arrives across many commits.
  std::vector<std::vector<std::uint8_t>> bodies = {{}, {1}, std::vector<std::uint8_t>(16, 2),
                                                   std::vector<std::uint8_t>(70000, 3), {4, 5}};
  std::vector<std::uint8_t> stream;
  for (const auto& body : bodies) {
    std::uint8_t header[4];
    write_frame_length(header, static_cast<std::uint32_t>(body.size()));
    stream.insert(stream.end(), header, header + 4);
    stream.insert(stream.end(), body.begin(), body.end());
  }
  // Pieces of 1, 3 and 5 bytes split the 4-byte header at different offsets, and 4 aligns with it.
  // A 200000-byte piece exceeds the whole 70039-byte stream, so the prepared room or the remaining
  // bytes cap each feed instead.
  for (std::size_t piece : {1u, 3u, 4u, 5u, 1000u, 65536u, 200000u}) {
    SecureFrameSplitter splitter;
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t fed = 0;
    // Every complete frame is drained before more bytes are fed. The loop ends only when the
    // splitter asks for more and nothing is left to feed.
    for (;;) {
      std::span<std::uint8_t> body;
      const auto status = splitter.next(body);
      ASSERT_NE(status, SecureFrameSplitter::Status::too_long);
      if (status == SecureFrameSplitter::Status::frame) {
        out.emplace_back(body.begin(), body.end());
        continue;
      }
      if (fed == stream.size()) break;
      const auto room = splitter.prepare();
      // Each piece is bounded by the test's piece size, the writable room from prepare(), and what
      // remains of the stream. commit then tells the splitter how many of those bytes are valid.
      const std::size_t count = std::min({piece, room.size(), stream.size() - fed});
      std::memcpy(room.data(), stream.data() + fed, count);
      splitter.commit(count);
      fed += count;
    }
    EXPECT_EQ(out, bodies) << piece;
    // Once the stream is consumed, no partial header or body may remain.
    EXPECT_FALSE(splitter.inside_frame());
  }
}

// Only the 4-byte header is committed, so a refusal here cannot depend on any body bytes.
TEST(SecureFrameSplitter, RefusesALengthOverTheLimitOnItsHeaderAlone) {
  const struct {
    std::uint32_t length;
    bool refused;
  } cases[] = {{kMaxSecureFrameBody, false}, {kMaxSecureFrameBody + 1, true}, {UINT32_MAX, true}};
  for (const auto& c : cases) {
    SecureFrameSplitter splitter;
    auto room = splitter.prepare();
    write_frame_length(room.data(), c.length);
    splitter.commit(4);
    std::span<std::uint8_t> body;
    const auto status = splitter.next(body);
    // At exactly kMaxSecureFrameBody the splitter waits for the body. One byte more, or the
    // largest 32-bit length, is refused at once.
    EXPECT_EQ(status, c.refused ? SecureFrameSplitter::Status::too_long
                                : SecureFrameSplitter::Status::need_more)
        << c.length;
    if (c.refused) {
      EXPECT_EQ(splitter.announced(), c.length);
    }
    // In both cases the header has been consumed, so the splitter counts itself inside a frame.
    EXPECT_TRUE(splitter.inside_frame());
  }
}

}  // namespace
}  // namespace networking
