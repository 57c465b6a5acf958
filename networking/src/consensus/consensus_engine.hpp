// A small holder of the credit-ledger handle and a queue of validator messages.
#pragma once

#include <deque>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "networking/credit_ledger.hpp"
#include "networking/messages.hpp"

namespace networking::consensus {

// Safe from any thread: the queue is behind its own reader-writer lock.
class ConsensusEngine {
 public:
  struct MessageQueue {
    std::shared_mutex mutex;
    std::deque<ValidatorMessage> messages;
  };

  explicit ConsensusEngine(std::shared_ptr<CreditLedger> credit_ledger)
      : credit_ledger(std::move(credit_ledger)), message_queue(std::make_shared<MessageQueue>()) {}

  // Every queued message, front first; the queue is left empty.
  std::vector<ValidatorMessage> drain_messages();

  // The credit ledger outside this library; nothing here calls it.
  std::shared_ptr<CreditLedger> credit_ledger;
  // Shared with whoever feeds the engine messages.
  std::shared_ptr<MessageQueue> message_queue;
};

}  // namespace networking::consensus
