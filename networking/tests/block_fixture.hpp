// The full-block fixture: a block with every payload record (tests/data/block_full.hex), the
// same block built in code, and blocks for the store's tests.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "networking/messages/block.hpp"
#include "networking_test_paths.hpp"
#include "platform/rfc3339.hpp"
#include "platform/text_codec.hpp"

namespace networking::test_support {

inline platform::RecordTime time_of(std::string_view text) {
  const auto utc = platform::parse_rfc3339(text);
  if (!utc) throw std::invalid_argument("not an RFC 3339 time: " + std::string(text));
  return *platform::RecordTime::from(*utc);
}

inline std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  const auto bytes = platform::hex_decode(digits);
  if (!bytes) throw std::invalid_argument("not hex: " + digits);
  return *bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
  std::array<std::uint8_t, N> bytes;
  bytes.fill(byte);
  return bytes;
}

// The block of tests/data/block_full.hex.
inline Block full_block() {
  Block block;
  block.height = 7;
  block.view = 3;
  block.timestamp = time_of("2024-05-06T07:08:09Z");
  block.prev_hash.assign(32, 0x11);

  SessionRecord first;
  first.text_a = "s1";
  first.time_a = time_of("2024-05-06T07:08:09.123Z");
  first.time_b = time_of("2024-05-06T07:08:09.123456Z");
  first.text_b = "";
  first.text_c = "\xC3\xA9";
  first.number_a = -1;
  first.number_b = 0x0102030405060708;
  first.number_c = INT64_MIN;
  first.real_a = std::bit_cast<double>(std::uint64_t{0x7FF80000DEADBEEF});
  SessionRecord second;
  second.text_a = "s2";
  second.time_a = time_of("2024-05-06T07:08:09Z");
  second.text_b = "b";
  second.text_c = "c";
  second.number_a = 0;
  second.number_b = 1;
  second.number_c = -2;
  second.real_a = -0.0;
  block.session_records = {first, second};

  block.credit_updates = {{"alice", 100, CreditUpdateReason::SessionEarnings},
                          {"bob", -5, CreditUpdateReason::Bonus}};
  block.reputation_updates = {{"v1", 1, 2, 3, 0.5, time_of("2024-05-06T07:08:09.123456789Z")}};

  FileOperation file;
  file.op = FileOpType::Delete;
  file.text_a = "f";
  file.text_b = "g";
  file.number_a = -7;
  file.number_b = 9;
  file.chunks = {{{0xDE, 0xAD}, 1, 2, {"n1", "n2"}}};
  file.timestamp = time_of("2024-05-06T07:08:09Z");
  file.text_c = "c";
  block.file_operations = {file};

  block.chunk_location_updates = {
      {{1, 2, 3}, "node", ChunkUpdateOp::Remove, time_of("2024-05-06T07:08:09.250Z")}};

  KvOperation kv;
  kv.text_a = "ns";
  kv.text_b = "key";
  kv.op = KvOpType::Delete;
  kv.bytes_a = std::vector<std::uint8_t>{};
  kv.timestamp = time_of("2024-05-06T07:08:09Z");
  block.kv_operations = {kv};

  block.storage_events = {
      {StorageEventType::ChunkCorrupted, "a", "b", time_of("2024-05-06T07:08:09Z")}};

  using crypto_lease::LeaseEvent;
  using crypto_lease::ResourceType;
  block.lease_checkpoints = {
      {filled<32>(0x22), {LeaseEvent::Renewed{100'000'000'000}}, ResourceType::ATU,
       filled<32>(0x33), "h", -1000},
      {filled<32>(0x44), {LeaseEvent::Revoked{"gone"}}, ResourceType::Object, filled<32>(0x55),
       "h2", 1000},
  };

  ReleaseUpdate release;
  release.version = "1.2.3";
  release.manifest_sha256 = filled<32>(0xAB);
  release.text_a = "notes";
  release.number_a = 4;
  release.breaking = true;
  release.number_b = 5;
  release.proposer = "p";
  release.number_c = 6;
  block.release_updates = {release};
  return block;
}

// The fixture file's bytes, and where each field's line starts.
struct BlockFixture {
  struct Line {
    std::size_t offset;
    std::size_t size;
    std::string label;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Line> lines;

  // The line whose label starts with `label`; throws when there is none.
  const Line& line(std::string_view label) const {
    for (const auto& line : lines) {
      if (line.label.rfind(label, 0) == 0) return line;
    }
    throw std::invalid_argument("no fixture line " + std::string(label));
  }
};

// Reads a fixture: per line, hex bytes and an optional "# label"; a line of only a comment
// labels the data line right after it.
inline BlockFixture load_fixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  BlockFixture fixture;
  std::string text;
  std::string pending_label;
  while (std::getline(in, text)) {
    std::string label;
    if (const auto hash = text.find('#'); hash != std::string::npos) {
      label = text.substr(text.find_first_not_of(' ', hash + 1));
      text.resize(hash);
    }
    std::string digits;
    for (const char c : text) {
      if (c != ' ') digits.push_back(c);
    }
    if (digits.empty()) {
      pending_label = label;
      continue;
    }
    const auto bytes = hex_bytes(digits);
    fixture.lines.push_back(
        {fixture.bytes.size(), bytes.size(), label.empty() ? pending_label : label});
    fixture.bytes.insert(fixture.bytes.end(), bytes.begin(), bytes.end());
    pending_label.clear();
  }
  return fixture;
}

inline const BlockFixture& full_block_fixture() {
  static const BlockFixture fixture = load_fixture(NETWORKING_TEST_DATA_DIR "/block_full.hex");
  return fixture;
}

// A small block for height `height`, its contents drawn from the height.
inline Block block_at(std::uint64_t height) {
  Block block;
  block.height = height;
  block.view = height % 3;
  block.timestamp = time_of("2025-01-01T00:00:00Z");
  block.prev_hash.assign(32, static_cast<std::uint8_t>(height));
  block.credit_updates = {{"account-" + std::to_string(height),
                           static_cast<std::int64_t>(height), CreditUpdateReason::Bonus}};
  return block;
}

}  // namespace networking::test_support
