#include "networking/quic/stream_queue.hpp"

#include <algorithm>

namespace networking::quic {

namespace {

// Acknowledged buffers kept for reuse; more are freed.
constexpr std::size_t kMaxSpareBuffers = 4;

}  // namespace

std::uint64_t StreamQueue::push(std::int64_t stream, std::vector<std::uint8_t> bytes) {
  auto& out = streams_[stream];
  out.pushed += bytes.size();
  if (!bytes.empty()) out.chunks.push_back(Chunk{std::move(bytes), 0});
  return out.pushed;
}

std::uint64_t StreamQueue::taken(std::int64_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? 0 : it->second.taken;
}

void StreamQueue::finish(std::int64_t stream) { streams_[stream].fin = true; }

void StreamQueue::acked(std::int64_t stream, std::uint64_t offset, std::uint64_t length) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  auto& out = it->second;
  out.acked = std::max(out.acked, offset + length);
  while (!out.chunks.empty() && out.acked_base + out.chunks.front().bytes.size() <= out.acked &&
         out.chunks.front().all_taken()) {
    auto& front = out.chunks.front();
    out.acked_base += front.bytes.size();
    if (spare_.size() < kMaxSpareBuffers) {
      front.bytes.clear();
      spare_.push_back(std::move(front.bytes));
    }
    out.chunks.pop_front();
  }
}

void StreamQueue::shut(std::int64_t stream) {
  auto& out = streams_[stream];
  out.shut = true;
  out.chunks.clear();  // ngtcp2 no longer refers to a stream it has shut
}

bool StreamQueue::is_shut(std::int64_t stream) const {
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second.shut;
}

bool StreamQueue::has_pending(std::int64_t stream) const {
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second.has_pending();
}

std::vector<std::uint8_t> StreamQueue::take_spare() {
  if (spare_.empty()) return {};
  auto buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

int StreamQueue::write_packets(ngtcp2_conn* conn, DatagramBatch& batch,
                               const std::function<bool(DatagramBatch&)>& send, bool& socket_full,
                               const std::function<void(std::int64_t)>& on_shut) {
  const auto now = quic_now();
  const std::size_t size = std::min<std::size_t>(DatagramBatch::kMaxDatagramSize,
                                                 ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  socket_full = false;
  // Streams that flow control holds back for the rest of this round.
  std::vector<std::int64_t> blocked;
  bool wrote = false;
  for (;;) {
    std::int64_t id = -1;
    Outbound* out = nullptr;
    for (auto& [stream, queued] : streams_) {
      if (queued.has_pending() && std::find(blocked.begin(), blocked.end(), stream) == blocked.end()) {
        id = stream;
        out = &queued;
        break;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const auto room = batch.next();
    ngtcp2_ssize written;
    if (out) {
      // One chunk at a time with FLAG_MORE: ngtcp2 fills the packet from several chunks (and
      // streams) before it hands it back.
      Chunk* chunk = nullptr;
      for (auto& queued : out->chunks) {
        if (!queued.all_taken()) {
          chunk = &queued;
          break;
        }
      }
      const bool last = chunk == nullptr || chunk == &out->chunks.back();
      ngtcp2_vec vector{};
      if (chunk) vector = {chunk->bytes.data() + chunk->taken, chunk->bytes.size() - chunk->taken};
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (out->fin && last) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize accepted = -1;
      written = ngtcp2_conn_writev_stream(conn, &ps.path, &info, room.data(), size, &accepted,
                                          flags, id, chunk ? &vector : nullptr, chunk ? 1 : 0, now);
      if (accepted >= 0) {
        out->taken += static_cast<std::uint64_t>(accepted);
        if (chunk) chunk->taken += static_cast<std::size_t>(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && (!chunk || chunk->all_taken())) out->fin_sent = true;
      }
      if (written == NGTCP2_ERR_WRITE_MORE) continue;  // room left in the packet
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(id);
        continue;
      }
      if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        shut(id);
        on_shut(id);
        continue;
      }
    } else {
      // Ends a packet that FLAG_MORE left open, or writes ngtcp2's own frames.
      written = ngtcp2_conn_writev_stream(conn, &ps.path, &info, room.data(), size, nullptr,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
    }
    if (written < 0) return static_cast<int>(written);
    if (written == 0) break;
    wrote = true;
    if (batch.commit(static_cast<std::size_t>(written)) && !send(batch)) {
      socket_full = true;
      break;
    }
  }
  if (!socket_full && !send(batch)) socket_full = true;
  // The pacer counts from the last packet written; a round that wrote nothing must not move it.
  if (wrote) ngtcp2_conn_update_pkt_tx_time(conn, now);
  return 0;
}

}  // namespace networking::quic
