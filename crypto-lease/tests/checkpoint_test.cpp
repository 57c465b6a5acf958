#include "crypto_lease/checkpoint.hpp"

#include <gtest/gtest.h>

#include <random>

#include "lease_test_support.hpp"

namespace crypto_lease {
namespace {

using testing::Bytes;
using testing::filled_id;

LeaseCheckpoint checkpoint(LeaseEvent event, std::string holder = "h",
                           ResourceType type = ResourceType::ATU, std::int64_t at = 1'000) {
  LeaseCheckpoint c;
  c.lease_id = filled_id(0xA1);
  c.event = std::move(event);
  c.resource_type = type;
  c.resource_id = filled_id(0xB2);
  c.holder = std::move(holder);
  c.timestamp_ms = at;
  return c;
}

TEST(LeaseCheckpoint, EachEventEncodesFieldByField) {
  struct Case {
    const char* name;
    LeaseEvent event;
    std::size_t size;
    std::vector<std::uint8_t> event_bytes;  // index and payload
  };
  const Case cases[] = {
      {"granted", {LeaseEvent::Granted{0x0102030405060708}}, 97,
       Bytes().u32(0).u64(0x0102030405060708).get()},
      {"revoked, empty reason", {LeaseEvent::Revoked{""}}, 97, Bytes().u32(1).text("").get()},
      {"revoked", {LeaseEvent::Revoked{"abuse"}}, 102, Bytes().u32(1).text("abuse").get()},
      {"expired", {LeaseEvent::Expired{}}, 89, Bytes().u32(2).get()},
      {"renewed", {LeaseEvent::Renewed{~std::uint64_t{0}}}, 97,
       Bytes().u32(3).u64(~std::uint64_t{0}).get()},
  };
  for (const auto& c : cases) {
    const LeaseCheckpoint value = checkpoint(c.event, "h", ResourceType::ATU, 0x1122334455667788);
    const auto& event = c.event_bytes;
    const auto expected = Bytes()
                              .raw(filled_id(0xA1))
                              .raw(event.data(), event.size())
                              .u32(1)
                              .raw(filled_id(0xB2))
                              .text("h")
                              .u64(0x1122334455667788)
                              .get();
    const auto bytes = encode_checkpoint(value);
    EXPECT_EQ(bytes.size(), c.size) << c.name;
    EXPECT_EQ(encoded_checkpoint_size(value), c.size) << c.name;
    EXPECT_EQ(bytes, expected) << c.name;
  }
}

TEST(LeaseCheckpoint, ListsRoundTripIncludingNegativeTimesAndTheEmptyList) {
  EXPECT_EQ(encode_checkpoints({}), std::vector<std::uint8_t>(8, 0));
  const auto empty = decode_checkpoints(std::vector<std::uint8_t>(8, 0));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  const std::vector<LeaseCheckpoint> list = {
      checkpoint({LeaseEvent::Granted{5}}, "holder", ResourceType::Object, -1),
      checkpoint({LeaseEvent::Expired{}}, "", ResourceType::ATU,
                 std::numeric_limits<std::int64_t>::min()),
  };
  const auto bytes = encode_checkpoints(list);
  // Two's complement of -1 at the end of the first checkpoint.
  const std::size_t first_end = 8 + encoded_checkpoint_size(list[0]);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + first_end - 8, bytes.begin() + first_end),
            std::vector<std::uint8_t>(8, 0xFF));
  const auto back = decode_checkpoints(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, list);
}

TEST(LeaseCheckpoint, DecodingStopsAfterTheListAndLeavesWhatFollows) {
  const std::vector<LeaseCheckpoint> list = {checkpoint({LeaseEvent::Revoked{"r"}})};
  auto bytes = encode_checkpoints(list);
  const std::size_t list_size = bytes.size();
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});  // would be no checkpoint at all
  platform::RecordReader reader(bytes);
  const auto back = decode_checkpoints(reader);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, list);
  EXPECT_EQ(reader.position(), list_size);
  EXPECT_EQ(reader.remaining(), 3u);
}

// A list of three well-formed checkpoints with one byte of one of them replaced.
std::vector<std::uint8_t> list_with_byte(std::size_t item, std::size_t offset_in_item,
                                         std::uint8_t byte) {
  const std::vector<LeaseCheckpoint> list = {checkpoint({LeaseEvent::Granted{1}}),
                                             checkpoint({LeaseEvent::Expired{}}),
                                             checkpoint({LeaseEvent::Renewed{2}})};
  auto bytes = encode_checkpoints(list);
  std::size_t at = 8;
  for (std::size_t i = 0; i < item; ++i) at += encoded_checkpoint_size(list[i]);
  bytes[at + offset_in_item] = byte;
  return bytes;
}

TEST(LeaseCheckpoint, ABadIndexAnywhereFailsTheWholeList) {
  constexpr std::size_t kEventIndex = 32;
  struct Case {
    const char* what;
    std::size_t offset;  // within the item
    std::uint8_t byte;
    std::string_view expectation;
  };
  const Case cases[] = {
      {"event 4", kEventIndex, 4, "expected variant index 0 <= i < 4"},
      {"resource type 2", 0, 2, "expected variant index 0 <= i < 2"},
  };
  const std::size_t event_sizes[] = {8, 0, 8};  // payloads of Granted, Expired, Renewed
  for (const auto& c : cases) {
    for (std::size_t item = 0; item < 3; ++item) {
      const std::size_t offset =
          c.offset == kEventIndex ? kEventIndex : kEventIndex + 4 + event_sizes[item];
      const auto result = decode_checkpoints(list_with_byte(item, offset, c.byte));
      ASSERT_FALSE(result) << c.what << " in item " << item;
      EXPECT_EQ(result.error().kind, platform::DecodeErrorKind::invalid_value);
      EXPECT_NE(result.error().message.find(c.expectation), std::string::npos)
          << result.error().message;
    }
  }
}

TEST(LeaseCheckpoint, TextsThatAreNotUtf8FailTheList) {
  const LeaseCheckpoint cases[] = {checkpoint({LeaseEvent::Revoked{"\xC3("}}),
                                   checkpoint({LeaseEvent::Expired{}}, "\xFF")};
  for (const auto& bad : cases) {
    const auto result = decode_checkpoints(encode_checkpoints({checkpoint({}), bad}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, platform::DecodeErrorKind::invalid_utf8)
        << result.error().message;
  }
}

TEST(LeaseCheckpoint, InputEndingAnywhereInsideTheListFails) {
  const auto bytes = encode_checkpoints(
      {checkpoint({LeaseEvent::Revoked{"why"}}), checkpoint({LeaseEvent::Granted{9}})});
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const auto result = decode_checkpoints(platform::ByteView(bytes.data(), length));
    ASSERT_FALSE(result) << length;
    EXPECT_EQ(result.error().kind, platform::DecodeErrorKind::unexpected_end) << length;
  }
}

TEST(LeaseCheckpoint, RandomListsRoundTrip) {
  std::mt19937_64 random(16);
  const auto text = [&](std::size_t max) {
    std::string out(random() % (max + 1), ' ');
    for (char& ch : out) ch = static_cast<char>('a' + random() % 26);
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<LeaseCheckpoint> list(random() % 6);
    for (auto& c : list) {
      for (auto& byte : c.lease_id) byte = static_cast<std::uint8_t>(random());
      for (auto& byte : c.resource_id) byte = static_cast<std::uint8_t>(random());
      switch (random() % 4) {
        case 0: c.event.value = LeaseEvent::Granted{random()}; break;
        case 1: c.event.value = LeaseEvent::Revoked{text(40)}; break;
        case 2: c.event.value = LeaseEvent::Expired{}; break;
        default: c.event.value = LeaseEvent::Renewed{random()}; break;
      }
      c.resource_type = static_cast<ResourceType>(random() % 2);
      c.holder = text(20);
      c.timestamp_ms = static_cast<std::int64_t>(random());
    }
    const auto bytes = encode_checkpoints(list);
    const auto back = decode_checkpoints(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, list);
  }
}

}  // namespace
}  // namespace crypto_lease
