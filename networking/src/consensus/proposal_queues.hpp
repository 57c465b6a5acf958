// What waits to go into this validator's next block proposal: credit updates, session records
// and software releases, and what the last proposal took from them until its height commits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "networking/consensus/locked.hpp"
#include "networking/messages/block.hpp"
#include "platform/digest.hpp"
#include "platform/lockfree_queue.hpp"

namespace networking::consensus {

// A proposal's credit updates and session records take at most this many bytes of encoding,
// so that the whole block stays within one gossip message of the overlay (64 KiB, with room for
// the block's other fields, its releases and the message's own envelope).
inline constexpr std::size_t kMaxPayloadBytes = 56 * 1024;
// A proposal takes at most this many credit updates and session records; the rest wait for the
// next block.
inline constexpr std::size_t kMaxPayloadPerBlock = 1000;

// What one proposal takes from the credit and session queues.
struct ProposalPayload {
  std::vector<CreditUpdate> credit_updates;
  std::vector<SessionRecord> session_records;
};

// What the last proposal took from the queues, until its height commits.
struct Proposal {
  std::uint64_t height = 0;
  platform::Sha256Digest hash{};
  ProposalPayload payload;
};

// The queues of one engine and its last proposal. The credit and session queues are lock-free;
// the release queue and the proposal each sit behind a lock of their own, held for one step.
// Safe from any thread.
class ProposalQueues {
 public:
  void queue_credit_update(CreditUpdate update) { credit_update_queue_.push(std::move(update)); }
  void queue_session_record(SessionRecord record) {
    session_record_queue_.push(std::move(record));
  }
  // Momentary.
  std::size_t pending_updates_count() const { return credit_update_queue_.size(); }

  // Takes up to kMaxPayloadPerBlock credit updates, then as many session records, whose
  // encodings fit in kMaxPayloadBytes together. The value that would overflow the budget goes
  // back to its queue (behind what others queued meanwhile) for the next block; one that could
  // not fit even an empty block is dropped (an ERROR line), as it would otherwise stop its
  // queue for good.
  ProposalPayload take_payload();
  // Queues a payload again, after what is queued.
  void give_back(ProposalPayload payload);

  // Queues a release unless one with the same version is queued; the check and the append are
  // one step.
  void queue_release_update(ReleaseUpdate release);
  // Removes every queued release of `version`, once it has been applied.
  void clear_applied_release(std::string_view version);
  std::size_t pending_release_count() const;
  // A copy of the queued releases, in queueing order; they stay queued until cleared.
  std::vector<ReleaseUpdate> releases() const { return release_queue_.get(); }

  // Records `proposal` as the last one unless that very block (height and hash) is recorded;
  // true when recorded now (and only then moved from).
  bool record_proposal(Proposal&& proposal);
  // Once the chain reached the last proposal's height (the committed height is read under the
  // proposal's lock): forgets it, and when another block than the proposal's was committed
  // there (finalized_hash(height) differs), queues its payload again.
  void settle(const std::atomic<std::uint64_t>& committed_height,
              const std::function<platform::Sha256Digest(std::uint64_t)>& finalized_hash);

 private:
  platform::LockFreeQueue<CreditUpdate> credit_update_queue_;
  platform::LockFreeQueue<SessionRecord> session_record_queue_;
  // Releases waiting to be proposed.
  Locked<std::vector<ReleaseUpdate>> release_queue_;
  Locked<std::optional<Proposal>> proposal_;
};

}  // namespace networking::consensus
