#include "networking/consensus/own_vote_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

namespace networking::consensus {

namespace {

// A log far larger than any validator writes between two rewrites is not read.
constexpr std::size_t kMaxFileBytes = 64u << 20;

std::string failure(std::string_view what, const std::filesystem::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

void put_u64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

std::vector<std::uint8_t> encode(std::span<const OwnVoteLog::Entry> entries) {
  std::vector<std::uint8_t> bytes(entries.size() * OwnVoteLog::kRecordSize);
  std::uint8_t* out = bytes.data();
  for (const OwnVoteLog::Entry& entry : entries) {
    put_u64(out, entry.height);
    put_u64(out + 8, entry.view);
    std::copy(entry.hash.begin(), entry.hash.end(), out + 16);
    out += OwnVoteLog::kRecordSize;
  }
  return bytes;
}

// Writes all of `bytes`, and flushes them to the device when asked; errno on failure.
int write_all(int fd, std::span<const std::uint8_t> bytes, OwnVoteLog::Durability durability) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  if (durability == OwnVoteLog::Durability::PageCache) return 0;
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Makes the name of a file just created or renamed in place durable: without it a crash of
// the machine can lose the file and every vote recorded in it.
void sync_directory_of(const std::filesystem::path& path) {
  const std::filesystem::path directory =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

boost::system::result<std::shared_ptr<OwnVoteLog>, std::string> OwnVoteLog::open(
    std::filesystem::path path, Durability durability) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (durability == Durability::Device) sync_directory_of(path);
  } else if (errno == EEXIST) {
    fd = open_for_append(path);
  }
  if (fd < 0) return failure("cannot open the vote record", path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return failure("cannot read the vote record", path, error);
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size > kMaxFileBytes) {
    ::close(fd);
    return fmt::format("the vote record {} is too large ({} bytes)", path.string(), size);
  }
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got < 0 ? errno : EIO;
      ::close(fd);
      return failure("cannot read the vote record", path, error);
    }
    done += static_cast<std::size_t>(got);
  }
  const std::size_t whole = size / kRecordSize * kRecordSize;
  if (whole != size && (::ftruncate(fd, static_cast<off_t>(whole)) != 0 || ::fdatasync(fd) != 0)) {
    const int error = errno;
    ::close(fd);
    return failure("cannot cut the torn end of the vote record", path, error);
  }
  std::vector<Entry> entries(whole / kRecordSize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t* in = bytes.data() + i * kRecordSize;
    entries[i].height = get_u64(in);
    entries[i].view = get_u64(in + 8);
    std::copy(in + 16, in + kRecordSize, entries[i].hash.begin());
  }
  return std::shared_ptr<OwnVoteLog>(new OwnVoteLog(std::move(path), durability, fd, std::move(entries)));
}

OwnVoteLog::~OwnVoteLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<OwnVoteLog::Entry> OwnVoteLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

boost::system::result<void, std::string> OwnVoteLog::append(const Entry& entry) {
  std::lock_guard lock(mutex_);
  if (const int error = write_all(fd_, encode(std::span(&entry, 1)), durability_); error != 0) {
    return failure("cannot write the vote record", path_, error);
  }
  entries_.push_back(entry);
  ++records_in_file_;
  return {};
}

boost::system::result<void, std::string> OwnVoteLog::prune(std::uint64_t committed_height) {
  std::lock_guard lock(mutex_);
  std::uint64_t promised = 0;
  bool kept = false;
  for (const Entry& entry : entries_) {
    if (entry.height == kPromiseHeight) promised = std::max(promised, entry.view);
  }
  std::erase_if(entries_, [&](const Entry& entry) {
    if (entry.height == kPromiseHeight && entry.view == promised && !kept) {
      kept = true;
      return false;
    }
    return entry.height <= committed_height;
  });
  if (records_in_file_ < kRewriteAt || entries_.size() * 2 > records_in_file_) return {};
  // A new file with what is left, synced and renamed over the old one, then the directory
  // synced: a crash at any point leaves the old file or the new one, whole.
  std::filesystem::path temporary = path_;
  temporary += ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failure("cannot rewrite the vote record", temporary, errno);
  int error = write_all(fd, encode(entries_), durability_);
  ::close(fd);
  if (error == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failure("cannot rewrite the vote record", path_, error);
  }
  sync_directory_of(path_);
  // The old descriptor names the replaced file: appends through it would be lost, so without
  // a new one every later append fails (and no vote is signed).
  const int reopened = open_for_append(path_);
  const int error_of_reopen = errno;
  ::close(fd_);
  fd_ = reopened;
  if (reopened < 0) return failure("cannot reopen the vote record", path_, error_of_reopen);
  records_in_file_ = entries_.size();
  return {};
}

}  // namespace networking::consensus
