// A validator's chain on disk: blocks by height in a RocksDB database.
//
// Two column families: "blocks" maps a height, as 8 big-endian bytes (so the byte order of the
// keys is the numeric order of the heights), to the block's binary record encoding; "meta"
// holds "current_height" (the highest height stored so far, 8 big-endian bytes) and
// "genesis_hash" (the raw bytes given to set_genesis_hash). Nothing else is stored, and every
// read and write uses RocksDB's default options but for the sync of a write that asks for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "networking/consensus_bridge.hpp"
#include "networking/messages/block.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace rocksdb {
class ColumnFamilyHandle;
class DB;
class WriteBatch;
}  // namespace rocksdb

namespace networking {

// An opened RocksDB database with the column families it was opened with. Shared by every
// store over it and closed when the last holder lets go. Safe to use from any thread.
class BlockDatabase {
 public:
  // Takes `db` and the handles its open returned (the default family's among them, if opened).
  BlockDatabase(std::unique_ptr<rocksdb::DB> db, std::vector<rocksdb::ColumnFamilyHandle*> families);
  ~BlockDatabase();
  BlockDatabase(const BlockDatabase&) = delete;
  BlockDatabase& operator=(const BlockDatabase&) = delete;

  rocksdb::DB& db() const noexcept { return *db_; }
  // The handle of the family called `name`, or nullptr when the database was opened without it.
  rocksdb::ColumnFamilyHandle* family(std::string_view name) const noexcept;

 private:
  friend class BlockStore;

  std::unique_ptr<rocksdb::DB> db_;
  std::vector<rocksdb::ColumnFamilyHandle*> families_;
  // Held while put_block reads, compares and raises "current_height", so that two writers
  // cannot leave it below the highest height either of them stored.
  std::mutex height_marker_;
  // The marker as last read or written under height_marker_, so that a put does not read it
  // back every time; put_block is its only writer, and every read refreshes it.
  std::optional<std::uint64_t> known_height_;
};

template <typename T>
using StoreResult = boost::system::result<T, platform::Error>;

// How far a write has gone when it returns: into the operating system's page cache (lost with
// the machine, kept across a crash of the process) or onto the device (synced).
enum class Durability { page_cache, device };

// The block store. Operations are synchronous and may run on any number of threads at once
// (writes too). Reads turn storage failures into absent results; writes return an error whose
// cause is RocksDB's status text. Copies share the database.
class BlockStore {
 public:
  // Opens the database at `path`, creating it (and missing parent directories) and the families
  // "blocks" and "meta" when they are missing; otherwise RocksDB's default options. Logs INFO
  // "Block store opened at {path}". `local_peer_id` becomes the proposer peer id of every
  // BlockMessage get_range returns.
  static StoreResult<BlockStore> open(const std::filesystem::path& path, std::string local_peer_id);

  // A store over a database opened elsewhere; a family it lacks degrades the operations as
  // each one says.
  BlockStore(std::shared_ptr<BlockDatabase> db, std::string local_peer_id);

  const std::string& local_peer_id() const noexcept { return local_peer_id_; }
  const std::shared_ptr<BlockDatabase>& db() const noexcept { return db_; }

  // Stores the block under `height` (not the block's own height field: callers pass it) and
  // raises "current_height" to `height` when it was lower; it never goes down. The block and
  // the raised marker are one write: both are stored or neither. Without a "meta" family the
  // block is stored alone and "Meta column family not found" returned. Other errors: "Blocks
  // column family not found", "Failed to write block".
  StoreResult<void> put_block(std::uint64_t height, const Block& block,
                              Durability durability = Durability::page_cache) const;

  // Stores each block under its own height field, with the raised marker, in one write: all of
  // them or none. One sync covers the whole batch, which is what makes it worth calling with
  // several blocks. Errors as put_block's.
  StoreResult<void> put_blocks(std::span<const Block* const> blocks,
                               Durability durability = Durability::page_cache) const;

  // The block stored under `height`; none when it is absent or does not decode. A storage
  // failure logs WARN "Error reading block at height {}: {}".
  std::optional<Block> get_block(std::uint64_t height) const;

  // The stored blocks of [from_height, to_height] in ascending order, each as
  // BlockMessage::from_block of the decoded block and local_peer_id(). Heights that are
  // missing, unreadable or do not decode are left out; empty when to_height < from_height.
  // Stored bytes in the encoder's own form are checked and shipped as they are, without being
  // decoded and encoded again; any other form (a time with an offset, bytes after the block)
  // is shipped re-encoded.
  // Walks one iterator, so the cost is bounded by what is stored, not by the range: after a
  // storage failure the rest of the range counts as unreadable.
  std::vector<BlockMessage> get_range(std::uint64_t from_height, std::uint64_t to_height) const;

  // True exactly when a value is stored under `height` and could be read (it is not decoded).
  bool has_block(std::uint64_t height) const;

  // The number of entries in "blocks" (a full scan).
  std::uint64_t block_count() const;

  // "current_height"; 0 when it is absent, unreadable or not exactly 8 bytes long.
  std::uint64_t get_current_height() const;

  // The maximal runs (first, last) of heights in [start, end] with no readable block, in
  // ascending order. One iterator walk like get_range; a storage failure counts the rest of the
  // range as missing.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> find_gaps(std::uint64_t start,
                                                                  std::uint64_t end) const;

  // "genesis_hash"; none when it is absent or unreadable.
  std::optional<std::vector<std::uint8_t>> get_genesis_hash() const;

  // Writes "genesis_hash", replacing an earlier value. Errors: "Meta column family not found",
  // "Failed to write genesis hash".
  StoreResult<void> set_genesis_hash(platform::ByteView hash) const;

 private:
  // Writes `batch`, into which the blocks up to `top_height` are already put, adding the raised
  // marker when it was lower.
  StoreResult<void> write_blocks(rocksdb::WriteBatch& batch, std::uint64_t top_height,
                                 Durability durability) const;
  // The stored marker as get_current_height reports it, without the lock.
  std::uint64_t read_current_height() const;

  std::string local_peer_id_;
  std::shared_ptr<BlockDatabase> db_;
};

}  // namespace networking
