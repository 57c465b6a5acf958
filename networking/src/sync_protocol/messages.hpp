// The block-sync messages: what a validator that fell behind asks its peers, and their answers.
// A request is a SyncMessage and so is its response; both travel in the binary record encoding
// (see codec.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "networking/consensus_bridge.hpp"

namespace networking::sync_protocol {

// The answer to GetStatus.
struct StatusResponse {
  // The responder's chain height.
  std::uint64_t height = 0;
  // Hash of the responder's highest block (empty when it has none it can read).
  std::vector<std::uint8_t> head_hash;
  // Hash of the responder's genesis block (empty when it has none).
  std::vector<std::uint8_t> genesis_hash;
  // The responder's overlay peer id.
  std::string peer_id;

  static constexpr std::string_view record_name = "struct StatusResponse";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.height, self.head_hash, self.genesis_hash, self.peer_id);
  }
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

// Heights from_height to to_height, both included.
struct BlockRangeRequest {
  // One request asks for at most this many heights when it is built with the constructor.
  static constexpr std::uint64_t kMaxHeights = 50;

  BlockRangeRequest() = default;
  // Keeps from_height and clamps to_height to from_height + 49 (saturating at 2^64 - 1), so
  // the request covers at most kMaxHeights heights; a to_height below from_height is kept.
  // A decoded request carries whatever its sender wrote: set the fields to build one as is.
  BlockRangeRequest(std::uint64_t from_height, std::uint64_t to_height) noexcept;

  std::uint64_t from_height = 0;
  std::uint64_t to_height = 0;

  static constexpr std::string_view record_name = "struct BlockRangeRequest";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.from_height, self.to_height);
  }
  friend bool operator==(const BlockRangeRequest&, const BlockRangeRequest&) = default;
};

// The answer to GetBlockRange.
struct BlockRangeResponse {
  // First and last height of the answered range.
  std::uint64_t from_height = 0;
  std::uint64_t to_height = 0;
  // The stored blocks of that range in ascending height order; missing heights are left out.
  std::vector<BlockMessage> blocks;
  // The responder holds more of the requested range than this answer carries.
  bool has_more = false;

  static constexpr std::string_view record_name = "struct BlockRangeResponse";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.from_height, self.to_height, self.blocks, self.has_more);
  }
  friend bool operator==(const BlockRangeResponse&, const BlockRangeResponse&) = default;
};

// A request or a response. On the wire: the u32 index of the alternative (0 GetStatus,
// 1 Status, 2 GetBlockRange, 3 BlockRange), then its record.
struct SyncMessage {
  // Asks for the peer's StatusResponse; carries nothing.
  struct GetStatus {
    friend bool operator==(const GetStatus&, const GetStatus&) = default;
  };

  // GetStatus, Status, GetBlockRange, BlockRange.
  std::variant<GetStatus, StatusResponse, BlockRangeRequest, BlockRangeResponse> value;

  static constexpr std::string_view record_name = "enum SyncMessage";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.value);
  }
  friend bool operator==(const SyncMessage&, const SyncMessage&) = default;
};

// The diagnostic text forms, as request logs show them: GetStatus by its name alone, the other
// variants as their name with the record in parentheses, a record as its type name and
// "{ field: value, ... }"; numbers in decimal, texts quoted with escapes, byte strings and lists
// as their items between square brackets:
//   GetBlockRange(BlockRangeRequest { from_height: 1, to_height: 50 })
std::string debug_string(const SyncMessage& message);
std::string debug_string(const StatusResponse& status);
std::string debug_string(const BlockRangeRequest& request);
std::string debug_string(const BlockRangeResponse& response);
std::string debug_string(const BlockMessage& block);

}  // namespace networking::sync_protocol
