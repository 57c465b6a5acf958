// The snapshot blob store: opaque blobs that clients store and fetch by key through the HTTP
// API, kept in memory and in one file per key in the snapshot directory so that they survive
// a restart.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/blocking_pool.hpp"
#include "platform/sharded_map.hpp"

namespace synchronizer_node::node {

// An immutable blob; handing it out or caching it shares the bytes.
using Blob = std::shared_ptr<const std::string>;

// What became of a put.
enum class PutOutcome {
  Stored,       // in memory and in its file
  WriteFailed,  // in memory only: the file write failed (logged), the blob is gone after a restart
  Refused,      // the key names no file (empty, or one that would be the directory itself); nothing kept
};

// How written bytes are made durable. Apart so that a test can stand in a slow disk.
class DiskSync {
 public:
  virtual ~DiskSync() = default;
  // fsync(2): 0, or -1 with errno set.
  virtual int sync(int fd);
};

// One store per node, shared by every request of the HTTP API; all members are safe to call
// from any thread at the same time. get and put do their file I/O on the calling thread; the
// API uses load and save, which do it on the store's I/O threads, so that a slow disk never
// holds up a thread that serves connections.
//
// Keys map to file names by `path_to_file`; several keys can share one file, and the file
// then holds the blob put last under any of them, while the memory copies stay apart.
//
// Ordering: every put and every disk load of a key holds the stripe lock of the key's file
// name (keys sharing a file share the lock) while it renames the new file into place or reads
// the file, together with the memory insert that goes with it. A put writes and syncs its
// temporary file before it takes the lock, so the lock covers only a rename and a map insert
// on that side. Hence the file and the memory copy of a key always end with the same whole
// blob, the last one renamed in, and a load can never put an older blob back after a put.
class SnapshotStore {
 public:
  // The threads that do the file I/O of load and save, when none are handed in.
  static constexpr unsigned kIoThreads = 2;

  // Creates `dir` with its missing parents (a failure is ignored; puts then fail their writes),
  // removes the temporary files of puts that a crash cut short, and logs where the store
  // lives. Files already in `dir` are read on demand by get. `io` runs the file I/O of load and
  // save (a pool of kIoThreads of its own when null); `disk` makes writes durable.
  explicit SnapshotStore(std::filesystem::path dir,
                         std::shared_ptr<platform::BlockingPool> io = nullptr,
                         std::shared_ptr<DiskSync> disk = nullptr);

  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // The blob under `key`: from memory, else read from its file and kept in memory. Null when
  // there is none, the file cannot be read or the key is refused.
  Blob get(std::string_view key);

  // Writes `blob` (not null) to the key's file, replacing it atomically, and keeps it in
  // memory under `key` also when the write failed.
  PutOutcome put(std::string_view key, Blob blob);

  // get, from memory on the calling thread and otherwise on the I/O threads.
  boost::asio::awaitable<Blob> load(std::string key);
  // put, on the I/O threads.
  boost::asio::awaitable<PutOutcome> save(std::string key, Blob blob);

  // The file of `key` directly inside the directory: the key with "/" replaced by "_", then
  // each ".." (left to right, without overlaps) by "_", and each control character U+0000 to
  // U+001F by "_". None for a key that would name the directory itself ("" and ".").
  std::optional<std::filesystem::path> path_to_file(std::string_view key) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  static constexpr std::size_t kFileLockStripes = 64;

  std::mutex& file_lock(const std::filesystem::path& file);
  void remove_unfinished_writes();

  const std::filesystem::path dir_;
  const std::shared_ptr<platform::BlockingPool> io_;
  const std::shared_ptr<DiskSync> disk_;
  // Every blob put or loaded since start, under its key exactly as supplied; never evicted.
  platform::ShardedMap<std::string, Blob> cache_;
  std::array<std::mutex, kFileLockStripes> file_locks_;
};

}  // namespace synchronizer_node::node
