#include "networking/block_store.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "block_fixture.hpp"
#include "platform/log.hpp"
#include "temp_dir.hpp"
#include "test_support/captured_log.hpp"

namespace networking {
namespace {

using test_support::block_at;
using test_support::TempDir;
using Gaps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t kMaxHeight = std::numeric_limits<std::uint64_t>::max();

BlockStore open_store(const TempDir& dir, std::string peer_id = "local-peer") {
  auto store = BlockStore::open(dir.path() / "chain", std::move(peer_id));
  if (!store) throw std::runtime_error(platform::error_report(store.error()));
  return std::move(*store);
}

void put(const BlockStore& store, std::uint64_t height) {
  const auto stored = store.put_block(height, block_at(height));
  ASSERT_TRUE(stored) << platform::error_report(stored.error());
}

std::string height_key_of(std::uint64_t height) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i, height >>= 8) key[static_cast<std::size_t>(i)] = static_cast<char>(height);
  return key;
}

// Writes straight into a family, past the store.
void put_raw(const BlockStore& store, std::string_view family, std::string_view key,
             std::string_view value) {
  const auto status = store.db()->db().Put(rocksdb::WriteOptions(), store.db()->family(family),
                                           rocksdb::Slice(key.data(), key.size()),
                                           rocksdb::Slice(value.data(), value.size()));
  ASSERT_TRUE(status.ok()) << status.ToString();
}

std::vector<std::uint64_t> heights_of(const std::vector<BlockMessage>& blocks) {
  std::vector<std::uint64_t> heights;
  for (const auto& block : blocks) heights.push_back(block.height);
  return heights;
}

TEST(BlockStore, AnEmptyStoreHoldsNothing) {
  TempDir dir;
  platform::log::CapturedLog log("networking::block_store=info");
  const BlockStore store = open_store(dir);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Block store opened at " + (dir.path() / "chain").string()});
  EXPECT_EQ(store.get_current_height(), 0u);
  EXPECT_EQ(store.block_count(), 0u);
  EXPECT_FALSE(store.get_block(0));
  EXPECT_FALSE(store.has_block(0));
  EXPECT_FALSE(store.get_genesis_hash());
  EXPECT_EQ(store.find_gaps(0, 9), (Gaps{{0, 9}}));
  EXPECT_TRUE(store.get_range(0, 9).empty());
}

TEST(BlockStore, HeightsOneTwoAndFive) {
  TempDir dir;
  const BlockStore store = open_store(dir, "12D3KooW-local");
  for (const std::uint64_t height : {5, 1, 2}) put(store, height);

  EXPECT_EQ(store.get_current_height(), 5u);
  EXPECT_EQ(store.block_count(), 3u);
  const std::pair<std::pair<std::uint64_t, std::uint64_t>, Gaps> gaps[] = {
      {{0, 7}, {{0, 0}, {3, 4}, {6, 7}}},
      {{1, 2}, {}},
      {{7, 3}, {}},
      {{5, 5}, {}},
      {{3, 3}, {{3, 3}}},
      {{2, 3}, {{3, 3}}},
      {{4, 6}, {{4, 4}, {6, 6}}},
      {{0, kMaxHeight}, {{0, 0}, {3, 4}, {6, kMaxHeight}}},
      {{kMaxHeight, kMaxHeight}, {{kMaxHeight, kMaxHeight}}},
  };
  for (const auto& [range, expected] : gaps) {
    EXPECT_EQ(store.find_gaps(range.first, range.second), expected)
        << range.first << ".." << range.second;
  }

  const auto range = store.get_range(1, 5);
  EXPECT_EQ(heights_of(range), (std::vector<std::uint64_t>{1, 2, 5}));
  for (const auto& message : range) {
    const Block expected = block_at(message.height);
    EXPECT_EQ(message, BlockMessage::from_block(expected, "12D3KooW-local"));
  }
  EXPECT_EQ(heights_of(store.get_range(2, 4)), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(store.get_range(5, 1).empty());
  EXPECT_TRUE(store.get_range(6, kMaxHeight).empty());

  for (std::uint64_t height = 0; height <= 6; ++height) {
    const bool stored = height == 1 || height == 2 || height == 5;
    EXPECT_EQ(store.has_block(height), stored) << height;
    EXPECT_EQ(store.get_block(height), stored ? std::optional(block_at(height)) : std::nullopt)
        << height;
  }
}

TEST(BlockStore, TheHeightMarkerOnlyGrowsAndASecondWriteReplacesTheBlock) {
  TempDir dir;
  const BlockStore store = open_store(dir);
  put(store, 9);
  put(store, 5);
  EXPECT_EQ(store.get_current_height(), 9u);

  Block replacement = block_at(9);
  replacement.view = 77;
  ASSERT_TRUE(store.put_block(9, replacement));
  EXPECT_EQ(store.get_current_height(), 9u);
  EXPECT_EQ(store.get_block(9), replacement);
  EXPECT_EQ(store.block_count(), 2u);

  // The key is the height given, not the block's own.
  ASSERT_TRUE(store.put_block(12, block_at(3)));
  EXPECT_EQ(store.get_current_height(), 12u);
  EXPECT_EQ(store.get_block(12), block_at(3));
  EXPECT_EQ(heights_of(store.get_range(12, 12)), (std::vector<std::uint64_t>{3}));
}

TEST(BlockStore, ABatchStoresEachBlockUnderItsOwnHeightAndRaisesTheMarkerOnce) {
  TempDir dir;
  const BlockStore store = open_store(dir);
  put(store, 20);
  const Block four = block_at(4), five = block_at(5), six = block_at(6);
  const std::vector<const Block*> batch{&four, &five, &six};
  for (const Durability durability : {Durability::page_cache, Durability::device}) {
    ASSERT_TRUE(store.put_blocks(batch, durability));
    EXPECT_EQ(store.get_current_height(), 20u);  // never lowered by a batch below it
  }
  EXPECT_EQ(heights_of(store.get_range(4, 6)), (std::vector<std::uint64_t>{4, 5, 6}));

  const Block thirty = block_at(30);
  const std::vector<const Block*> higher{&thirty};
  ASSERT_TRUE(store.put_blocks(higher, Durability::device));
  EXPECT_EQ(store.get_current_height(), 30u);
  EXPECT_TRUE(store.put_blocks({}, Durability::device));
  EXPECT_EQ(store.block_count(), 5u);
}

TEST(BlockStore, AMarkerThatIsNotEightBytesReadsAsZero) {
  TempDir dir;
  const BlockStore store = open_store(dir);
  put(store, 3);
  for (const std::string_view value : {std::string_view("\0\0\0\x07", 4),
                                       std::string_view("\0\0\0\0\0\0\0\0\x07", 9),
                                       std::string_view()}) {
    put_raw(store, "meta", "current_height", value);
    EXPECT_EQ(store.get_current_height(), 0u) << value.size();
  }
  // The next write raises it again.
  put(store, 1);
  EXPECT_EQ(store.get_current_height(), 1u);
}

TEST(BlockStore, TheGenesisHashIsReplacedAndEverythingSurvivesAReopen) {
  TempDir dir;
  {
    const BlockStore store = open_store(dir);
    ASSERT_TRUE(store.set_genesis_hash(std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_TRUE(store.set_genesis_hash(std::vector<std::uint8_t>(32, 0xEE)));
    put(store, 0);
    put(store, 1);
  }
  const BlockStore store = open_store(dir);
  EXPECT_EQ(store.get_genesis_hash(), std::vector<std::uint8_t>(32, 0xEE));
  EXPECT_EQ(store.get_current_height(), 1u);
  EXPECT_EQ(store.get_block(0), block_at(0));
  EXPECT_EQ(store.get_block(1), block_at(1));
  ASSERT_TRUE(store.set_genesis_hash(std::vector<std::uint8_t>{}));
  EXPECT_EQ(store.get_genesis_hash(), std::vector<std::uint8_t>{});
}

TEST(BlockStore, CorruptBytesAreLeftOutOfReadsButCountAsStored) {
  TempDir dir;
  const BlockStore store = open_store(dir);
  for (const std::uint64_t height : {1, 2, 3}) put(store, height);
  auto truncated = block_at(2).encode();
  truncated.pop_back();
  put_raw(store, "blocks", height_key_of(2), platform::text_view(truncated));

  EXPECT_FALSE(store.get_block(2));
  EXPECT_EQ(heights_of(store.get_range(1, 3)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(store.has_block(2));  // the value is there and reads; it is not decoded
  EXPECT_EQ(store.find_gaps(1, 3), Gaps{});
}

TEST(BlockStore, KeysThatAreNoHeightArePassedOver) {
  TempDir dir;
  const BlockStore store = open_store(dir);
  put(store, 4);
  put(store, 6);
  const auto encoded = block_at(5).encode();
  put_raw(store, "blocks", height_key_of(4) + "x", platform::text_view(encoded));
  put_raw(store, "blocks", height_key_of(6).substr(0, 7), platform::text_view(encoded));
  put_raw(store, "blocks", height_key_of(6) + "y", platform::text_view(encoded));

  EXPECT_EQ(heights_of(store.get_range(0, 10)), (std::vector<std::uint64_t>{4, 6}));
  EXPECT_EQ(heights_of(store.get_range(4, 6)), (std::vector<std::uint64_t>{4, 6}));
  EXPECT_EQ(heights_of(store.get_range(0, 4)), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(store.find_gaps(3, 7), (Gaps{{3, 3}, {5, 5}, {7, 7}}));
  EXPECT_EQ(store.find_gaps(4, 6), (Gaps{{5, 5}}));
  EXPECT_EQ(store.block_count(), 5u);  // every entry of the family
}

TEST(BlockStore, TheWholeHeightRangeIsWalkedByWhatIsStored) {
  TempDir dir;
  const BlockStore store = open_store(dir);
  for (const std::uint64_t height : {std::uint64_t{0}, std::uint64_t{1} << 40, kMaxHeight}) put(store, height);
  EXPECT_EQ(heights_of(store.get_range(0, kMaxHeight)),
            (std::vector<std::uint64_t>{0, 1ull << 40, kMaxHeight}));
  EXPECT_EQ(store.find_gaps(0, kMaxHeight), (Gaps{{1, (1ull << 40) - 1}, {(1ull << 40) + 1, kMaxHeight - 1}}));
  EXPECT_EQ(store.find_gaps(kMaxHeight, kMaxHeight), Gaps{});
  EXPECT_EQ(store.get_current_height(), kMaxHeight);
}

// The reads as one point read per height would give them.
std::vector<BlockMessage> range_by_heights(const BlockStore& store, std::uint64_t from,
                                           std::uint64_t to) {
  std::vector<BlockMessage> messages;
  for (std::uint64_t height = from; height <= to; ++height) {
    if (const auto block = store.get_block(height)) {
      messages.push_back(BlockMessage::from_block(*block, store.local_peer_id()));
    }
  }
  return messages;
}

Gaps gaps_by_heights(const BlockStore& store, std::uint64_t start, std::uint64_t end) {
  Gaps gaps;
  bool open = false;
  std::uint64_t first = 0;
  for (std::uint64_t height = start; height <= end; ++height) {
    if (!store.has_block(height)) {
      if (!open) first = height;
      open = true;
    } else if (open) {
      gaps.emplace_back(first, height - 1);
      open = false;
    }
  }
  if (open) gaps.emplace_back(first, end);
  return gaps;
}

// Bytes in the encoder's own form go out as stored; bytes in another form of the same block go
// out as that block re-encodes, with the hash of the re-encoding, as from_block gives them.
TEST(BlockStore, RangeReadsShipTheCanonicalFormOfWhatIsStored) {
  TempDir dir;
  const BlockStore store = open_store(dir);
  const std::vector<std::uint8_t> canonical = block_at(2).encode();
  // The timestamp: an 8-byte length at offset 16, then "2025-01-01T00:00:00Z".
  const auto with_time = [&](std::string_view text) {
    std::vector<std::uint8_t> bytes(canonical.begin(), canonical.begin() + 16);
    const std::uint64_t length = text.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), canonical.begin() + 16 + 8 + 20, canonical.end());
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stored;
    bool shipped_as_stored;
  };
  std::vector<Case> cases = {
      {"the encoder's bytes", canonical, true},
      {"a time two hours east", with_time("2025-01-01T02:00:00+02:00"), false},
      {"a lower-case t", with_time("2025-01-01t00:00:00Z"), false},
      {"a zero fraction", with_time("2025-01-01T00:00:00.000Z"), false},
      {"a byte after the block", [&] {
         auto bytes = canonical;
         bytes.push_back(0);
         return bytes;
       }(), false},
  };
  for (const auto& c : cases) {
    put_raw(store, "blocks", height_key_of(2), platform::text_view(c.stored));
    const auto range = store.get_range(2, 2);
    ASSERT_EQ(range.size(), 1u) << c.what;
    EXPECT_EQ(range[0], BlockMessage::from_block(block_at(2), "local-peer")) << c.what;
    EXPECT_EQ(range[0].block_bytes == c.stored, c.shipped_as_stored) << c.what;
    const auto hash = block_at(2).hash();
    EXPECT_EQ(range[0].block_hash, std::vector<std::uint8_t>(hash.begin(), hash.end())) << c.what;
  }
}

TEST(BlockStore, RangeReadsAndGapsEqualAPointReadPerHeightOnRandomStores) {
  std::mt19937_64 random(20);
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    const BlockStore store = open_store(dir);
    for (std::uint64_t height = 0; height < 40; ++height) {
      switch (random() % 6) {
        case 0:
        case 1:
          put(store, height);
          break;
        case 2:
          put_raw(store, "blocks", height_key_of(height), "not a block");
          break;
        case 3:
          put_raw(store, "blocks", height_key_of(height) + "-", "a longer key");
          break;
        default:
          break;
      }
    }
    for (int query = 0; query < 40; ++query) {
      const std::uint64_t a = random() % 45;
      const std::uint64_t b = random() % 45;
      EXPECT_EQ(store.get_range(a, b), range_by_heights(store, a, b)) << a << ".." << b;
      EXPECT_EQ(store.find_gaps(a, b), gaps_by_heights(store, a, b)) << a << ".." << b;
    }
  }
}

// A database opened with the given families only (the default one always).
BlockStore store_with_families(const TempDir& dir, const std::vector<std::string>& names) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors{
      {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions()}};
  for (const auto& name : names) descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  const auto status =
      rocksdb::DB::Open(options, (dir.path() / "partial").string(), descriptors, &handles, &db);
  if (!status.ok()) throw std::runtime_error(status.ToString());
  return BlockStore(std::make_shared<BlockDatabase>(std::unique_ptr<rocksdb::DB>(db), handles),
                    "p");
}

TEST(BlockStore, WithoutTheBlocksFamilyWritesFailAndReadsFindNothing) {
  TempDir dir;
  const BlockStore store = store_with_families(dir, {"meta"});
  const auto stored = store.put_block(1, block_at(1));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Blocks column family not found");
  EXPECT_TRUE(stored.error().causes().empty());
  EXPECT_EQ(store.get_current_height(), 0u);
  EXPECT_FALSE(store.get_block(1));
  EXPECT_TRUE(store.get_range(0, 9).empty());
  EXPECT_FALSE(store.has_block(1));
  EXPECT_EQ(store.block_count(), 0u);
  EXPECT_EQ(store.find_gaps(2, 8), (Gaps{{2, 8}}));
  EXPECT_EQ(store.find_gaps(8, 2), Gaps{});
  ASSERT_TRUE(store.set_genesis_hash(std::vector<std::uint8_t>{9}));
  EXPECT_EQ(store.get_genesis_hash(), std::vector<std::uint8_t>{9});
}

TEST(BlockStore, WithoutTheMetaFamilyTheBlockIsStoredAndTheMarkerFails) {
  TempDir dir;
  const BlockStore store = store_with_families(dir, {"blocks"});
  const auto stored = store.put_block(1, block_at(1));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Meta column family not found");
  EXPECT_EQ(store.get_block(1), block_at(1));
  EXPECT_EQ(store.get_current_height(), 0u);
  const auto genesis = store.set_genesis_hash(std::vector<std::uint8_t>{1});
  ASSERT_FALSE(genesis);
  EXPECT_EQ(genesis.error().message(), "Meta column family not found");
  EXPECT_FALSE(store.get_genesis_hash());
}

TEST(BlockStore, FailedWritesCarryTheStorageStatusAsCause) {
  TempDir dir;
  { open_store(dir); }
  // A read-only handle refuses every write.
  const std::vector<rocksdb::ColumnFamilyDescriptor> descriptors{
      {rocksdb::kDefaultColumnFamilyName, {}}, {"blocks", {}}, {"meta", {}}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(rocksdb::Options(), (dir.path() / "chain").string(),
                                           descriptors, &handles, &db)
                  .ok());
  const BlockStore store(std::make_shared<BlockDatabase>(std::unique_ptr<rocksdb::DB>(db), handles),
                         "p");
  const auto stored = store.put_block(1, block_at(1));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Failed to write block");
  ASSERT_EQ(stored.error().causes().size(), 1u);
  EXPECT_NE(stored.error().causes()[0].find("read only"), std::string::npos)
      << stored.error().causes()[0];
  const auto genesis = store.set_genesis_hash(std::vector<std::uint8_t>{1});
  ASSERT_FALSE(genesis);
  EXPECT_EQ(genesis.error().message(), "Failed to write genesis hash");
  EXPECT_EQ(genesis.error().causes().size(), 1u);
}

TEST(BlockStore, AReadErrorIsLoggedByGetBlockAndCountsAsMissingElsewhere) {
  TempDir dir;
  const auto path = dir.path() / "chain";
  {
    const BlockStore store = open_store(dir);
    put(store, 1);
    put(store, 2);
    rocksdb::DB& db = store.db()->db();
    ASSERT_TRUE(db.Flush(rocksdb::FlushOptions(), store.db()->family("blocks")).ok());
  }
  // Flip bytes inside the data block of the table file that holds "blocks"; its checksum no
  // longer matches, so reading it fails while the file still opens.
  int corrupted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.path().extension() != ".sst") continue;
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(20);
    file.write("\xFF\xFF\xFF\xFF", 4);
    ++corrupted;
  }
  ASSERT_EQ(corrupted, 1);

  platform::log::CapturedLog log("networking::block_store=warn");
  const BlockStore store = open_store(dir);
  EXPECT_FALSE(store.get_block(1));
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error reading block at height 1: Corruption: ", 0), 0u) << lines[0];
  EXPECT_FALSE(store.has_block(2));
  EXPECT_TRUE(store.get_range(0, 5).empty());
  EXPECT_EQ(store.find_gaps(0, 5), (Gaps{{0, 5}}));
  EXPECT_EQ(store.get_current_height(), 2u);
  EXPECT_EQ(log.messages().size(), 1u);  // only get_block logs
}

TEST(BlockStore, ConcurrentWritersLeaveTheMarkerAtTheHighestHeight) {
  TempDir dir;
  const BlockStore store = open_store(dir);
  constexpr std::uint64_t kRounds = 2000;
  const Block block = block_at(1);
  std::barrier start(2);
  std::atomic<std::uint64_t> below{0};
  // Each round both threads store one height above the last round's, then compare.
  auto writer = [&](std::uint64_t offset) {
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      (void)store.put_block(2 * round + offset, block);
      start.arrive_and_wait();
      if (offset == 2 && store.get_current_height() != 2 * round + 2) ++below;
    }
  };
  std::thread odd(writer, 1);
  std::thread even(writer, 2);
  odd.join();
  even.join();
  EXPECT_EQ(below.load(), 0u);
  EXPECT_EQ(store.get_current_height(), 2 * kRounds);
}

}  // namespace
}  // namespace networking
