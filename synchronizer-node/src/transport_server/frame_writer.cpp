#include "synchronizer_node/transport_server/frame_writer.hpp"

#include <cassert>

namespace synchronizer_node::transport_server {

void write_frame_header(FrameHeader& header, FrameKind kind, std::size_t payload_size) {
  header.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(kind));
  if (payload_size < 126) {
    header.bytes[1] = static_cast<std::uint8_t>(payload_size);
    header.size = 2;
  } else if (payload_size <= 0xFFFF) {
    header.bytes[1] = 126;
    header.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
    header.bytes[3] = static_cast<std::uint8_t>(payload_size);
    header.size = 4;
  } else {
    header.bytes[1] = 127;
    const auto size = static_cast<std::uint64_t>(payload_size);
    for (int i = 0; i < 8; ++i) {
      header.bytes[2 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
    }
    header.size = 10;
  }
}

FrameHeader frame_header(FrameKind kind, std::size_t payload_size) {
  FrameHeader header{};
  write_frame_header(header, kind, payload_size);
  return header;
}

void FrameBatch::reserve(std::size_t frames) {
  headers_.reserve(headers_.size() + frames);
  payloads_.reserve(payloads_.size() + frames);
}

void FrameBatch::add(FrameKind kind, std::string_view payload) {
  assert(!built_);
  // Built where it stays, not copied in.
  write_frame_header(headers_.emplace_back(), kind, payload.size());
  payloads_.push_back(payload);
}

void FrameBatch::build() {
  pieces_.clear();
  piece_frame_.clear();
  pieces_.reserve(2 * headers_.size());
  piece_frame_.reserve(2 * headers_.size());
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    pieces_.push_back({headers_[i].bytes.data(), headers_[i].size});
    piece_frame_.push_back(static_cast<std::uint32_t>(i));
    if (!payloads_[i].empty()) {
      pieces_.push_back({const_cast<char*>(payloads_[i].data()), payloads_[i].size()});
      piece_frame_.push_back(static_cast<std::uint32_t>(i));
    }
  }
  first_ = 0;
  first_begun_ = false;
  built_ = true;
}

std::span<const iovec> FrameBatch::unsent() {
  if (!built_) build();
  return std::span<const iovec>(pieces_).subspan(first_);
}

void FrameBatch::consume(std::size_t bytes) {
  if (!built_) build();
  while (bytes > 0 && first_ < pieces_.size()) {
    iovec& piece = pieces_[first_];
    if (bytes < piece.iov_len) {
      piece.iov_base = static_cast<char*>(piece.iov_base) + bytes;
      piece.iov_len -= bytes;
      first_begun_ = true;
      return;
    }
    bytes -= piece.iov_len;
    ++first_;
    first_begun_ = false;
  }
}

void FrameBatch::keep_only_the_frame_begun() {
  if (!built_) build();
  if (first_ == pieces_.size()) return;
  const std::uint32_t frame = piece_frame_[first_];
  // The frame has begun when part of this piece went out, or when this is its payload (its
  // header went out whole).
  const bool begun = first_begun_ || (first_ > 0 && piece_frame_[first_ - 1] == frame);
  std::size_t end = first_;
  if (begun) {
    while (end < pieces_.size() && piece_frame_[end] == frame) ++end;
  }
  pieces_.resize(end);
  piece_frame_.resize(end);
}

void FrameBatch::clear() {
  headers_.clear();
  payloads_.clear();
  pieces_.clear();
  piece_frame_.clear();
  first_ = 0;
  first_begun_ = false;
  built_ = false;
}

}  // namespace synchronizer_node::transport_server
