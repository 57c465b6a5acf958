/*
 * Fills block proposals from the engine's queues and settles what each proposal took once its
 * height commits. take_payload drains the two lock-free queues against one shared byte budget,
 * credit updates first, so session records get only what credit updates leave. record_proposal
 * keeps the payload of the last proposal. settle later either forgets that payload or, when
 * another block was finalized at its height, hands it to give_back, which pushes it onto the same
 * queues. Releases live apart in a locked vector and stay there until clear_applied_release
 * removes them.
 */
#include "networking/consensus/proposal_queues.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/vote.hpp"  // the log target
#include "platform/binary_record.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

namespace {

// Takes up to `limit` values whose encodings fit in what is left of `budget`, and charges them
// to it (see take_payload).
template <class T>
std::vector<T> take_up_to(platform::LockFreeQueue<T>& queue, std::size_t limit,
                          std::size_t& budget, std::string_view what) {
  std::vector<T> taken;
  while (taken.size() < limit) {
    std::optional<T> value = queue.pop();
    if (!value) break;
    const std::size_t size = platform::encoded_record_size(*value);
    // A value larger than the whole block budget is dropped rather than pushed back: pushed back,
    // it would end every later take at the same point and nothing behind it would ever be
    // proposed.
    if (size > kMaxPayloadBytes) {
      LOG_ERROR("Dropped a {} of {} bytes: no block can carry it (at most {} bytes of payload)",
                what, size, kMaxPayloadBytes);
      continue;
    }
    // A value that only misses what is left goes to the tail of its queue and ends this take.
    // Example: with 57000 of 57344 bytes spent on credit updates, a 400-byte session record goes
    // back and this block carries no session records.
    if (size > budget) {
      queue.push(std::move(*value));
      break;
    }
    budget -= size;
    taken.push_back(std::move(*value));
  }
  return taken;
}

}  // namespace

ProposalPayload ProposalQueues::take_payload() {
  ProposalPayload payload;
  std::size_t budget = kMaxPayloadBytes;
  // Credit updates spend the budget before session records see it. Each kind has its own count
  // limit, so one payload can hold up to twice kMaxPayloadPerBlock values.
  payload.credit_updates =
      take_up_to(credit_update_queue_, kMaxPayloadPerBlock, budget, "credit update");
  payload.session_records =
      take_up_to(session_record_queue_, kMaxPayloadPerBlock, budget, "session record");
  return payload;
}

void ProposalQueues::give_back(ProposalPayload payload) {
  // Each value goes to the tail, behind whatever was queued after the take.
  for (CreditUpdate& update : payload.credit_updates) queue_credit_update(std::move(update));
  for (SessionRecord& record : payload.session_records) queue_session_record(std::move(record));
}

void ProposalQueues::queue_release_update(ReleaseUpdate release) {
  // A release is known by its version alone; the look and the append are one step, so two
  // callers queueing one version queue it once.
  release_queue_.write([&](std::vector<ReleaseUpdate>& queue) {
    const bool duplicate = std::any_of(queue.begin(), queue.end(), [&](const ReleaseUpdate& held) {
      return held.version == release.version;
    });
    if (duplicate) {
      LOG_INFO("RELEASE ALREADY QUEUED: v{} (skipping duplicate)", release.version);
      return;
    }
    LOG_INFO("RELEASE QUEUED: v{} manifest_sha256={} proposer={}", release.version,
             hex8(release.manifest_sha256), release.proposer);
    queue.push_back(std::move(release));
  });
}

void ProposalQueues::clear_applied_release(std::string_view version) {
  const std::size_t removed = release_queue_.write([&](std::vector<ReleaseUpdate>& queue) {
    return std::erase_if(queue, [&](const ReleaseUpdate& held) { return held.version == version; });
  });
  // Logged only when something was removed, so clearing a version that was never queued is silent.
  if (removed != 0) LOG_INFO("RELEASE CLEARED: v{} removed from re-proposal queue", version);
}

std::size_t ProposalQueues::pending_release_count() const {
  return release_queue_.read([](const std::vector<ReleaseUpdate>& queue) { return queue.size(); });
}

bool ProposalQueues::record_proposal(Proposal&& proposal) {
  return proposal_.write([&](std::optional<Proposal>& recorded) {
    // Only an exact repeat (same height and hash) is refused. Any other proposal replaces the
    // recorded one, and the replaced payload is discarded without being queued again.
    if (recorded && recorded->height == proposal.height && recorded->hash == proposal.hash) {
      return false;
    }
    recorded = std::move(proposal);
    return true;
  });
}

void ProposalQueues::settle(
    const std::atomic<std::uint64_t>& committed_height,
    const std::function<platform::Sha256Digest(std::uint64_t)>& finalized_hash) {
  std::optional<Proposal> lost = proposal_.write([&](std::optional<Proposal>& proposal) {
    std::optional<Proposal> taken;
    // The committed height is loaded inside the write, so the check and the reset happen in one
    // locked step. A proposal at or below that height is always cleared; its payload is kept only
    // when the finalized hash differs. Example: proposal at 10, committed 10, same hash:
    // forgotten, nothing requeued.
    if (!proposal || proposal->height > committed_height.load()) return taken;
    if (finalized_hash(proposal->height) != proposal->hash) taken = std::move(proposal);
    proposal.reset();
    return taken;
  });
  if (!lost) return;
  LOG_INFO("Proposal at height {} was not committed: {} credit updates and {} session records "
           "queued again",
           lost->height, lost->payload.credit_updates.size(), lost->payload.session_records.size());
  // Runs after the proposal's lock is released, so the queue pushes never happen under it.
  give_back(std::move(lost->payload));
}

}  // namespace networking::consensus
