// One iterative lookup of the peers closest to a key: the candidates, sorted by distance, are
// asked in turn with at most `parallelism` requests in flight; the lookup ends once the
// `num_results` closest candidates have answered, when no candidate is left to ask, or at the
// time limit. A failed candidate is dropped at once and the list is held to a fixed size, so a
// lookup costs memory in proportion to the candidates it holds. Time is passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "networking/libp2p/kad/routing_table.hpp"

namespace networking::libp2p::kad {

struct QueryConfig {
  std::size_t parallelism = 3;
  std::size_t num_results = 20;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // A request in flight for longer no longer holds back the others (its answer still counts).
  std::chrono::milliseconds peer_timeout = std::chrono::seconds(10);
};

class ClosestPeersQuery {
 public:
  enum class Step {
    contact,   // ask `peer`
    waiting,   // answers are awaited
    finished,  // the lookup is over (see timed_out())
  };
  struct Next {
    Step step = Step::waiting;
    std::optional<PeerId> peer;
  };

  ClosestPeersQuery(const Key& target, std::span<const PeerId> seeds, QueryConfig config,
                    TimePoint now);

  // The next thing to do; call until it is not `contact`.
  Next next(TimePoint now);
  // `peer` answered, naming `closer` peers (ours and the local id already left out).
  void on_success(const PeerId& peer, std::span<const PeerId> closer);
  void on_failure(const PeerId& peer);
  // Ends the lookup now (a record was found, say).
  void finish() noexcept { finished_ = true; }

  bool finished() const noexcept { return finished_; }
  bool timed_out() const noexcept { return timed_out_; }
  const Key& target() const noexcept { return target_; }
  TimePoint deadline() const noexcept { return deadline_; }
  // The peers that answered, closest first, at most num_results.
  std::vector<PeerId> closest() const;
  std::size_t in_flight() const noexcept;
  std::size_t candidates() const noexcept { return candidates_.size(); }
  // How many candidates the list may hold.
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  enum class State { fresh, waiting, unresponsive, succeeded };
  struct Candidate {
    Distance distance;
    PeerId peer;
    State state = State::fresh;
    TimePoint asked{};
  };

  void add(const PeerId& peer);
  Candidate* find(const PeerId& peer);
  void trim();

  Key target_;
  QueryConfig config_;
  TimePoint deadline_;
  std::size_t capacity_;
  std::vector<Candidate> candidates_;  // by distance
  std::vector<PeerId> failed_;         // not to be added again (bounded)
  bool finished_ = false;
  bool timed_out_ = false;
};

}  // namespace networking::libp2p::kad
