// The message log of one island: the logged messages as their written JSON texts, oldest
// first, at most kMaxLoggedMessages of them and at most kMaxLoggedBytes of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace synchronizer_node::pellart_compat {

inline constexpr std::size_t kMaxLoggedMessages = 10000;
// Clients choose what they send (up to the 16 MiB message limit), so the count alone would let
// one island hold 10000 such messages; past this many bytes of text the oldest entries go, as
// past the count.
inline constexpr std::size_t kMaxLoggedBytes = std::size_t{64} << 20;

// Wrap-around order of sequence numbers: `seq` comes after `base` when the 32-bit difference,
// read as signed, is positive. Half the number space lies on each side.
constexpr bool seq_after(std::uint32_t seq, std::uint32_t base) {
  return static_cast<std::int32_t>(seq - base) > 0;
}
constexpr bool seq_before(std::uint32_t seq, std::uint32_t base) {
  return static_cast<std::int32_t>(seq - base) < 0;
}

// One logged message: the JSON array exactly as it was relayed, and its sequence number when
// it carries one (every array of two or more elements does, at index 1). Arrays shorter than
// that have none and are never selected or trimmed by sequence number.
struct LogEntry {
  std::string text;
  std::optional<std::uint32_t> seq;
};

// Lives inside its island and is guarded by the island lock. Entries are kept as text so that a
// SYNC joins them without writing any JSON again.
class MessageLog {
 public:
  // Appends one entry; then the oldest entries go while the log holds more than
  // kMaxLoggedMessages entries or more than kMaxLoggedBytes of text (the new entry stays).
  void append(std::string text, std::optional<std::uint32_t> seq);

  // Removes every entry whose sequence number precedes `snapshot_seq`; returns how many remain.
  std::size_t trim_before(std::uint32_t snapshot_seq);

  // Writes "[e1,e2,...]" with every entry.
  void write_all(std::string& out) const;
  // Writes "[...]" with the entries whose sequence number follows `snapshot_seq`; returns their
  // number.
  std::size_t write_after(std::uint32_t snapshot_seq, std::string& out) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const LogEntry& operator[](std::size_t i) const { return entries_[i]; }
  const LogEntry& back() const { return entries_.back(); }
  // Bytes of entry text held, for sizing the texts built from the log.
  std::size_t text_bytes() const { return text_bytes_; }

 private:
  std::deque<LogEntry> entries_;
  std::size_t text_bytes_ = 0;
};

}  // namespace synchronizer_node::pellart_compat
