/*
 * Caps block-range requests at kMaxHeights heights and writes sync messages as readable text for
 * logs. Each record type has an append overload that drives a temporary DebugWriter. The writer
 * opens with the type name, separates fields with commas, and closes the braces in its destructor.
 * debug_string for a SyncMessage wraps the payload's text in its variant name, while the per-type
 * overloads give the bare record.
 */
#include "networking/sync_protocol/messages.hpp"

#include <iterator>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace networking::sync_protocol {

BlockRangeRequest::BlockRangeRequest(std::uint64_t from, std::uint64_t to) noexcept
    : from_height(from), to_height(to) {
  // The range from..from+kSpan is inclusive, so it holds kMaxHeights heights. At 50 heights, a
  // request for 100..500 is cut to 100..149.
  constexpr std::uint64_t kSpan = kMaxHeights - 1;
  // Saturates instead of adding, so a `from` within kSpan of the maximum cannot wrap `last` around
  // to a small number.
  const std::uint64_t last = from > std::numeric_limits<std::uint64_t>::max() - kSpan
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : from + kSpan;
  // Only the upper end is capped; a `to` below `from` is kept as given.
  if (to_height > last) to_height = last;
}

namespace {

// Declared ahead because DebugWriter's vector writer calls append for BlockMessage items before
// that overload is defined.
void append(std::string& out, const BlockMessage& block);

// Writes one record's text form: `Name { a: 1, b: [2, 3] }`.
class DebugWriter {
 public:
  DebugWriter(std::string& out, std::string_view type_name) : out_(out) {
    out_.append(type_name);
    out_.append(" { ");
  }
  // The writer lives until the end of the full expression in append, so " }" is written after
  // every chained field.
  ~DebugWriter() { out_.append(" }"); }
  DebugWriter(const DebugWriter&) = delete;
  DebugWriter& operator=(const DebugWriter&) = delete;

  template <typename T>
  DebugWriter& field(std::string_view name, const T& value) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    write(value);
    return *this;
  }

 private:
  void write(std::uint64_t number) { fmt::format_to(std::back_inserter(out_), "{}", number); }
  void write(bool flag) { out_.append(flag ? "true" : "false"); }
  // Text is passed through debug_quote rather than written raw.
  void write(const std::string& text) { out_.append(platform::debug_quote(text)); }
  template <typename Item>
  void write(const std::vector<Item>& items) {
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out_.append(", ");
      // Byte vectors such as hashes are written as decimal numbers, one per byte; any other item
      // type is written through its append overload.
      if constexpr (std::is_same_v<Item, std::uint8_t>) {
        fmt::format_to(std::back_inserter(out_), "{}", items[i]);
      } else {
        append(out_, items[i]);
      }
    }
    out_.push_back(']');
  }

  std::string& out_;
  bool first_ = true;
};

void append(std::string& out, const BlockMessage& block) {
  DebugWriter(out, "BlockMessage")
      .field("height", block.height)
      .field("block_hash", block.block_hash)
      .field("block_bytes", block.block_bytes)
      .field("proposer_peer_id", block.proposer_peer_id);
}

void append(std::string& out, const StatusResponse& status) {
  DebugWriter(out, "StatusResponse")
      .field("height", status.height)
      .field("head_hash", status.head_hash)
      .field("genesis_hash", status.genesis_hash)
      .field("peer_id", status.peer_id);
}

void append(std::string& out, const BlockRangeRequest& request) {
  DebugWriter(out, "BlockRangeRequest")
      .field("from_height", request.from_height)
      .field("to_height", request.to_height);
}

void append(std::string& out, const BlockRangeResponse& response) {
  DebugWriter(out, "BlockRangeResponse")
      .field("from_height", response.from_height)
      .field("to_height", response.to_height)
      .field("blocks", response.blocks)
      .field("has_more", response.has_more);
}

template <typename Record>
std::string text_of(const Record& record) {
  std::string out;
  append(out, record);
  return out;
}

}  // namespace

std::string debug_string(const SyncMessage& message) {
  return std::visit(
      [](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, SyncMessage::GetStatus>) {
          return "GetStatus";
        } else {
          // Picks the variant's wire name, which differs from the record's type name inside the
          // parentheses, e.g. "GetBlockRange(BlockRangeRequest { ... })".
          constexpr std::string_view name = std::is_same_v<T, StatusResponse>      ? "Status"
                                            : std::is_same_v<T, BlockRangeRequest> ? "GetBlockRange"
                                                                                   : "BlockRange";
          std::string out(name);
          out.push_back('(');
          append(out, payload);
          out.push_back(')');
          return out;
        }
      },
      message.value);
}

std::string debug_string(const StatusResponse& status) { return text_of(status); }
std::string debug_string(const BlockRangeRequest& request) { return text_of(request); }
std::string debug_string(const BlockRangeResponse& response) { return text_of(response); }
std::string debug_string(const BlockMessage& block) { return text_of(block); }

}  // namespace networking::sync_protocol
