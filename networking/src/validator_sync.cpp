#include "networking/validator_sync.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "networking/consensus/hash_text.hpp"
#include "platform/binary_record.hpp"
#include "platform/log.hpp"

namespace networking {

namespace {

inline constexpr std::string_view kLogTarget = kValidatorSyncLogTarget;

// A backstop beside the rule that only awaited answers are kept: answers are never more than
// the requests out, which are a handful.
constexpr std::size_t kMaxQueuedInputs = 1024;

// What an answer answers: the peer, and the first height asked (none for a status).
using AnswerKey = std::pair<std::string, std::optional<std::uint64_t>>;

}  // namespace

using sync_protocol::BlockRangeRequest;
using sync_protocol::BlockRangeResponse;
using sync_protocol::StatusResponse;
using sync_protocol::SyncMessage;

ValidatorSync::ValidatorSync(BlockStore store, std::size_t max_response_bytes)
    : store_(std::move(store)), max_response_bytes_(max_response_bytes) {}

std::optional<SyncMessage> ValidatorSync::handle_sync_request(const SyncMessage& request) const {
  if (std::holds_alternative<SyncMessage::GetStatus>(request.value)) {
    return SyncMessage{status()};
  }
  if (const auto* asked = std::get_if<BlockRangeRequest>(&request.value)) {
    return SyncMessage{block_range(*asked)};
  }
  return std::nullopt;
}

StatusResponse ValidatorSync::status() const {
  StatusResponse status;
  status.height = store_.get_current_height();
  if (const auto head = store_.get_block(status.height)) {
    const auto hash = head->hash();
    status.head_hash.assign(hash.begin(), hash.end());
  }
  if (auto genesis = store_.get_genesis_hash()) status.genesis_hash = std::move(*genesis);
  status.peer_id = store_.local_peer_id();
  return status;
}

BlockRangeResponse ValidatorSync::block_range(const BlockRangeRequest& asked) const {
  BlockRangeResponse response;
  response.from_height = asked.from_height;
  response.to_height = asked.to_height;
  if (asked.to_height < asked.from_height) return response;

  const BlockRangeRequest bounded(asked.from_height, asked.to_height);
  response.to_height = bounded.to_height;
  response.has_more = bounded.to_height != asked.to_height;
  response.blocks = store_.get_range(bounded.from_height, bounded.to_height);

  // Keep the blocks whose answer fits, in order; the first that does not ends the answer just
  // below its height.
  std::size_t size = platform::encoded_record_size(SyncMessage{BlockRangeResponse{}});
  for (std::size_t kept = 0; kept < response.blocks.size(); ++kept) {
    size += platform::encoded_record_size(response.blocks[kept]);
    if (size <= max_response_bytes_) continue;
    const std::uint64_t dropped_height = response.blocks[kept].height;
    response.blocks.resize(kept);
    // An answer left without a block names its first height as its last: never a range that
    // runs backwards or wraps below zero.
    response.to_height = dropped_height > response.from_height ? dropped_height - 1
                                                               : response.from_height;
    response.has_more = true;
    break;
  }
  return response;
}


// --- Catch-up ---

std::string_view to_string(CatchupStop stop) noexcept {
  switch (stop) {
    case CatchupStop::at_target: return "at target";
    case CatchupStop::no_peers: return "no peers";
    case CatchupStop::no_quorum: return "no quorum";
    case CatchupStop::fetch_failed: return "fetch failed";
    case CatchupStop::diverged: return "diverged";
    case CatchupStop::apply_failed: return "apply failed";
    case CatchupStop::store_failed: return "store failed";
  }
  return "unknown";
}

struct ValidatorSync::Catchup {
  Catchup(std::shared_ptr<consensus::SimpleBFT> engine_,
          platform::ChannelSender<p2p::NetworkCommand> commands_, CatchupSettings settings_)
      : engine(std::move(engine_)), commands(std::move(commands_)), settings(settings_) {}

  std::shared_ptr<consensus::SimpleBFT> engine;
  platform::ChannelSender<p2p::NetworkCommand> commands;
  CatchupSettings settings;

  mutable std::mutex mutex;
  // The connected peers by their text form.
  std::map<std::string, libp2p::PeerId, std::less<>> connected;
  // The answers waited for, with how many of each.
  std::map<AnswerKey, std::size_t> awaited;
  // Answers, and departures of peers that owed one, in arrival order.
  std::deque<SyncInput> inputs;
  // Fired when an input arrives or a peer connects, for the one coroutine that waits.
  std::optional<platform::SignalSender> wake;

  // The validator a peer is bound to, when it is another eligible one.
  std::optional<std::string> validator_of(std::string_view peer_id) const {
    auto binding = engine->peer_mapper().lookup_by_peer_id(peer_id);
    if (!binding || binding->validator_id == engine->validator_id()) return std::nullopt;
    if (!engine->eligible_validators().find(binding->validator_id)) return std::nullopt;
    return std::move(binding->validator_id);
  }

  void deliver(SyncInput input) {
    std::optional<platform::SignalSender> fire;
    {
      std::lock_guard guard(mutex);
      const bool keep = std::visit(
          [this](auto& event) {
            using Event = std::decay_t<decltype(event)>;
            std::string peer = event.peer.to_base58();
            if constexpr (std::is_same_v<Event, p2p::NetworkEvent::PeerConnected>) {
              connected.insert_or_assign(std::move(peer), event.peer);
              return false;
            } else if constexpr (std::is_same_v<Event, p2p::NetworkEvent::PeerDisconnected>) {
              connected.erase(peer);
              // Whatever it owed will not come: tell the waiting round at once.
              bool owed = false;
              for (auto it = awaited.begin(); it != awaited.end();) {
                if (it->first.first == peer) {
                  owed = true;
                  it = awaited.erase(it);
                } else {
                  ++it;
                }
              }
              return owed;
            } else {
              std::optional<std::uint64_t> from;
              if constexpr (std::is_same_v<Event, p2p::NetworkEvent::SyncBlockRangeResponse>) {
                from = event.response.from_height;
              }
              const auto it = awaited.find(AnswerKey{std::move(peer), from});
              if (it == awaited.end()) return false;
              if (--it->second == 0) awaited.erase(it);
              return true;
            }
          },
          input);
      if (keep && inputs.size() < kMaxQueuedInputs) inputs.push_back(std::move(input));
      fire = std::exchange(wake, std::nullopt);
    }
    // The sender fires as it goes.
  }

  void await_answer(const std::string& peer, std::optional<std::uint64_t> from) {
    std::lock_guard guard(mutex);
    ++awaited[AnswerKey{peer, from}];
  }

  // Forgets what is still awaited and what came: late answers are dropped from now on.
  void end_round() {
    std::lock_guard guard(mutex);
    awaited.clear();
    inputs.clear();
  }

  std::optional<libp2p::PeerId> peer_id(std::string_view text) const {
    std::lock_guard guard(mutex);
    const auto it = connected.find(text);
    if (it == connected.end()) return std::nullopt;
    return it->second;
  }

  // Connected peers bound to other eligible validators, one per validator: (peer, validator).
  std::vector<std::pair<std::string, std::string>> validator_peers() const {
    std::vector<std::string> peers;
    {
      std::lock_guard guard(mutex);
      for (const auto& [text, id] : connected) peers.push_back(text);
    }
    std::vector<std::pair<std::string, std::string>> bound;
    for (std::string& peer : peers) {
      auto validator = validator_of(peer);
      if (!validator) continue;
      const bool seen = std::any_of(bound.begin(), bound.end(),
                                    [&](const auto& entry) { return entry.second == *validator; });
      if (!seen) bound.emplace_back(std::move(peer), std::move(*validator));
    }
    return bound;
  }

  bool send(p2p::NetworkCommand command) {
    if (commands.try_send(command)) return true;
    LOG_WARN("Catch-up: the overlay's command queue is full or closed; {} not sent",
             p2p::debug_string(command));
    return false;
  }

  // The next input, or none once `deadline` passed first.
  boost::asio::awaitable<std::optional<SyncInput>> next_input(
      std::chrono::steady_clock::time_point deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      std::optional<platform::SignalReceiver> woken;
      {
        std::lock_guard guard(mutex);
        if (!inputs.empty()) {
          SyncInput input = std::move(inputs.front());
          inputs.pop_front();
          co_return input;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        auto [sender, receiver] = platform::make_signal();
        wake.emplace(std::move(sender));
        woken.emplace(std::move(receiver));
      }
      timer.expires_at(deadline);
      const bool fired = co_await woken->fired_before(timer);
      (void)fired;
    }
  }

  // The hash the engine expects the block above `height` to name.
  std::vector<std::uint8_t> head_hash(std::uint64_t height) const {
    if (const auto armed = engine->get_prev_hash_override(); armed && armed->first == height) {
      return armed->second;
    }
    if (const auto block = engine->get_block(height)) {
      const auto hash = block->hash();
      return {hash.begin(), hash.end()};
    }
    return std::vector<std::uint8_t>(32, 0);
  }
};

ValidatorSync::ValidatorSync(BlockStore store, std::shared_ptr<consensus::SimpleBFT> engine,
                             platform::ChannelSender<p2p::NetworkCommand> commands,
                             CatchupSettings settings)
    : store_(std::move(store)),
      max_response_bytes_(sync_protocol::codec::kMaxSyncResponseBytes),
      catchup_(std::make_unique<Catchup>(std::move(engine), std::move(commands), settings)) {
  if (!catchup_->engine) throw std::invalid_argument("catch-up needs an engine");
  auto& own = catchup_->settings;
  own.window_heights = std::clamp<std::uint64_t>(own.window_heights, 1, sync_protocol::kMaxWindowHeights);
  own.in_flight = std::max<std::size_t>(own.in_flight, 1);
}

ValidatorSync::~ValidatorSync() = default;
ValidatorSync::ValidatorSync(ValidatorSync&&) noexcept = default;

void ValidatorSync::deliver(SyncInput input) {
  if (catchup_) catchup_->deliver(std::move(input));
}

std::size_t ValidatorSync::connected_validator_peers() const {
  return catchup_ ? catchup_->validator_peers().size() : 0;
}

boost::asio::awaitable<std::size_t> ValidatorSync::wait_for_peers(std::size_t min_peers,
                                                                  std::chrono::milliseconds limit) {
  if (!catchup_) co_return 0;
  Catchup& c = *catchup_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // A binding made after the connection counts too: look again on every wake-up.
    const std::size_t count = c.validator_peers().size();
    if (count >= min_peers || std::chrono::steady_clock::now() >= deadline) {
      LOG_INFO("Catch-up: {} validator peers connected ({} wanted)", count, min_peers);
      co_return count;
    }
    std::optional<platform::SignalReceiver> woken;
    {
      std::lock_guard guard(c.mutex);
      auto [sender, receiver] = platform::make_signal();
      c.wake.emplace(std::move(sender));
      woken.emplace(std::move(receiver));
    }
    // Bindings are not announced: look again at least every 100 ms.
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    const bool fired = co_await woken->fired_before(timer);
    (void)fired;
  }
}

boost::asio::awaitable<std::vector<PeerStatus>> ValidatorSync::query_peer_statuses(
    std::chrono::milliseconds limit) {
  std::vector<PeerStatus> answers;
  if (!catchup_) co_return answers;
  Catchup& c = *catchup_;
  c.end_round();
  const auto targets = c.validator_peers();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t settled = 0;
  std::vector<bool> done(targets.size(), false);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto peer = c.peer_id(targets[i].first);
    c.await_answer(targets[i].first, std::nullopt);
    if (!peer || !c.send(p2p::NetworkCommand::RequestStatus{*peer})) {
      done[i] = true;
      ++settled;
    }
  }
  while (settled < targets.size()) {
    auto input = co_await c.next_input(deadline);
    if (!input) break;
    std::string peer;
    const p2p::NetworkEvent::SyncStatusResponse* status = nullptr;
    if (const auto* answer = std::get_if<p2p::NetworkEvent::SyncStatusResponse>(&*input)) {
      peer = answer->peer.to_base58();
      status = answer;
    } else if (const auto* gone = std::get_if<p2p::NetworkEvent::PeerDisconnected>(&*input)) {
      peer = gone->peer.to_base58();
    } else {
      continue;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (targets[i].first != peer || done[i]) continue;
      done[i] = true;
      ++settled;
      if (status) answers.push_back({peer, targets[i].second, status->response});
    }
  }
  c.end_round();
  LOG_INFO("Catch-up: {} of {} validator peers gave their status", answers.size(), targets.size());
  co_return answers;
}

boost::asio::awaitable<CatchupOutcome> ValidatorSync::run_catchup() {
  if (!catchup_) throw std::logic_error("catch-up needs a ValidatorSync built with an engine");
  Catchup& c = *catchup_;
  consensus::SimpleBFT& engine = *c.engine;
  CatchupOutcome outcome;
  outcome.start_height = engine.get_current_height();
  const auto finish = [&](CatchupStop stop, std::string detail) {
    outcome.height = engine.get_current_height();
    outcome.stop = stop;
    outcome.detail = std::move(detail);
    if (stop == CatchupStop::at_target) {
      LOG_INFO("Catch-up: done at height {} ({} blocks applied from height {})", outcome.height,
               outcome.applied, outcome.start_height);
    } else {
      LOG_WARN("Catch-up: stopped at height {} ({}): {}", outcome.height, to_string(stop),
               outcome.detail);
    }
    return outcome;
  };

  sync_protocol::FetchSettings fetch_settings;
  fetch_settings.max_in_flight = c.settings.in_flight;
  fetch_settings.request_timeout = c.settings.request_timeout;

  // Validators caught sending a block off the vouched chain.
  std::vector<std::string> struck;
  for (;;) {
    const auto statuses = co_await query_peer_statuses(c.settings.request_timeout);
    const auto eligible = engine.eligible_validators();
    const std::size_t others = eligible.size() - (eligible.find(engine.validator_id()) ? 1 : 0);
    const std::size_t needed = sync_protocol::vouchers_needed(eligible.size(), others);
    if (needed == 0) co_return finish(CatchupStop::no_peers, "no other eligible validator");
    if (statuses.empty()) {
      co_return finish(CatchupStop::no_peers, "no other validator answered");
    }
    const auto too_few = [&](std::size_t answered) {
      return finish(CatchupStop::no_quorum, std::to_string(answered) +
                                                " validators answered and were not caught lying, " +
                                                std::to_string(needed) + " must vouch for a block");
    };
    std::vector<sync_protocol::PeerReport> reports;
    for (const PeerStatus& status : statuses) {
      if (std::find(struck.begin(), struck.end(), status.validator_id) != struck.end()) continue;
      reports.push_back({status.validator_id, status.peer_id, status.status.height});
    }

    bool progressed = false;
    // After a top that could not be vouched for: the next lower reported height to try instead,
    // so that validators behind the disagreement can still lead us as far as they agree.
    std::optional<std::uint64_t> ceiling;
    for (;;) {
      if (reports.size() < needed) co_return too_few(reports.size());
      const std::uint64_t base = engine.get_current_height();
      auto capped = reports;
      if (ceiling) {
        for (auto& report : capped) report.height = std::min(report.height, *ceiling);
      }
      auto goal = sync_protocol::choose_goal(capped, needed, base, c.settings.window_heights);
      if (!goal) break;
      const std::uint64_t goal_height = goal->height;
      LOG_INFO("Catch-up: fetching heights {} to {} from {} validators ({} must agree)", base + 1,
               goal->height, goal->sources.size(), needed);
      sync_protocol::WindowFetch fetch(base, c.head_hash(base), std::move(*goal), needed,
                                       fetch_settings);
      co_await drive(fetch);
      // A validator caught once is not asked again in this catch-up.
      for (const auto& note : fetch.take_blame()) {
        LOG_WARN("Catch-up: not asking peer {} (validator {}) again: its block at height {}: {}",
                 note.peer_id, note.validator_id, note.height, sync_protocol::to_string(note.fault));
        struck.push_back(note.validator_id);
        std::erase_if(reports, [&](const auto& report) { return report.validator_id == note.validator_id; });
      }
      if (fetch.state() != sync_protocol::WindowFetch::State::complete) {
        switch (fetch.failure()) {
          case sync_protocol::WindowFetch::Failure::no_quorum: {
            std::optional<std::uint64_t> lower;
            for (const auto& report : reports) {
              if (report.height < goal_height && report.height > base &&
                  (!lower || report.height > *lower)) {
                lower = report.height;
              }
            }
            if (!lower) co_return finish(CatchupStop::no_quorum, fetch.failure_detail());
            LOG_INFO("Catch-up: {}; trying height {} instead", fetch.failure_detail(), *lower);
            ceiling = lower;
            continue;
          }
          case sync_protocol::WindowFetch::Failure::diverged:
            co_return finish(CatchupStop::diverged, fetch.failure_detail());
          default:
            co_return finish(CatchupStop::fetch_failed, fetch.failure_detail());
        }
      }
      auto stored = apply_and_store(fetch.take_blocks(), outcome);
      if (stored) co_return finish(stored->first, std::move(stored->second));
      progressed = true;
      ceiling.reset();
    }
    if (!progressed) {
      co_return finish(CatchupStop::at_target, "no vouched height above ours");
    }
  }
}

boost::asio::awaitable<void> ValidatorSync::drive(sync_protocol::WindowFetch& fetch) {
  Catchup& c = *catchup_;
  using State = sync_protocol::WindowFetch::State;
  c.end_round();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& ask : fetch.poll(now)) {
      const auto peer = c.peer_id(ask.peer_id);
      if (!peer) {
        fetch.on_peer_gone(ask.peer_id);
        continue;
      }
      c.await_answer(ask.peer_id, ask.range.from_height);
      // Not sent: the ask times out like a lost one.
      c.send(p2p::NetworkCommand::RequestBlocks{*peer, ask.range.from_height, ask.range.to_height});
    }
    if (fetch.state() == State::complete || fetch.state() == State::failed) break;
    const auto deadline = fetch.next_deadline().value_or(now + c.settings.request_timeout);
    auto input = co_await c.next_input(deadline);
    if (!input) continue;
    if (const auto* answer = std::get_if<p2p::NetworkEvent::SyncBlockRangeResponse>(&*input)) {
      fetch.on_response(answer->peer.to_base58(), answer->response);
    } else if (const auto* gone = std::get_if<p2p::NetworkEvent::PeerDisconnected>(&*input)) {
      fetch.on_peer_gone(gone->peer.to_base58());
    }
  }
  c.end_round();
}

std::optional<std::pair<CatchupStop, std::string>> ValidatorSync::apply_and_store(
    std::vector<sync_protocol::VerifiedBlock> blocks, CatchupOutcome& outcome) {
  Catchup& c = *catchup_;
  consensus::SimpleBFT& engine = *c.engine;
  std::vector<consensus::SharedBlock> applied;
  applied.reserve(blocks.size());
  std::optional<std::pair<CatchupStop, std::string>> failure;
  for (auto& verified : blocks) {
    const std::uint64_t height = verified.block.height;
    if (height <= engine.get_current_height()) {
      // Committed meanwhile through the votes: fine when it is the same block.
      const auto held = engine.get_block(height);
      if (held && held->hash() == verified.hash) continue;
      failure.emplace(CatchupStop::apply_failed,
                      "height " + std::to_string(height) + " was committed meanwhile with another block");
      break;
    }
    consensus::SharedBlock shared{std::make_shared<const Block>(std::move(verified.block)), verified.hash};
    if (auto result = engine.apply_synced_block_no_vote(shared); !result) {
      failure.emplace(CatchupStop::apply_failed, result.error());
      break;
    }
    applied.push_back(std::move(shared));
  }
  // What the engine took is stored, even when a later block was refused.
  if (!applied.empty()) {
    std::vector<const Block*> pointers;
    pointers.reserve(applied.size());
    for (const auto& shared : applied) pointers.push_back(shared.block.get());
    if (auto written = store_.put_blocks(pointers, c.settings.durability); !written) {
      return std::pair{CatchupStop::store_failed, std::string(written.error().what())};
    }
    outcome.applied += applied.size();
    LOG_INFO("Catch-up: applied and stored heights {} to {} (head {})", applied.front()->height,
             applied.back()->height, consensus::hex8(applied.back().hash));
    engine.try_apply_buffered_blocks();
  }
  return failure;
}

}  // namespace networking
