// The frames the node sends on a client's WebSocket.
//
// A server's frames are not masked, so a frame is a header of 2 to 10 bytes in front of the
// payload, and a whole batch of texts goes out in one gathered write with the shared texts as
// they are, not copied.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace synchronizer_node::transport_server {

// The frame kinds the node writes itself.
enum class FrameKind : std::uint8_t { text = 0x1, close = 0x8, ping = 0x9, pong = 0xA };

// A frame header: FIN set, no mask, the payload length in the shortest of the three forms.
struct alignas(16) FrameHeader {
  std::array<std::uint8_t, 10> bytes;
  std::uint8_t size;
};
FrameHeader frame_header(FrameKind kind, std::size_t payload_size);
void write_frame_header(FrameHeader& header, FrameKind kind, std::size_t payload_size);

// Whole frames for one gathered write, each a header built here in front of a payload that the
// caller keeps alive until the batch is sent or cleared. Frames are added first; then the
// bytes are taken off the front as the socket accepts them.
class FrameBatch {
 public:
  // Room for `frames` more frames, so that adding them allocates nothing.
  void reserve(std::size_t frames);
  void add(FrameKind kind, std::string_view payload);
  bool empty() const noexcept { return headers_.empty(); }
  std::size_t frames() const noexcept { return headers_.size(); }

  // The bytes not yet sent, as pieces in order. No add() once this has been called.
  std::span<const iovec> unsent();
  // Drops `bytes` bytes off the front of unsent().
  void consume(std::size_t bytes);
  bool sent() const noexcept { return built_ && first_ == pieces_.size(); }
  // Keeps only the rest of the frame whose bytes have begun to go out (a frame cut in two
  // cannot be taken back), dropping every frame after it; drops everything when no frame is
  // half sent.
  void keep_only_the_frame_begun();

  void clear();

 private:
  void build();

  std::vector<FrameHeader> headers_;
  std::vector<std::string_view> payloads_;
  // Built on first use, when the headers no longer move; each piece with the frame it
  // belongs to.
  std::vector<iovec> pieces_;
  std::vector<std::uint32_t> piece_frame_;
  std::size_t first_ = 0;       // the first piece not wholly sent
  bool first_begun_ = false;    // some of pieces_[first_] has been sent
  bool built_ = false;
};

}  // namespace synchronizer_node::transport_server
