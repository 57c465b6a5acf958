#include "networking/block_store.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <system_error>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/status.h>
#include <rocksdb/write_batch.h>

#include "platform/binary_record.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"

namespace networking {

namespace {

inline constexpr std::string_view kLogTarget = "networking::block_store";

constexpr std::string_view kBlocksFamily = "blocks";
constexpr std::string_view kMetaFamily = "meta";
constexpr std::string_view kCurrentHeightKey = "current_height";
constexpr std::string_view kGenesisHashKey = "genesis_hash";

using HeightKey = std::array<char, 8>;

HeightKey height_key(std::uint64_t height) noexcept {
  HeightKey key;
  for (int i = 7; i >= 0; --i) {
    key[static_cast<std::size_t>(i)] = static_cast<char>(height & 0xFF);
    height >>= 8;
  }
  return key;
}

std::uint64_t big_endian_u64(const char* bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

rocksdb::Slice slice_of(const HeightKey& key) noexcept { return {key.data(), key.size()}; }
rocksdb::Slice slice_of(std::string_view text) noexcept { return {text.data(), text.size()}; }
rocksdb::Slice slice_of(platform::ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

platform::ByteView bytes_of(const rocksdb::Slice& slice) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size()};
}

// BlockMessage::from_block of the block stored as `stored`, or nothing when it does not decode.
// Bytes the encoder wrote (every block put_block stores) are the encoding of the block they
// decode to, so they are shipped and hashed as they are, after one check that builds nothing;
// any other form is decoded and re-encoded, as a block that arrived in it would be.
// `hasher` is reused from block to block of a range.
std::optional<BlockMessage> message_of_stored(platform::ByteView stored,
                                              const std::string& proposer,
                                              platform::Sha256& hasher) {
  platform::RecordReader reader(stored);
  if (!reader.skim<Block>()) return std::nullopt;
  if (!reader.canonical() || reader.remaining() != 0) {
    auto block = Block::decode(stored);
    if (!block) return std::nullopt;
    return BlockMessage::from_block(*block, proposer);
  }
  BlockMessage message;
  // The height is the first field, 8 bytes little-endian; the skim has seen them.
  for (std::size_t i = 8; i-- > 0;) message.height = message.height << 8 | stored[i];
  const platform::Sha256Digest hash = hasher.update(stored).finish();
  message.block_hash.assign(hash.begin(), hash.end());
  message.block_bytes.assign(stored.begin(), stored.end());
  message.proposer_peer_id = proposer;
  return message;
}

platform::Error storage_error(std::string message, const rocksdb::Status& status) {
  return platform::Error(std::move(message), {status.ToString()});
}

// Walks the blocks stored under heights first..last in ascending order with one iterator,
// calling visit(height, value) for each; stops early when visit returns false. Keys that are
// not 8 bytes long are no height's and are passed over. Returns false when the iterator failed.
template <typename Visit>
bool walk_heights(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* blocks, std::uint64_t first,
                  std::uint64_t last, Visit&& visit) {
  const HeightKey first_key = height_key(first);
  const HeightKey last_key = height_key(last);
  const rocksdb::Slice last_slice = slice_of(last_key);
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions(), blocks));
  for (it->Seek(slice_of(first_key)); it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    // A longer key that starts with last_key sorts after it, and so does everything after it.
    if (key.compare(last_slice) > 0) break;
    if (key.size() != sizeof(HeightKey)) continue;
    if (!visit(big_endian_u64(key.data()), it->value())) return true;
  }
  return it->status().ok();
}

}  // namespace

BlockDatabase::BlockDatabase(std::unique_ptr<rocksdb::DB> db,
                             std::vector<rocksdb::ColumnFamilyHandle*> families)
    : db_(std::move(db)), families_(std::move(families)) {}

BlockDatabase::~BlockDatabase() {
  for (rocksdb::ColumnFamilyHandle* family : families_) {
    (void)db_->DestroyColumnFamilyHandle(family);
  }
  (void)db_->Close();
}

rocksdb::ColumnFamilyHandle* BlockDatabase::family(std::string_view name) const noexcept {
  for (rocksdb::ColumnFamilyHandle* family : families_) {
    if (family->GetName() == name) return family;
  }
  return nullptr;
}

StoreResult<BlockStore> BlockStore::open(const std::filesystem::path& path,
                                         std::string local_peer_id) {
  const std::string where = path.string();
  std::error_code created;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), created);
  if (created) {
    return platform::Error("Failed to open block store at " + where, {created.message()});
  }

  rocksdb::Options options;
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  const std::vector<rocksdb::ColumnFamilyDescriptor> descriptors = {
      {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions()},
      {std::string(kBlocksFamily), rocksdb::ColumnFamilyOptions()},
      {std::string(kMetaFamily), rocksdb::ColumnFamilyOptions()},
  };
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* opened = nullptr;
  const rocksdb::Status status = rocksdb::DB::Open(options, where, descriptors, &handles, &opened);
  if (!status.ok()) return storage_error("Failed to open block store at " + where, status);

  auto db = std::make_shared<BlockDatabase>(std::unique_ptr<rocksdb::DB>(opened), std::move(handles));
  LOG_INFO("Block store opened at {}", where);
  return BlockStore(std::move(db), std::move(local_peer_id));
}

BlockStore::BlockStore(std::shared_ptr<BlockDatabase> db, std::string local_peer_id)
    : local_peer_id_(std::move(local_peer_id)), db_(std::move(db)) {}

StoreResult<void> BlockStore::put_block(std::uint64_t height, const Block& block,
                                        Durability durability) const {
  rocksdb::ColumnFamilyHandle* blocks = db_->family(kBlocksFamily);
  if (blocks == nullptr) return platform::Error("Blocks column family not found");

  const std::vector<std::uint8_t> encoded = block.encode();
  const HeightKey key = height_key(height);
  // The block and a raised marker go in one batch: one log record instead of two, and the
  // marker never falls behind a stored block, not even across a crash.
  rocksdb::WriteBatch batch(encoded.size() + 64);
  if (const rocksdb::Status added = batch.Put(blocks, slice_of(key), slice_of(encoded));
      !added.ok()) {
    return storage_error("Failed to write block", added);
  }
  auto written = write_blocks(batch, height, durability);
  if (written) LOG_DEBUG("Stored block at height {}", height);
  return written;
}

StoreResult<void> BlockStore::put_blocks(std::span<const Block* const> blocks,
                                         Durability durability) const {
  if (blocks.empty()) return {};
  rocksdb::ColumnFamilyHandle* family = db_->family(kBlocksFamily);
  if (family == nullptr) return platform::Error("Blocks column family not found");

  rocksdb::WriteBatch batch;
  std::uint64_t top = 0;
  for (const Block* block : blocks) {
    const std::vector<std::uint8_t> encoded = block->encode();
    const HeightKey key = height_key(block->height);
    if (const rocksdb::Status added = batch.Put(family, slice_of(key), slice_of(encoded));
        !added.ok()) {
      return storage_error("Failed to write block", added);
    }
    top = std::max(top, block->height);
  }
  auto written = write_blocks(batch, top, durability);
  if (written) {
    LOG_DEBUG("Stored {} blocks at heights {} to {}", blocks.size(), blocks.front()->height,
              blocks.back()->height);
  }
  return written;
}

StoreResult<void> BlockStore::write_blocks(rocksdb::WriteBatch& batch, std::uint64_t top_height,
                                           Durability durability) const {
  const HeightKey key = height_key(top_height);
  // Held from the marker's read to the write, so that two writers cannot leave it below the
  // highest height either of them stored.
  const std::lock_guard marker(db_->height_marker_);
  std::optional<std::uint64_t>& known = db_->known_height_;
  if (!known) known = read_current_height();
  bool meta_missing = false, raised = false;
  if (*known < top_height) {
    rocksdb::ColumnFamilyHandle* meta = db_->family(kMetaFamily);
    if (meta == nullptr) {
      meta_missing = true;
    } else if (const rocksdb::Status added =
                   batch.Put(meta, slice_of(kCurrentHeightKey), slice_of(key));
               !added.ok()) {
      return storage_error("Failed to write current height", added);
    } else {
      raised = true;
    }
  }
  rocksdb::WriteOptions options;
  options.sync = durability == Durability::device;
  if (const rocksdb::Status written = db_->db().Write(options, &batch); !written.ok()) {
    // Whether the batch reached the log is not known: the marker is read again next time.
    known.reset();
    return storage_error("Failed to write block", written);
  }
  if (raised) known = top_height;
  // The blocks are stored; only their marker could not be raised.
  if (meta_missing) return platform::Error("Meta column family not found");
  return {};
}

std::optional<Block> BlockStore::get_block(std::uint64_t height) const {
  rocksdb::ColumnFamilyHandle* blocks = db_->family(kBlocksFamily);
  if (blocks == nullptr) return std::nullopt;
  rocksdb::PinnableSlice value;
  const HeightKey key = height_key(height);
  const rocksdb::Status status = db_->db().Get(rocksdb::ReadOptions(), blocks, slice_of(key), &value);
  if (status.IsNotFound()) return std::nullopt;
  if (!status.ok()) {
    LOG_WARN("Error reading block at height {}: {}", height, status.ToString());
    return std::nullopt;
  }
  auto block = Block::decode(bytes_of(value));
  if (!block) return std::nullopt;
  return std::move(*block);
}

std::vector<BlockMessage> BlockStore::get_range(std::uint64_t from_height,
                                                std::uint64_t to_height) const {
  std::vector<BlockMessage> messages;
  if (to_height < from_height) return messages;
  messages.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(to_height - from_height, 63) + 1));
  rocksdb::ColumnFamilyHandle* blocks = db_->family(kBlocksFamily);
  if (blocks == nullptr) return messages;
  platform::Sha256 hasher;
  walk_heights(db_->db(), blocks, from_height, to_height,
               [&](std::uint64_t, const rocksdb::Slice& value) {
                 if (auto message = message_of_stored(bytes_of(value), local_peer_id_, hasher)) {
                   messages.push_back(std::move(*message));
                 }
                 return true;
               });
  return messages;
}

bool BlockStore::has_block(std::uint64_t height) const {
  rocksdb::ColumnFamilyHandle* blocks = db_->family(kBlocksFamily);
  if (blocks == nullptr) return false;
  rocksdb::PinnableSlice value;
  const HeightKey key = height_key(height);
  return db_->db().Get(rocksdb::ReadOptions(), blocks, slice_of(key), &value).ok();
}

std::uint64_t BlockStore::block_count() const {
  rocksdb::ColumnFamilyHandle* blocks = db_->family(kBlocksFamily);
  if (blocks == nullptr) return 0;
  std::uint64_t count = 0;
  std::unique_ptr<rocksdb::Iterator> it(db_->db().NewIterator(rocksdb::ReadOptions(), blocks));
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++count;
  return count;
}

std::uint64_t BlockStore::read_current_height() const {
  rocksdb::ColumnFamilyHandle* meta = db_->family(kMetaFamily);
  if (meta == nullptr) return 0;
  rocksdb::PinnableSlice value;
  const rocksdb::Status status =
      db_->db().Get(rocksdb::ReadOptions(), meta, slice_of(kCurrentHeightKey), &value);
  if (!status.ok() || value.size() != 8) return 0;
  return big_endian_u64(value.data());
}

std::uint64_t BlockStore::get_current_height() const {
  // Read under the marker's lock, and kept as what put_block compares with: whatever the
  // stored marker says now is what the next put raises.
  const std::lock_guard marker(db_->height_marker_);
  db_->known_height_ = read_current_height();
  return *db_->known_height_;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> BlockStore::find_gaps(std::uint64_t start,
                                                                           std::uint64_t end) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  if (end < start) return gaps;
  rocksdb::ColumnFamilyHandle* blocks = db_->family(kBlocksFamily);
  if (blocks == nullptr) {
    gaps.emplace_back(start, end);
    return gaps;
  }
  // The first height not yet accounted for; `done` once `end` itself is (it may be 2^64 - 1).
  std::uint64_t next = start;
  bool done = false;
  walk_heights(db_->db(), blocks, start, end, [&](std::uint64_t height, const rocksdb::Slice&) {
    if (height > next) gaps.emplace_back(next, height - 1);
    if (height == end) {
      done = true;
      return false;
    }
    next = height + 1;
    return true;
  });
  if (!done) gaps.emplace_back(next, end);
  return gaps;
}

std::optional<std::vector<std::uint8_t>> BlockStore::get_genesis_hash() const {
  rocksdb::ColumnFamilyHandle* meta = db_->family(kMetaFamily);
  if (meta == nullptr) return std::nullopt;
  rocksdb::PinnableSlice value;
  const rocksdb::Status status =
      db_->db().Get(rocksdb::ReadOptions(), meta, slice_of(kGenesisHashKey), &value);
  if (!status.ok()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  return std::vector<std::uint8_t>(bytes, bytes + value.size());
}

StoreResult<void> BlockStore::set_genesis_hash(platform::ByteView hash) const {
  rocksdb::ColumnFamilyHandle* meta = db_->family(kMetaFamily);
  if (meta == nullptr) return platform::Error("Meta column family not found");
  const rocksdb::Status status =
      db_->db().Put(rocksdb::WriteOptions(), meta, slice_of(kGenesisHashKey), slice_of(hash));
  if (!status.ok()) return storage_error("Failed to write genesis hash", status);
  return {};
}

}  // namespace networking
