/*
 * Checks Block's binary encoding against hand-built bytes and the shared full fixture: round trips
 * through encode and decode, agreement of encoded_size, the hash, and the ways decode refuses
 * input. The empty block is built here, while the full block and its annotated byte fixture come
 * from the block fixture header. The fixture's named lines give each field's offset and size, so a
 * single byte can be overwritten in place. Decode must report each bad input with a typed error
 * kind and a message. Re-encoding a decoded block must give canonical bytes, and the hash is
 * expected to cover those bytes.
 */
#include "networking/messages/block.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "../block_fixture.hpp"
#include "platform/digest.hpp"
#include "platform/text_codec.hpp"

namespace networking {
namespace {

using platform::DecodeErrorKind;
using test_support::full_block;
using test_support::full_block_fixture;
using test_support::time_of;

// A block with only the four scalar fields set and every list left empty. A 20-character UTC time
// and a 32-byte prev_hash give the 156-byte size asserted below, and later tests reuse this block
// as their canonical baseline.
Block empty_block() {
  Block block;
  block.height = 1;
  block.view = 2;
  block.timestamp = time_of("2024-05-06T07:08:09Z");
  block.prev_hash.assign(32, 0xAA);
  return block;
}

TEST(Block, AnEmptyBlockIsItsFourFieldsAndNineZeroCounts) {
  const auto bytes = empty_block().encode();
  ASSERT_EQ(bytes.size(), 156u);  // 8 + 8 + (8 + 20) + (8 + 32) + 9 x 8
  EXPECT_EQ(empty_block().encoded_size(), 156u);
  // The first three eight-byte words hold height, view and the length of the time text; the time's
  // 20 characters follow with no terminator.
  std::vector<std::uint8_t> expected = test_support::hex_bytes(
      "0100000000000000 0200000000000000 1400000000000000");
  const std::string_view time = "2024-05-06T07:08:09Z";
  expected.insert(expected.end(), time.begin(), time.end());
  // prev_hash has the same layout as the time: a length word, then its 32 bytes.
  const auto prev = test_support::hex_bytes("2000000000000000");
  expected.insert(expected.end(), prev.begin(), prev.end());
  expected.insert(expected.end(), 32, 0xAA);
  // Each of the nine empty lists contributes only its eight-byte zero count.
  expected.insert(expected.end(), 9 * 8, 0x00);
  EXPECT_EQ(bytes, expected);
  const auto back = Block::decode(bytes);
  ASSERT_TRUE(back) << back.error().message;
  // Equality with a freshly built block covers every field, including the empty lists.
  EXPECT_EQ(*back, empty_block());
}

TEST(Block, TheFullFixtureEncodesDecodesAndHashesAsWrittenByHand) {
  const auto& fixture = full_block_fixture();
  const Block block = full_block();
  // encoded_size is compared with the fixture's length rather than with encode's output, so both
  // are pinned to the hand-written bytes.
  EXPECT_EQ(block.encoded_size(), fixture.bytes.size());
  // Comparing hex strings makes a failing assertion print where the bytes differ.
  EXPECT_EQ(platform::hex_encode(block.encode()), platform::hex_encode(fixture.bytes));

  const auto decoded = Block::decode(fixture.bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, block);
  // Re-encoding the decoded block reproduces the fixture byte for byte, so decode followed by
  // encode loses nothing for this fixture.
  EXPECT_EQ(decoded->encode(), fixture.bytes);
  // The NaN keeps its payload and -0.0 its sign.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded->session_records[0].real_a), 0x7FF80000DEADBEEFu);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded->session_records[1].real_a), 0x8000000000000000u);

  // sha256sum of the fixture's bytes.
  EXPECT_EQ(platform::hex_encode(block.hash()),
            "e4f90de5b24d6202b135e9b5cc917d3fc36201449aadc8b2322cbea38212fc3f");
  // The decoded block and the built block must hash alike, as they encode alike.
  EXPECT_EQ(decoded->hash(), block.hash());
}

// Trailing bytes, including one that would be an invalid bool, leave the result unchanged, so
// decode does not require all of its input to be consumed.
TEST(Block, BytesAfterTheBlockAreNotLookedAt) {
  auto bytes = full_block_fixture().bytes;
  bytes.insert(bytes.end(), {0x02, 0xFF, 0x00});
  const auto decoded = Block::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, full_block());
}

TEST(Block, DecodingRefusesABadFieldAnywhereInside) {
  struct Case {
    std::string_view line;  // the fixture line of the field
    std::size_t at;         // byte within that line
    std::uint8_t byte;
    DecodeErrorKind kind;
    std::string_view message_part;
  };
  // Option markers share the invalid_bool kind with bools but get their own message. Enum indices
  // name the variant count in the message. A nonzero byte at offset 3 of the reason word also
  // fails the 0 <= i < 4 check. LeaseEvent is reported as an enum rather than a struct.
  const Case cases[] = {
      {"release_updates[0].breaking", 0, 2, DecodeErrorKind::invalid_bool,
       "struct ReleaseUpdate: invalid bool byte 2"},
      {"session_records[0].time_b marker", 0, 2, DecodeErrorKind::invalid_bool,
       "struct SessionRecord: invalid option marker byte 2"},
      {"file_operations[0].text_c", 0, 2, DecodeErrorKind::invalid_bool, "struct FileOperation"},
      {"credit_updates[1].reason", 0, 4, DecodeErrorKind::invalid_value,
       "struct CreditUpdate: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"credit_updates[1].reason", 3, 1, DecodeErrorKind::invalid_value, "0 <= i < 4"},
      {"storage_events[0].event_type", 0, 6, DecodeErrorKind::invalid_value,
       "struct StorageEvent: invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"file_operations[0].op", 0, 3, DecodeErrorKind::invalid_value, "0 <= i < 3"},
      {"chunk_location_updates[0].op", 0, 2, DecodeErrorKind::invalid_value, "0 <= i < 2"},
      {"kv_operations[0].op", 0, 2, DecodeErrorKind::invalid_value, "0 <= i < 2"},
      {"lease_checkpoints[0].event:", 0, 4, DecodeErrorKind::invalid_value,
       "enum LeaseEvent: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"lease_checkpoints[1].resource_type", 0, 2, DecodeErrorKind::invalid_value,
       "struct LeaseCheckpoint: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      // The second byte of "é" no longer continues it.
      {"session_records[0].text_c", 9, 0x28, DecodeErrorKind::invalid_utf8,
       "struct SessionRecord: invalid UTF-8"},
      {"file_operations[0].chunks[0].texts[1]", 8, 0xFF, DecodeErrorKind::invalid_utf8,
       "struct ChunkManifest: invalid UTF-8"},
      // "T" between date and time becomes a space.
      {"reputation_updates[0].timestamp", 8 + 10, ' ', DecodeErrorKind::invalid_time,
       "struct ReputationUpdate: invalid time text \"2024-05-06 07:08:09.123456789Z\""},
      // A text length beyond the input.
      {"release_updates[0].proposer", 5, 1, DecodeErrorKind::unexpected_end,
       "unexpected end of input"},
  };
  const auto& fixture = full_block_fixture();
  for (const auto& c : cases) {
    // fixture.line finds the named field's offset and size, and the ASSERT keeps the overwritten
    // byte inside that field.
    const auto& line = fixture.line(c.line);
    ASSERT_LT(c.at, line.size) << c.line;
    // Each case corrupts a fresh copy, so faults from earlier cases do not pile up.
    auto bytes = fixture.bytes;
    bytes[line.offset + c.at] = c.byte;
    const auto result = Block::decode(bytes);
    ASSERT_FALSE(result) << c.line;
    EXPECT_EQ(result.error().kind, c.kind) << c.line << ": " << result.error().message;
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
        << c.line << ": " << result.error().message;
  }
}

// Every length from zero to one short of the fixture must fail as unexpected_end and not as any
// other kind, so no prefix reads as a shorter valid block.
TEST(Block, EveryProperPrefixOfTheFixtureEndsEarly) {
  const auto& bytes = full_block_fixture().bytes;
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const auto result = Block::decode(platform::ByteView(bytes).first(size));
    ASSERT_FALSE(result) << size;
    EXPECT_EQ(result.error().kind, DecodeErrorKind::unexpected_end) << size;
  }
}

TEST(Block, ATimeWithAnOffsetIsReadInUtcAndHashesAsItReEncodes) {
  // The empty block with its 20-character time replaced by the same instant two hours east.
  const auto canonical = empty_block().encode();
  const std::string_view east = "2024-05-06T09:08:09+02:00";
  // Keeps the first 16 bytes (height and view), then writes a length word for the 25-character
  // offset text in place of the original length word.
  std::vector<std::uint8_t> sent(canonical.begin(), canonical.begin() + 16);
  const auto length = test_support::hex_bytes("1900000000000000");
  sent.insert(sent.end(), length.begin(), length.end());
  sent.insert(sent.end(), east.begin(), east.end());
  // Skips the canonical time's 8-byte length and 20 characters (16 + 28) and copies the rest
  // unchanged.
  sent.insert(sent.end(), canonical.begin() + 16 + 28, canonical.end());

  const auto decoded = Block::decode(sent);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->timestamp.to_string(), "2024-05-06T07:08:09Z");
  // Decode turns the time into UTC, so re-encoding yields the canonical bytes. The hash is taken
  // over those bytes, not over the bytes received.
  EXPECT_EQ(decoded->encode(), canonical);
  EXPECT_EQ(decoded->hash(), platform::sha256(canonical));
  EXPECT_NE(decoded->hash(), platform::sha256(sent));
}

TEST(Block, BlocksAtTheEdgesOfTimeEncodeAndHashApart) {
  // Every instant a block can hold has its encoding; no two blocks fall back on one hash.
  Block first = empty_block();
  first.timestamp = time_of("0000-01-01T00:00:00Z");
  Block last = empty_block();
  last.timestamp = time_of("9999-12-31T23:59:59.999999999Z");
  for (const Block* block : {&first, &last}) {
    const auto decoded = Block::decode(block->encode());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, *block);
  }
  // The last instant's fraction adds ten bytes (a dot and nine digits) to the 156-byte empty
  // block.
  EXPECT_EQ(last.encoded_size(), 156u + 10);
  EXPECT_NE(first.hash(), last.hash());
  // Not even the year-zero block hashes like empty input.
  EXPECT_NE(first.hash(), platform::sha256({}));
}

TEST(Block, ChangingAnyFieldOrTheOrderOfAnyListChangesTheHash) {
  // Each entry pairs a name for the failure message with a mutation. Every mutation must make the
  // block unequal and change its hash, covering list order, the presence of optionals, NaN payload
  // bits and the sign of zero.
  const std::pair<std::string_view, std::function<void(Block&)>> changes[] = {
      {"height", [](Block& b) { b.height += 1; }},
      {"view", [](Block& b) { b.view += 1; }},
      {"timestamp by 1 ns", [](Block& b) { b.timestamp = time_of("2024-05-06T07:08:09.000000001Z"); }},
      {"prev_hash", [](Block& b) { b.prev_hash[31] ^= 1; }},
      {"prev_hash length", [](Block& b) { b.prev_hash.pop_back(); }},
      {"session records swapped",
       [](Block& b) { std::swap(b.session_records[0], b.session_records[1]); }},
      {"time_b dropped", [](Block& b) { b.session_records[0].time_b.reset(); }},
      {"NaN payload", [](Block& b) {
         // Differs from the fixture's NaN only in the lowest bit, which double comparison cannot
         // see.
         b.session_records[0].real_a = std::bit_cast<double>(std::uint64_t{0x7FF80000DEADBEEE});
       }},
      {"-0.0 to 0.0", [](Block& b) { b.session_records[1].real_a = 0.0; }},
      {"credit updates swapped", [](Block& b) { std::swap(b.credit_updates[0], b.credit_updates[1]); }},
      {"credit reason", [](Block& b) { b.credit_updates[1].reason = CreditUpdateReason::Slash; }},
      {"reputation real", [](Block& b) { b.reputation_updates[0].real_a = 0.25; }},
      {"chunk texts swapped", [](Block& b) {
         auto& texts = b.file_operations[0].chunks[0].texts;
         std::swap(texts[0], texts[1]);
       }},
      {"file text_c absent", [](Block& b) { b.file_operations[0].text_c.reset(); }},
      {"chunk location bytes", [](Block& b) { b.chunk_location_updates[0].bytes_a.push_back(4); }},
      {"kv bytes absent", [](Block& b) { b.kv_operations[0].bytes_a.reset(); }},
      {"storage event type", [](Block& b) {
         b.storage_events[0].event_type = StorageEventType::StorageFull;
       }},
      {"checkpoints swapped", [](Block& b) { std::swap(b.lease_checkpoints[0], b.lease_checkpoints[1]); }},
      {"checkpoint holder", [](Block& b) { b.lease_checkpoints[1].holder = "h3"; }},
      {"release breaking", [](Block& b) { b.release_updates[0].breaking = false; }},
      {"release manifest", [](Block& b) { b.release_updates[0].manifest_sha256[0] ^= 1; }},
      {"a list item more", [](Block& b) { b.release_updates.push_back(b.release_updates[0]); }},
  };
  const Block original = full_block();
  const auto original_hash = original.hash();
  // Building the fixture twice must give the same hash, so the inequalities below come only from
  // the mutations.
  EXPECT_EQ(full_block().hash(), original_hash);
  for (const auto& [what, change] : changes) {
    // Each mutation works on its own copy of the original.
    Block changed = original;
    change(changed);
    EXPECT_NE(changed, original) << what;
    EXPECT_NE(changed.hash(), original_hash) << what;
  }
}

}  // namespace
}  // namespace networking
