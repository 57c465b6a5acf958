/*
 * Tests SnapshotStore, which keeps blobs by key in memory and writes each one to a file in its
 * directory. A store reads a file back only the first time it is asked for a key it has not
 * cached. Construction creates the directory, logs it, and removes leftover files whose names
 * start with "..put-". Other tests cover how keys map to file names, failed writes, and races
 * between puts and loads of one key. TempDir gives each test a private directory that is removed
 * afterwards, and file_bytes and names_in read back what the store left on disk.
 */
#include "synchronizer_node/node/snapshot_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::node {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place and needs a writable buffer, hence the
    // std::string.
    std::string pattern = (fs::temp_directory_path() / "snapshot-store-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Blob blob(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

std::optional<std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Returning nullopt separates a missing file from an empty one, a difference the empty-blob test
  // relies on.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration order is unspecified, so names are sorted before any comparison.
  std::sort(names.begin(), names.end());
  return names;
}

class SnapshotStoreTest : public ::testing::Test {
 protected:
  TempDir temp_;
  // Initialized after temp_ because members initialize in declaration order. The snapshots
  // subdirectory does not exist until a store creates it.
  fs::path dir_ = temp_.path() / "snapshots";
};

TEST_F(SnapshotStoreTest, NewCreatesMissingParentsAndLogsTheQuotedPath) {
  // A quote and a backslash in the directory name check that the log line escapes both inside the
  // quoted path.
  const fs::path dir = temp_.path() / "a \"b\\c" / "snapshots";
  platform::log::CapturedLog log;
  SnapshotStore store(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"SNAPSHOT STORE: initialized at \"" + temp_.path().native() +
                                     "/a \\\"b\\\\c/snapshots\""});
}

TEST_F(SnapshotStoreTest, PutKeepsTheBlobInMemoryAndInItsFile) {
  SnapshotStore store(dir_);
  // The log capture starts after construction, so only the put's line is seen.
  platform::log::CapturedLog log;
  const Blob stored = blob("\x00\xff snapshot bytes"s);
  EXPECT_EQ(store.put("island/42", stored), PutOutcome::Stored);
  EXPECT_EQ(store.get("island/42"), stored);  // the same buffer, not a copy
  // The slash in the key becomes an underscore in the file name. size=17 counts every byte,
  // including the leading NUL and the 0xff byte.
  EXPECT_EQ(file_bytes(dir_ / "island_42"), *stored);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"island_42"});
  EXPECT_EQ(log.messages(), std::vector<std::string>{"SNAPSHOT STORED: path=island/42 size=17 file=" +
                                                     (dir_ / "island_42").native()});
}

TEST_F(SnapshotStoreTest, NewStoreReadsFilesOnDemandOnce) {
  // The temporary store writes the file and is destroyed at the end of the statement, so restarted
  // begins with an empty cache.
  SnapshotStore(dir_).put("island/42", blob("first"));

  SnapshotStore restarted(dir_);
  platform::log::CapturedLog log;
  const Blob loaded = restarted.get("island/42");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(*loaded, "first");
  // The second get returns the same pointer and logs nothing more, so a loaded blob stays cached.
  // A key with no file returns null without a log line.
  EXPECT_EQ(restarted.get("island/42"), loaded);
  EXPECT_EQ(restarted.get("never/stored"), nullptr);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"SNAPSHOT LOADED from disk: path=island/42 size=5"});
}

// A put cut short by a crash leaves its temporary file; the next start removes such files,
// and nothing else: not key files, not other names, not directories, not other directories'
// files.
TEST_F(SnapshotStoreTest, StartRemovesTheTemporaryFilesOfUnfinishedPuts) {
  fs::create_directories(dir_ / "..put-dir");
  fs::create_directories(temp_.path() / "elsewhere");
  // Only regular files named "..put-" followed by anything, or nothing, are removed. "..putx",
  // "_..put-y", the directory "..put-dir" and a matching file in another directory all stay.
  for (const fs::path& file : {dir_ / "..put-0123456789abcdef", dir_ / "..put-", dir_ / "key_file",
                               dir_ / "..putx", dir_ / "_..put-y", temp_.path() / "elsewhere" / "..put-1"}) {
    std::ofstream(file) << "bytes";
  }
  SnapshotStore store(dir_);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"..put-dir", "..putx", "_..put-y", "key_file"}));
  EXPECT_TRUE(fs::exists(temp_.path() / "elsewhere" / "..put-1"));
}

TEST_F(SnapshotStoreTest, EmptyBlobSurvivesARestart) {
  SnapshotStore(dir_).put("empty", blob(""));
  // file_bytes gives an empty string rather than nullopt, so an empty blob still gets its own
  // file.
  EXPECT_EQ(file_bytes(dir_ / "empty"), "");

  SnapshotStore restarted(dir_);
  platform::log::CapturedLog log;
  const Blob loaded = restarted.get("empty");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(*loaded, "");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"SNAPSHOT LOADED from disk: path=empty size=0"});
}

TEST_F(SnapshotStoreTest, KeysSharingAFileStayApartInMemory) {
  {
    SnapshotStore store(dir_);
    // Both keys map to the file a_b. Memory keeps them apart, but the later put overwrites the
    // shared file, so after a restart a/b reads "underscore".
    store.put("a/b", blob("slash"));
    store.put("a_b", blob("underscore"));
    EXPECT_EQ(*store.get("a/b"), "slash");
  }
  SnapshotStore restarted(dir_);
  EXPECT_EQ(*restarted.get("a/b"), "underscore");
}

TEST_F(SnapshotStoreTest, KeysMapToOneFileInsideTheDirectory) {
  struct Case {
    std::string_view key;
    std::string_view name;
  };
  // Slashes and bytes below 0x20 become "_", and each pair of dots becomes "_" scanning from the
  // left. So "..." gives "_.", "...." gives "__", and "../../x" gives "____x". 0x7f and non-ASCII
  // bytes stay as they are.
  const Case cases[] = {
      {"a/b", "a_b"},
      {"/", "_"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", "_"},
      {"...", "_."},
      {"....", "__"},
      {".....", "__."},
      {"../x", "__x"},
      {"../../x", "____x"},
      {"a..b", "a_b"},
      {"./x", "._x"},
      {"..x", "_x"},
      {"a\0b"sv, "a_b"},
      {"\x01\x1f\n\t", "____"},
      // Not separators on this platform; kept so existing files keep their names.
      {"a\\b:c", "a\\b:c"},
      {"\x7f", "\x7f"},
      {"é/ü", "é_ü"},
      {"x", "x"},
  };
  SnapshotStore store(dir_);
  for (const auto& c : cases) {
    const auto file = store.path_to_file(c.key);
    ASSERT_TRUE(file) << testing::PrintToString(std::string(c.key));
    EXPECT_EQ(*file, dir_ / c.name) << testing::PrintToString(std::string(c.key));
    // The parent check confirms that no key, however it combines dots and slashes, reaches a file
    // outside the directory.
    EXPECT_EQ(file->parent_path(), dir_);
  }
}

TEST_F(SnapshotStoreTest, KeysNamingTheDirectoryAreRefused) {
  SnapshotStore store(dir_);
  // Keys that would name the directory itself are refused by path_to_file, put and get alike, with
  // no log line and no file written.
  for (const std::string_view key : {""sv, "."sv}) {
    platform::log::CapturedLog log;
    EXPECT_EQ(store.path_to_file(key), std::nullopt);
    EXPECT_EQ(store.put(key, blob("x")), PutOutcome::Refused);
    EXPECT_EQ(store.get(key), nullptr);
    EXPECT_TRUE(log.messages().empty());
  }
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(SnapshotStoreTest, FailedWriteKeepsTheBlobInMemory) {
  SnapshotStore store(dir_);
  // Removing the directory after construction makes the next write fail; the store does not
  // recreate the directory.
  fs::remove_all(dir_);
  platform::log::CapturedLog log;
  const Blob stored = blob("kept");
  // The blob is cached even though the write failed. The failure line is logged before the STORED
  // line.
  EXPECT_EQ(store.put("island/7", stored), PutOutcome::WriteFailed);
  EXPECT_EQ(store.get("island/7"), stored);
  const std::string file = (dir_ / "island_7").native();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"SNAPSHOT STORE: failed to write " + file + ": No such file or directory",
                                      "SNAPSHOT STORED: path=island/7 size=4 file=" + file}));
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SnapshotStoreTest, StoreOnAPathThatIsAFileServesFromMemory) {
  { std::ofstream(temp_.path() / "occupied") << "x"; }
  // A regular file sits where the directory should be. Construction does not throw, puts report
  // WriteFailed but still serve from memory, and the file's content is left untouched.
  SnapshotStore store(temp_.path() / "occupied");
  EXPECT_EQ(store.put("k", blob("v")), PutOutcome::WriteFailed);
  EXPECT_EQ(*store.get("k"), "v");
  EXPECT_EQ(file_bytes(temp_.path() / "occupied"), "x");
}

bool one_of(const std::vector<std::string>& blobs, const std::string& bytes) {
  return std::find(blobs.begin(), blobs.end(), bytes) != blobs.end();
}

// Puts and loads of one key racing on a store that starts uncached, round after round: every
// load sees a whole blob, the file always ends as one of the blobs put, and the memory copy
// is that same blob; no temporary file is left behind.
TEST_F(SnapshotStoreTest, RacingPutsAndLoadsOfOneKeyAgree) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 50;
  std::vector<std::string> blobs;
  // Each blob is 256 KiB of a single letter, so a partly written or partly read file cannot match
  // any whole blob.
  for (int t = 0; t < kThreads; ++t) blobs.emplace_back(1 << 18, static_cast<char>('a' + t));
  // Seeds the file with blob "b", so the loading threads always find a file on disk.
  SnapshotStore(dir_).put("shared/key", blob(blobs[1]));

  for (int round = 0; round < kRounds; ++round) {
    // A new store each round starts uncached, so gets really read the file while puts are
    // replacing it.
    SnapshotStore store(dir_);
    std::barrier start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          // Even threads put blobs a, c and e. Odd threads load, and every load must equal one of
          // the whole blobs.
          if (t % 2 == 0) {
            EXPECT_EQ(store.put("shared/key", blob(blobs[t])), PutOutcome::Stored);
          } else {
            const Blob got = store.get("shared/key");
            ASSERT_NE(got, nullptr);
            EXPECT_TRUE(one_of(blobs, *got)) << "a torn blob of " << got->size() << " bytes";
          }
        });
      }
    }
    const auto on_disk = file_bytes(dir_ / "shared_key");
    // Once all threads have joined, the file and the cached copy must hold the same blob.
    ASSERT_TRUE(on_disk && one_of(blobs, *on_disk)) << "round " << round;
    ASSERT_EQ(*store.get("shared/key"), *on_disk) << "round " << round;
  }
  // Only the key's file remains, so no put left a temporary file behind.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"shared_key"});
}

// A load of a large file racing a put of the same key: whichever starts first, the memory
// copy ends as the new blob, never the older one read from the file.
TEST_F(SnapshotStoreTest, LoadRacingAPutNeverRestoresTheOlderBlob) {
  constexpr int kRounds = 5;
  const fs::path old_file = temp_.path() / "old";
  { std::ofstream(old_file, std::ios::binary) << std::string(32 << 20, 'o'); }
  fs::create_directories(dir_);
  const Blob fresh = blob("new");

  for (int round = 0; round < kRounds; ++round) {
    fs::remove(dir_ / "k");
    // A hard link puts the old bytes under the key's file name each round without copying 32 MiB.
    fs::create_hard_link(old_file, dir_ / "k");
    SnapshotStore store(dir_);
    std::barrier start(2);
    {
      std::jthread loader([&] {
        start.arrive_and_wait();
        EXPECT_NE(store.get("k"), nullptr);
      });
      start.arrive_and_wait();
      EXPECT_EQ(store.put("k", fresh), PutOutcome::Stored);
    }
    // Whether the load finishes before or after the put, the cache must end holding the exact
    // pointer the put stored.
    ASSERT_EQ(store.get("k"), fresh) << "round " << round;
    ASSERT_EQ(file_bytes(dir_ / "k"), "new");
  }
}

}  // namespace
}  // namespace synchronizer_node::node
