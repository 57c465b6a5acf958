// What validators say to each other on the overlay's gossip topic: block proposals, votes and
// view-change requests, each in one small record.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "networking/consensus/view_change.hpp"
#include "networking/consensus/vote.hpp"
#include "networking/messages/block.hpp"
#include "platform/binary_record.hpp"
#include "platform/bytes.hpp"

namespace networking::validator {

// One gossip payload, in the binary record form: the u32 index of the kind (0 a proposal,
// 1 a vote, 2 a view-change request), then its record. Nothing names the sender: the overlay
// tells who authored a message (its gossip signature), and a proposal's proposer is that
// author's validator.
struct ConsensusMessage {
  // A block its proposer offers for votes; the block carries its height and view.
  struct Proposal {
    Block block;
    static constexpr std::string_view record_name = "struct Proposal";
    template <class Self, class Sink>
    static void record_fields(Self& self, Sink& sink) {
      sink(self.block);
    }
    friend bool operator==(const Proposal&, const Proposal&) = default;
  };

  std::variant<Proposal, consensus::CommitVote, consensus::ViewChangeMessage> value;

  static constexpr std::string_view record_name = "enum ConsensusMessage";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.value);
  }
  friend bool operator==(const ConsensusMessage&, const ConsensusMessage&) = default;

  std::vector<std::uint8_t> encode() const { return platform::encode_record(*this); }
  // Refuses what the record rules refuse and bytes after the record: the topic also carries
  // payloads that are not ours (the mesh's repair announcements, another program's), and
  // nothing but a whole message is taken.
  static platform::DecodeResult<ConsensusMessage> decode(platform::ByteView bytes);
};

}  // namespace networking::validator
