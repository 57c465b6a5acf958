// The sending side of a connection's streams: bytes queued per stream until ngtcp2 has put
// them into packets and the peer has acknowledged them (ngtcp2 keeps pointing at them until
// then), and the packet-writing loop that drains them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "networking/quic/quic_common.hpp"

namespace networking::quic {

class StreamQueue {
 public:
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;  // how many ngtcp2 has put into packets

    bool all_taken() const noexcept { return taken == bytes.size(); }
  };

  // Queues `bytes` on `stream`. Returns the stream offset at their end: the write is taken
  // once taken(stream) reaches it.
  std::uint64_t push(std::int64_t stream, std::vector<std::uint8_t> bytes);
  // How many bytes of `stream` ngtcp2 has put into packets.
  std::uint64_t taken(std::int64_t stream) const;
  // Ends `stream` after what is queued on it.
  void finish(std::int64_t stream);
  // The peer acknowledged [offset, offset + length) of `stream`; frees what is fully
  // acknowledged, keeping a few buffers for take_spare().
  void acked(std::int64_t stream, std::uint64_t offset, std::uint64_t length);
  // The stream's sending side is gone (reset, or stopped by the peer): nothing more of it
  // is sent.
  void shut(std::int64_t stream);
  bool is_shut(std::int64_t stream) const;
  // Whether bytes of `stream` wait to be put into packets.
  bool has_pending(std::int64_t stream) const;
  // An emptied buffer that was acknowledged, or an empty one.
  std::vector<std::uint8_t> take_spare();

  // Fills packets from the queue and with ngtcp2's own frames and hands each batch to
  // `send`, which returns false when the socket cannot take it (the loop then stops). Returns
  // 0, or ngtcp2's error; `on_shut(stream)` is told about a stream whose sending side ngtcp2
  // reports gone.
  int write_packets(ngtcp2_conn* conn, DatagramBatch& batch,
                    const std::function<bool(DatagramBatch&)>& send, bool& socket_full,
                    const std::function<void(std::int64_t)>& on_shut);

 private:
  struct Outbound {
    std::deque<Chunk> chunks;
    std::uint64_t acked = 0;       // stream offset acknowledged so far
    std::uint64_t acked_base = 0;  // stream offset of chunks.front()
    std::uint64_t pushed = 0;      // bytes queued in all
    std::uint64_t taken = 0;       // bytes put into packets in all
    bool fin = false;              // end the stream once the chunks are out
    bool fin_sent = false;
    bool shut = false;

    bool has_pending() const noexcept {
      if (shut) return false;
      if (!chunks.empty() && !chunks.back().all_taken()) return true;
      return fin && !fin_sent;
    }
  };

  std::map<std::int64_t, Outbound> streams_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace networking::quic
