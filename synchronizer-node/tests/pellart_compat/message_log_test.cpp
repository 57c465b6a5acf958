/*
 * Tests the bounded log of stamped entries. It holds at most kMaxLoggedMessages entries and
 * kMaxLoggedBytes of text, drops the oldest when either is exceeded, and keeps a running text byte
 * count. Seqs are compared in 32-bit serial order so trimming and writing the entries after a seq
 * work across the wrap. Entries without a seq survive trimming and are written only by write_all.
 */
#include "synchronizer_node/pellart_compat/message_log.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace synchronizer_node::pellart_compat {
namespace {

// Builds the same text stamped_entry gives for an empty payload at time 1.0.
std::string entry_text(std::uint32_t seq) { return "[1.0," + std::to_string(seq) + "]"; }

std::vector<std::string> texts(const MessageLog& log) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < log.size(); ++i) out.push_back(log[i].text);
  return out;
}

TEST(SeqOrder, ComparesAcrossTheWrap) {
  struct Case {
    std::uint32_t seq, base;
    bool after, before;
  };
  // Order follows the signed 32-bit difference: 3 comes after 4294967290 across the wrap,
  // 0x80000004 is after 5 since the gap is just under half the range, and 0x80000005, exactly
  // half, counts as before. A seq equal to the base is neither.
  const Case cases[] = {
      {3, 4294967290u, true, false},           {4294967290u, 4294967290u, false, false},
      {4294967289u, 4294967290u, false, true}, {4294967295u, 4294967290u, true, false},
      {5, 5, false, false},                    {4, 5, false, true},
      {0x80000004u, 5, true, false},           {0x80000005u, 5, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seq_after(c.seq, c.base), c.after) << c.seq << " vs " << c.base;
    EXPECT_EQ(seq_before(c.seq, c.base), c.before) << c.seq << " vs " << c.base;
  }
}

TEST(MessageLog, TheEntryBeyondTheCapDropsTheOldest) {
  MessageLog log;
  for (std::uint32_t seq = 0; seq < kMaxLoggedMessages; ++seq) log.append(entry_text(seq), seq);
  ASSERT_EQ(log.size(), kMaxLoggedMessages);
  // The extra entry has no seq, yet it still counts toward the cap.
  log.append("[9]", std::nullopt);
  EXPECT_EQ(log.size(), kMaxLoggedMessages);
  EXPECT_EQ(log[0].text, entry_text(1));
  EXPECT_EQ(log.back().text, "[9]");
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < log.size(); ++i) bytes += log[i].text.size();
  // text_bytes stays equal to the sum of the remaining texts after the drop.
  EXPECT_EQ(log.text_bytes(), bytes);
}

// Four entries of 16 MiB fill the byte budget exactly; one byte more drops the oldest.
TEST(MessageLog, TheByteBeyondTheTextBudgetDropsTheOldest) {
  MessageLog log;
  const std::string quarter(kMaxLoggedBytes / 4, 'x');
  for (std::uint32_t seq = 0; seq < 4; ++seq) log.append(quarter, seq);
  ASSERT_EQ(log.size(), 4u);
  ASSERT_EQ(log.text_bytes(), kMaxLoggedBytes);
  // One byte over drops just the oldest quarter, not more.
  log.append("y", 4);
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].seq, 1u);
  EXPECT_EQ(log.back().text, "y");
  EXPECT_EQ(log.text_bytes(), kMaxLoggedBytes - quarter.size() + 1);
}

TEST(MessageLog, TrimKeepsTheSnapshotSeqOnwardsAndEntriesWithoutSeq) {
  MessageLog log;
  log.append("[]", std::nullopt);
  // The loop runs from six below the wrap up to 10, with a seqless entry slipped in after seq 2.
  for (std::uint32_t seq = 4294967290u; seq != 11; ++seq) {
    log.append(entry_text(seq), seq);
    if (seq == 2) log.append("[\"one\"]", std::nullopt);
  }
  // trim_before returns the number of entries left, 8: the two seqless ones and seqs 5 to 10,
  // after the eleven older seqs are removed.
  EXPECT_EQ(log.trim_before(5), 8u);
  std::vector<std::string> expected = {"[]", "[\"one\"]"};
  for (std::uint32_t seq = 5; seq <= 10; ++seq) expected.push_back(entry_text(seq));
  EXPECT_EQ(texts(log), expected);
  std::size_t bytes = 0;
  for (const std::string& text : expected) bytes += text.size();
  EXPECT_EQ(log.text_bytes(), bytes);
}

TEST(MessageLog, WritesAllOrOnlyTheEntriesAfterASeq) {
  MessageLog log;
  std::string out;
  // An empty log still writes an empty JSON array.
  log.write_all(out);
  EXPECT_EQ(out, "[]");

  for (std::uint32_t seq : {4294967289u, 4294967290u, 4294967295u, 0u, 3u}) {
    log.append(entry_text(seq), seq);
  }
  log.append("[7]", std::nullopt);
  std::string prefixed(1, 'x');
  // write_all appends to the string, keeping what was already there.
  log.write_all(prefixed);
  EXPECT_EQ(prefixed, "x[[1.0,4294967289],[1.0,4294967290],[1.0,4294967295],[1.0,0],[1.0,3],[7]]");

  out.clear();
  // write_after skips seqless entries and returns how many it wrote.
  EXPECT_EQ(log.write_after(4294967290u, out), 3u);
  EXPECT_EQ(out, "[[1.0,4294967295],[1.0,0],[1.0,3]]");

  out.clear();
  // When no seq comes after the given one, the output is an empty array and the count is 0.
  EXPECT_EQ(log.write_after(3, out), 0u);
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
