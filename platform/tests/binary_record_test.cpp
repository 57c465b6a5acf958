#include "platform/binary_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "platform/error.hpp"
#include "platform/text_codec.hpp"
#include "test_record.hpp"

namespace platform {
namespace {

using test_support::Colour;
using test_support::Everything;
using test_support::Nothing;
using test_support::Pair;

RecordTime time_of(std::string_view text) { return *RecordTime::from(*parse_rfc3339(text)); }

std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  return *hex_decode(digits);
}

std::string hex_of(std::string_view text) { return hex_encode(byte_view(text)); }

Everything full_record() {
  Everything r;
  r.flag = true;
  r.u8 = 0xAB;
  r.u16 = 0x1234;
  r.u32 = 0xDEADBEEF;
  r.u64 = 0x0102030405060708;
  r.i8 = -2;
  r.i16 = -300;
  r.i32 = -1;
  r.i64 = -2;
  r.real = 1.5;
  r.colour = Colour::blue;
  r.text = "h\xC3\xA9llo";
  r.bytes = {0x00, 0xFF};
  r.fixed = {1, 2, 3, 4};
  r.maybe = 7;
  r.pairs = {{1, "a"}, {2, ""}};
  r.choice = Pair{0x0304, "b"};
  r.time = time_of("2024-01-02T03:04:05.250Z");
  r.later = std::nullopt;
  r.texts = {"x", "yz"};
  return r;
}

// full_record() as the layout gives it, one field a line.
const std::vector<std::uint8_t> kFullRecordBytes = bytes_of(
    "01"                                              // flag
    "ab"                                              // u8
    "3412"                                            // u16
    "efbeadde"                                        // u32
    "0807060504030201"                                // u64
    "fe"                                              // i8 -2
    "d4fe"                                            // i16 -300
    "ffffffff"                                        // i32 -1
    "feffffffffffffff"                                // i64 -2
    "000000000000f83f"                                // real 1.5
    "02000000"                                        // colour: blue
    "0600000000000000 68c3a96c6c6f"                   // text "héllo"
    "0200000000000000 00ff"                           // bytes
    "01020304"                                        // fixed, no length
    "01 07000000"                                     // maybe: present, 7
    "0200000000000000"                                // pairs: 2 items
    "  0100 0100000000000000 61"                      //   {1, "a"}
    "  0200 0000000000000000"                         //   {2, ""}
    "01000000 0403 0100000000000000 62"               // choice: Pair {0x0304, "b"}
    "1800000000000000" +
    hex_of("2024-01-02T03:04:05.250Z") +              // time
    "00"                                              // later: absent
    "0200000000000000"                                // texts: 2 items
    "  0100000000000000 78"                           //   "x"
    "  0200000000000000 797a");                       //   "yz"

// Offsets into kFullRecordBytes.
constexpr std::size_t kFlagOffset = 0;
constexpr std::size_t kColourOffset = 1 + 1 + 2 + 4 + 8 + 1 + 2 + 4 + 8 + 8;
constexpr std::size_t kTextOffset = kColourOffset + 4;
constexpr std::size_t kMaybeOffset = kTextOffset + 14 + 10 + 4;
constexpr std::size_t kPairNameOffset = kMaybeOffset + 5 + 8 + 2;  // the length of "a"
constexpr std::size_t kChoiceOffset = kMaybeOffset + 5 + 8 + 11 + 10;
constexpr std::size_t kTimeOffset = kChoiceOffset + 4 + 2 + 9;
constexpr std::size_t kLaterOffset = kTimeOffset + 8 + 24;

TEST(BinaryRecord, EncodesEveryFormByTheLayout) {
  const Everything record = full_record();
  const auto bytes = encode_record(record);
  EXPECT_EQ(hex_encode(bytes), hex_encode(kFullRecordBytes));
  EXPECT_EQ(encoded_record_size(record), kFullRecordBytes.size());
  EXPECT_EQ(bytes.capacity(), bytes.size());  // one buffer of the exact size
  EXPECT_EQ(kFullRecordBytes[kLaterOffset], 0);

  const auto back = decode_record<Everything>(kFullRecordBytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, record);
}

TEST(BinaryRecord, RoundTripsValuesAtTheEdgesOfEachForm) {
  std::vector<Everything> records(6);
  records[1] = full_record();
  records[2].u64 = std::numeric_limits<std::uint64_t>::max();
  records[2].i64 = std::numeric_limits<std::int64_t>::min();
  records[2].i8 = std::numeric_limits<std::int8_t>::min();
  records[2].choice = std::uint64_t{42};
  records[2].later = time_of("9999-12-31T23:59:59.999999999Z");
  records[3].time = time_of("0000-01-01T00:00:00Z");
  records[3].maybe = 0;
  records[3].texts = {"", "", std::string("\0", 1)};
  records[4].real = -0.0;
  records[4].bytes.assign(300, 0xEE);
  records[5].real = std::bit_cast<double>(std::uint64_t{0x7FF0000000000001});  // signalling NaN
  records[5].pairs.assign(5, Pair{65535, "\xF4\x8F\xBF\xBF"});
  for (const auto& record : records) {
    const auto bytes = encode_record(record);
    EXPECT_EQ(bytes.size(), encoded_record_size(record));
    const auto back = decode_record<Everything>(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, record);
    EXPECT_EQ(encode_record(*back), bytes);
  }
}

TEST(BinaryRecord, DoublesKeepTheirBits) {
  const std::uint64_t cases[] = {
      0x8000000000000000,  // -0.0
      0x7FF8000000000000,  // the quiet NaN
      0x7FF8DEADBEEF0001,  // a quiet NaN with a payload
      0xFFF0000000000001,  // a negative signalling NaN
      0x7FF0000000000000,  // infinity
      0x0000000000000001,  // the smallest subnormal
  };
  for (const std::uint64_t bits : cases) {
    const double value = std::bit_cast<double>(bits);
    const auto bytes = encode_record(value);
    ASSERT_EQ(bytes.size(), 8u);
    std::uint64_t written;
    std::memcpy(&written, bytes.data(), 8);
    EXPECT_EQ(written, bits);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(decode_record<double>(bytes).value()), bits);
  }
}

TEST(BinaryRecord, TimesAreShortestExactTextsOfTheirInstant) {
  struct Case {
    std::string_view written;
    std::string_view text;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.001Z", "2024-01-02T03:04:05.001Z"},
      {"2024-01-02T03:04:05.000001Z", "2024-01-02T03:04:05.000001Z"},
      {"2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05.000000001Z"},
      {"2024-01-02T03:04:05.100000Z", "2024-01-02T03:04:05.100Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    const RecordTime time = time_of(c.written);
    const auto bytes = encode_record(time);
    EXPECT_EQ(encoded_record_size(time), 8 + c.text.size()) << c.text;
    ASSERT_EQ(bytes.size(), 8 + c.text.size()) << c.text;
    EXPECT_EQ(bytes[0], c.text.size());
    EXPECT_EQ(text_view(ByteView(bytes).subspan(8)), c.text);
    EXPECT_EQ(decode_record<RecordTime>(bytes).value(), time) << c.text;
  }
}

std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at,
                                    std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

// A u64 length and the bytes, whether or not they are UTF-8.
std::vector<std::uint8_t> text_record(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  encode_record_into(bytes, std::uint64_t{text.size()});
  for (const char c : text) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

TEST(BinaryRecord, RefusesWhatTheLayoutDoesNotAllow) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    DecodeErrorKind kind;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"bool byte 2", with_byte(kFullRecordBytes, kFlagOffset, 2), DecodeErrorKind::invalid_bool,
       "invalid bool byte 2 at offset 0"},
      {"bool byte 255", with_byte(kFullRecordBytes, kFlagOffset, 255),
       DecodeErrorKind::invalid_bool, "invalid bool byte 255"},
      {"option marker 2", with_byte(kFullRecordBytes, kMaybeOffset, 2),
       DecodeErrorKind::invalid_bool, "invalid option marker byte 2"},
      {"option marker 2 of an absent time", with_byte(kFullRecordBytes, kLaterOffset, 2),
       DecodeErrorKind::invalid_bool, "invalid option marker byte 2"},
      {"enum index equal to the count", with_byte(kFullRecordBytes, kColourOffset, 3),
       DecodeErrorKind::invalid_value, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"enum index in the high byte", with_byte(kFullRecordBytes, kColourOffset + 3, 1),
       DecodeErrorKind::invalid_value, "expected variant index 0 <= i < 3"},
      {"variant index equal to the count", with_byte(kFullRecordBytes, kChoiceOffset, 3),
       DecodeErrorKind::invalid_value, "expected variant index 0 <= i < 3"},
      {"overlong form", with_byte(with_byte(kFullRecordBytes, kTextOffset + 9, 0xC0),
                                  kTextOffset + 10, 0xAF),
       DecodeErrorKind::invalid_utf8, "invalid UTF-8"},
      {"surrogate in a nested record",
       [] {
         Everything r = full_record();
         r.pairs[0].name = "\xED\xA0\x80";
         return encode_record(r);
       }(),
       DecodeErrorKind::invalid_utf8, "struct Pair: invalid UTF-8"},
      {"time text with a space", [] {
         auto bytes = kFullRecordBytes;
         bytes[kTimeOffset + 8 + 10] = ' ';
         return bytes;
       }(),
       DecodeErrorKind::invalid_time, "invalid time text \"2024-01-02 03:04:05.250Z\""},
      {"text length beyond the input", with_byte(kFullRecordBytes, kPairNameOffset + 7, 1),
       DecodeErrorKind::unexpected_end, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    const auto result = decode_record<Everything>(c.bytes);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
        << c.what << ": " << result.error().message;
    EXPECT_EQ(result.error().message.rfind("struct ", 0), 0u) << result.error().message;
  }
}

TEST(BinaryRecord, TimeTextsOutsideTheRangeOrNotRfc3339AreRefused) {
  struct Case {
    std::string_view text;
    DecodeErrorKind kind;
  };
  const Case cases[] = {
      {"9999-12-31T23:30:00-01:00", DecodeErrorKind::invalid_time},  // year 10000 in UTC
      {"0000-01-01T00:30:00+01:00", DecodeErrorKind::invalid_time},  // year -1 in UTC
      {"+10000-01-01T00:00:00Z", DecodeErrorKind::invalid_time},
      {"2024-01-02 03:04:05Z", DecodeErrorKind::invalid_time},
      {"2024-01-02T03:04:05", DecodeErrorKind::invalid_time},
      {"", DecodeErrorKind::invalid_time},
      {"2024-01-02T03:04:05\xFFZ", DecodeErrorKind::invalid_utf8},
  };
  for (const auto& c : cases) {
    const auto result = decode_record<RecordTime>(text_record(c.text));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text << ": " << result.error().message;
  }
  const auto east = decode_record<RecordTime>(text_record("2024-01-02T05:04:05.5+02:00"));
  ASSERT_TRUE(east);
  EXPECT_EQ(east->to_string(), "2024-01-02T03:04:05.500Z");
}

TEST(BinaryRecord, EveryCutOfAValidEncodingEndsEarly) {
  for (std::size_t size = 0; size < kFullRecordBytes.size(); ++size) {
    const auto result = decode_record<Everything>(ByteView(kFullRecordBytes).first(size));
    ASSERT_FALSE(result) << size;
    EXPECT_EQ(result.error().kind, DecodeErrorKind::unexpected_end) << size;
  }
}

TEST(BinaryRecord, ReaderStopsAfterOneValueAndIgnoresWhatFollows) {
  std::vector<std::uint8_t> bytes = kFullRecordBytes;
  encode_record_into(bytes, std::vector<Pair>{{9, "nine"}});
  bytes.insert(bytes.end(), {0xDE, 0xAD});

  RecordReader reader(bytes);
  const auto record = reader.read<Everything>();
  ASSERT_TRUE(record);
  EXPECT_EQ(reader.position(), kFullRecordBytes.size());
  const auto pairs = reader.read<std::vector<Pair>>();
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (std::vector<Pair>{{9, "nine"}}));
  EXPECT_EQ(reader.remaining(), 2u);
}

TEST(BinaryRecord, EncodeIntoWritesAfterTheCallersPrefixInOneBuffer) {
  const Everything record = full_record();
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + encoded_record_size(record));
  frame.insert(frame.end(), {0xAA, 0xBB, 0xCC, 0xDD});
  const auto* buffer = frame.data();
  encode_record_into(frame, record);
  EXPECT_EQ(frame.data(), buffer);  // no second allocation
  ASSERT_EQ(frame.size(), 4 + kFullRecordBytes.size());
  EXPECT_EQ(frame[0], 0xAA);
  EXPECT_TRUE(std::equal(frame.begin() + 4, frame.end(), kFullRecordBytes.begin()));
}

TEST(BinaryRecord, AVariantAlternativeWithoutFieldsIsItsIndexAlone) {
  const std::variant<Nothing, Pair, std::uint64_t> choice = Nothing{};
  EXPECT_EQ(encode_record(choice), bytes_of("00000000"));
  const auto back = decode_record<std::variant<Nothing, Pair, std::uint64_t>>(bytes_of("02000000 2a00000000000000"));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<std::uint64_t>(*back), 42u);
}

TEST(BinaryRecord, ValueOfAFailedDecodeThrowsTheMessage) {
  const auto result = decode_record<std::uint64_t>(bytes_of("0102"));
  EXPECT_THROW(
      {
        try {
          (void)result.value();
        } catch (const Error& error) {
          EXPECT_EQ(error.message(),
                    "unexpected end of input: 8 bytes needed at offset 0, 2 left");
          throw;
        }
      },
      Error);
}

// The skim against the reader over the full record, every cut of it and every byte of it set
// to each of a few values: both refuse the same inputs with the same message, and an input the
// skim calls canonical with nothing left over is exactly the encoding of what it decodes to.
TEST(BinaryRecord, SkimRefusesWhatTheReaderRefusesAndKnowsItsOwnEncoding) {
  std::vector<std::vector<std::uint8_t>> inputs = {kFullRecordBytes};
  for (std::size_t size = 0; size < kFullRecordBytes.size(); ++size) {
    inputs.emplace_back(kFullRecordBytes.begin(), kFullRecordBytes.begin() + static_cast<std::ptrdiff_t>(size));
  }
  for (std::size_t at = 0; at < kFullRecordBytes.size(); ++at) {
    for (const std::uint8_t value : {0x00, 0x01, 0x02, 0x20, 0x74, 0xC0, 0xFF}) {
      inputs.push_back(with_byte(kFullRecordBytes, at, value));
    }
  }
  auto longer = kFullRecordBytes;
  longer.push_back(0);
  inputs.push_back(longer);

  std::size_t canonical = 0;
  for (const auto& input : inputs) {
    const auto decoded = decode_record<Everything>(input);
    RecordReader skimmer(input);
    const bool skimmed = skimmer.skim<Everything>();
    ASSERT_EQ(skimmed, decoded.has_value()) << hex_encode(input);
    if (!decoded) {
      const DecodeError refusal = skimmer.take_error();
      EXPECT_EQ(refusal.kind, decoded.error().kind) << hex_encode(input);
      EXPECT_EQ(refusal.message, decoded.error().message) << hex_encode(input);
      continue;
    }
    const bool own = encode_record(*decoded) == input;
    EXPECT_EQ(skimmer.canonical() && skimmer.remaining() == 0, own) << hex_encode(input);
    canonical += own ? 1 : 0;
  }
  EXPECT_GT(canonical, 1u);  // the unchanged record and mutations that stay well-formed
}

TEST(BinaryRecord, SkimTellsTheWritersTimeTextFromOtherFormsOfTheSameInstant) {
  struct Case {
    std::string_view text;
    bool canonical;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05.250Z", true},
      {"2024-01-02T03:04:05Z", true},
      {"2024-01-02T03:04:05.000000001Z", true},
      {"2024-01-02t03:04:05.250Z", false},
      {"2024-01-02T03:04:05.250z", false},
      {"2024-01-02T03:04:05.25Z", false},
      {"2024-01-02T03:04:05.250000Z", false},
      {"2024-01-02T03:04:05.000Z", false},
      {"2024-01-02T03:04:05.250+00:00", false},
      {"2024-01-02T05:04:05.250+02:00", false},
  };
  for (const auto& c : cases) {
    const auto bytes = text_record(c.text);
    RecordReader skimmer(bytes);
    ASSERT_TRUE(skimmer.skim<RecordTime>()) << c.text;
    EXPECT_EQ(skimmer.remaining(), 0u) << c.text;
    EXPECT_EQ(skimmer.canonical(), c.canonical) << c.text;
  }

  // Texts of the writer's shape with digits drawn at random, real dates or not (February 30th,
  // hour 24, second 60, fractions ending in zeros): canonical exactly when the reader takes the
  // text and the writer gives it back unchanged.
  std::mt19937 random(7);
  int writers = 0;
  const std::string_view shapes[] = {"dddd-dd-ddTdd:dd:ddZ", "dddd-dd-ddTdd:dd:dd.dddZ",
                                     "dddd-dd-ddTdd:dd:dd.ddddddZ",
                                     "dddd-dd-ddTdd:dd:dd.dddddddddZ"};
  for (int round = 0; round < 20000; ++round) {
    std::string text(shapes[random() % 4]);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != 'd') continue;
      // Mostly plausible digits, so that many draws are real instants.
      const unsigned limit = i == 5 || i == 8 ? 4 : i == 11 ? 3 : i == 14 || i == 17 ? 7 : 10;
      text[i] = static_cast<char>('0' + random() % (random() % 4 == 0 ? 10 : limit));
    }
    const auto bytes = text_record(text);
    const auto decoded = decode_record<RecordTime>(bytes);
    RecordReader skimmer(bytes);
    ASSERT_EQ(skimmer.skim<RecordTime>(), decoded.has_value()) << text;
    if (!decoded) continue;
    EXPECT_EQ(skimmer.canonical(), decoded->to_string() == text) << text;
    writers += skimmer.canonical() ? 1 : 0;
  }
  EXPECT_GT(writers, 1000);  // enough of the draws are the writer's own texts
}

}  // namespace
}  // namespace platform
