#include "synchronizer_node/node/snapshot_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace synchronizer_node::node {

constexpr std::string_view kLogTarget = "synchronizer_node::node";

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, for callers that must see the error of close.
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

// The whole content of a file; none when it cannot be opened or read (no such file, a
// directory, access denied, ...).
std::optional<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Names of files being written begin with this. Key file names never hold "..", so such a
// file can never be the file of a key, and a get can never read a half-written file.
constexpr std::string_view kTemporaryPrefix = "..put-";

std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{std::random_device{}()};
  return fmt::format("{}{:016x}", kTemporaryPrefix, counter.fetch_add(0x9e3779b97f4a7c15, std::memory_order_relaxed));
}

// A file in `dir` holding `bytes`, synced to the disk, not yet under its final name.
struct TemporaryFile {
  fs::path path;
  std::error_code error;
};

TemporaryFile write_temporary(const fs::path& dir, std::string_view bytes, DiskSync& disk) {
  TemporaryFile temp;
  int raw = -1;
  // Another process sharing the directory could hold the same name; try a few others.
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    temp.path = dir / temporary_name();
    raw = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    temp.error = last_error();
    return temp;
  }
  Fd fd(raw);
  temp.error = write_all(fd.get(), bytes);
  if (!temp.error && disk.sync(fd.get()) != 0) temp.error = last_error();
  if (const auto closed = fd.close(); !temp.error) temp.error = closed;
  if (temp.error) ::unlink(temp.path.c_str());
  return temp;
}

// Makes a rename in `dir` durable. File systems that cannot sync a directory say EINVAL;
// there is nothing more to do on those.
std::error_code sync_directory(const fs::path& dir, DiskSync& disk) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (disk.sync(fd.get()) != 0 && errno != EINVAL) return last_error();
  return {};
}

}  // namespace

int DiskSync::sync(int fd) { return ::fsync(fd); }

SnapshotStore::SnapshotStore(fs::path dir, std::shared_ptr<platform::BlockingPool> io,
                             std::shared_ptr<DiskSync> disk)
    : dir_(std::move(dir)),
      io_(io ? std::move(io) : std::make_shared<platform::BlockingPool>(kIoThreads)),
      disk_(disk ? std::move(disk) : std::make_shared<DiskSync>()) {
  std::error_code ignored;
  fs::create_directories(dir_, ignored);
  remove_unfinished_writes();
  LOG_INFO("SNAPSHOT STORE: initialized at {}", platform::debug_quote(dir_.native()));
}

void SnapshotStore::remove_unfinished_writes() {
  // Only our own temporary names, only directly in the directory, only plain files.
  std::error_code error;
  for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    std::error_code type_error;
    if (name.starts_with(kTemporaryPrefix) && it->is_regular_file(type_error)) {
      std::error_code remove_error;
      fs::remove(it->path(), remove_error);
    }
  }
}

std::optional<fs::path> SnapshotStore::path_to_file(std::string_view key) const {
  std::string name;
  name.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c == '.' && i + 1 < key.size() && key[i + 1] == '.') {
      name += '_';
      ++i;
    } else if (c == '/' || c < 0x20) {
      // "/" is the only separator here; control characters, NUL above all, have no place in
      // a file name.
      name += '_';
    } else {
      name += static_cast<char>(c);
    }
  }
  if (name.empty() || name == ".") return std::nullopt;
  return dir_ / name;
}

std::mutex& SnapshotStore::file_lock(const fs::path& file) {
  return file_locks_[std::hash<std::string_view>{}(file.native()) % kFileLockStripes];
}

Blob SnapshotStore::get(std::string_view key) {
  if (auto cached = cache_.get(key)) return *cached;
  const auto file = path_to_file(key);
  if (!file) return nullptr;
  Blob blob;
  {
    const std::lock_guard lock(file_lock(*file));
    // A put or another load may have finished while this call waited.
    if (auto cached = cache_.get(key)) return *cached;
    auto bytes = read_file(*file);
    if (!bytes) return nullptr;
    blob = std::make_shared<const std::string>(std::move(*bytes));
    cache_.insert_or_assign(key, blob);
  }
  LOG_INFO("SNAPSHOT LOADED from disk: path={} size={}", key, blob->size());
  return blob;
}

// (The work is named before it is awaited: g++ 12 frees a temporary inside a co_await
// expression too early.)
boost::asio::awaitable<Blob> SnapshotStore::load(std::string key) {
  if (auto cached = cache_.get(key)) co_return *cached;
  auto read = [this, key = std::move(key)] { return get(key); };
  Blob blob = co_await io_->run(std::move(read));
  co_return blob;
}

boost::asio::awaitable<PutOutcome> SnapshotStore::save(std::string key, Blob blob) {
  auto write = [this, key = std::move(key), blob = std::move(blob)]() mutable {
    return put(key, std::move(blob));
  };
  const PutOutcome outcome = co_await io_->run(std::move(write));
  co_return outcome;
}

PutOutcome SnapshotStore::put(std::string_view key, Blob blob) {
  const auto file = path_to_file(key);
  if (!file) return PutOutcome::Refused;
  const std::size_t size = blob->size();

  auto temp = write_temporary(dir_, *blob, *disk_);
  std::error_code error = temp.error;
  {
    const std::lock_guard lock(file_lock(*file));
    if (!error && ::rename(temp.path.c_str(), file->c_str()) != 0) {
      error = last_error();
      ::unlink(temp.path.c_str());
    }
    cache_.insert_or_assign(key, std::move(blob));
  }
  if (!error) error = sync_directory(dir_, *disk_);

  if (error) {
    LOG_WARN("SNAPSHOT STORE: failed to write {}: {}", file->native(), error.message());
  }
  LOG_INFO("SNAPSHOT STORED: path={} size={} file={}", key, size, file->native());
  return error ? PutOutcome::WriteFailed : PutOutcome::Stored;
}

}  // namespace synchronizer_node::node
