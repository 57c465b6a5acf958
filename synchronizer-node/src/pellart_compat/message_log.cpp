/*
 * Keeps an island's logged texts in a deque with a running byte total. It evicts from the front on
 * append, filters by wrap-around seq order when trimming and writing SYNC output, and joins the
 * stored texts without writing any JSON again.
 */
#include "synchronizer_node/pellart_compat/message_log.hpp"

#include <algorithm>

namespace synchronizer_node::pellart_compat {

void MessageLog::append(std::string text, std::optional<std::uint32_t> seq) {
  text_bytes_ += text.size();
  entries_.push_back(LogEntry{std::move(text), seq});
  while (entries_.size() > kMaxLoggedMessages ||
         (text_bytes_ > kMaxLoggedBytes && entries_.size() > 1)) {
    text_bytes_ -= entries_.front().text.size();
    entries_.pop_front();
  }
}

std::size_t MessageLog::trim_before(std::uint32_t snapshot_seq) {
  std::erase_if(entries_, [&](const LogEntry& entry) {
    // Entries without a seq are never trimmed.
    if (entry.seq && seq_before(*entry.seq, snapshot_seq)) {
      text_bytes_ -= entry.text.size();
      return true;
    }
    return false;
  });
  return entries_.size();
}

void MessageLog::write_all(std::string& out) const {
  out.reserve(out.size() + text_bytes_ + entries_.size() + 2);
  out += '[';
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) out += ',';
    out += entries_[i].text;
  }
  out += ']';
}

std::size_t MessageLog::write_after(std::uint32_t snapshot_seq, std::string& out) const {
  std::size_t selected = 0;
  out += '[';
  for (const LogEntry& entry : entries_) {
    // An equal seq does not count as after, so the entry carrying the snapshot seq itself is left
    // out.
    if (!entry.seq || !seq_after(*entry.seq, snapshot_seq)) continue;
    if (selected++ != 0) out += ',';
    out += entry.text;
  }
  out += ']';
  return selected;
}

}  // namespace synchronizer_node::pellart_compat
