/*
 * Empties the engine's shared message queue into a vector, taking each message out front first
 * under the queue's exclusive lock.
 */
#include "networking/consensus/consensus_engine.hpp"

#include <iterator>
#include <mutex>

namespace networking::consensus {

std::vector<ValidatorMessage> ConsensusEngine::drain_messages() {
  // Held across the move and the clear, so no other holder of this mutex sees a half-drained
  // queue.
  std::unique_lock lock(message_queue->mutex);
  std::vector<ValidatorMessage> drained(std::make_move_iterator(message_queue->messages.begin()),
                                        std::make_move_iterator(message_queue->messages.end()));
  message_queue->messages.clear();
  return drained;
}

}  // namespace networking::consensus
