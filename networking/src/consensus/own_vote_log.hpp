// The votes this validator signed, kept on disk beside its block store: a validator that
// restarts between its vote and the commit must not sign a second block at a height and view it
// already voted at, which its peers would take as an equivocation and eject it for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "platform/digest.hpp"

namespace networking::consensus {

class OwnVoteLog {
 public:
  struct Entry {
    std::uint64_t height = 0;
    std::uint64_t view = 0;
    platform::Sha256Digest hash{};
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Records are 48 bytes: height and view, 8 bytes big-endian each, then the block hash.
  static constexpr std::size_t kRecordSize = 48;
  // No vote is ever cast at height 0: a record there is a promise to vote in no view below its
  // view (a view change this validator asked for), with a zero hash. Pruning keeps the highest.
  static constexpr std::uint64_t kPromiseHeight = 0;
  // The file is rewritten without the committed heights once it holds this many records.
  static constexpr std::size_t kRewriteAt = 1024;

  // How far an append goes before it returns: to the device (what a validator needs to survive
  // a power loss or a crash of the machine), or to the page cache (enough for a process that
  // stops; for simulations and tests, where a sync costs milliseconds per vote).
  enum class Durability { Device, PageCache };

  // Opens the log at `path`, creating it when absent, and reads what it holds. A torn last
  // record (a crash in the middle of an append, before the vote went out) is cut off.
  static boost::system::result<std::shared_ptr<OwnVoteLog>, std::string> open(
      std::filesystem::path path, Durability durability = Durability::Device);

  OwnVoteLog(const OwnVoteLog&) = delete;
  OwnVoteLog& operator=(const OwnVoteLog&) = delete;
  ~OwnVoteLog();

  // The records held, oldest first.
  std::vector<Entry> entries() const;

  // Appends one record and returns once it is durable: only then may the vote be sent.
  boost::system::result<void, std::string> append(const Entry& entry);

  // Forgets the records at or below `committed_height` (no vote can be cast there again) but
  // the highest promise; the file is rewritten, a new one renamed over the old, once it has
  // grown to kRewriteAt records.
  boost::system::result<void, std::string> prune(std::uint64_t committed_height);

 private:
  OwnVoteLog(std::filesystem::path path, Durability durability, int fd, std::vector<Entry> entries)
      : path_(std::move(path)),
        durability_(durability),
        fd_(fd),
        entries_(std::move(entries)),
        records_in_file_(entries_.size()) {}

  std::filesystem::path path_;
  Durability durability_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::vector<Entry> entries_;
  std::size_t records_in_file_ = 0;
};

}  // namespace networking::consensus
