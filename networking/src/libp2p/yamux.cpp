/*
 * Runs one yamux session as a state machine with no I/O of its own. Bytes from the wire go into
 * receive(), which assembles fixed-size big-endian headers across calls, moves data bodies into
 * per-stream buffers and reports changes as Events; every frame sent goes out through
 * Output::write as a header plus an optional body. The owner opens, writes, reads, closes, resets
 * and finally releases streams by id; reads return receive-window credit to the peer, and writes
 * spend the send window that the peer's window updates grant. A protocol violation ends the
 * session through fail(), after which receive() returns false.
 */
#include "networking/libp2p/yamux.hpp"

#include <algorithm>
#include <limits>

namespace networking::libp2p::yamux {

namespace {

// Big-endian readers and writers for the header's flags, stream id and length fields.
std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Client ids start at 1 and server ids at 2; open_stream steps by 2, so the two sides never pick
// the same id.
Session::Session(Role role, Config config, Output& output)
    : role_(role), config_(config), output_(output), next_id_(role == Role::client ? 1 : 2) {}

// Lays out version 0, type, flags, stream id and length at offsets 0, 1, 2, 4 and 8; the length is
// the credit for window updates, the opaque value for pings and the code for GoAway.
void Session::send_header(FrameType type, std::uint16_t flags, StreamId id,
                          std::uint32_t length) {
  std::uint8_t header[kHeaderSize];
  header[0] = 0;
  header[1] = static_cast<std::uint8_t>(type);
  store16(header + 2, flags);
  store32(header + 4, id);
  store32(header + 8, length);
  output_.write(header, {});
}

// An inbound stream owes the peer an ACK; the first frame we send on it carries it, and clearing
// send_ack keeps it off later frames.
std::uint16_t Session::first_frame_flags(Stream& stream) {
  if (!stream.send_ack) return 0;
  stream.send_ack = false;
  return Flag::ack;
}

// Returns false so checks can end with return fail(...); the GoAway goes out only once, since
// go_away ignores repeats.
bool Session::fail(std::string why) {
  error_ = std::move(why);
  failed_ = true;
  go_away(GoAwayCode::protocol_error);
  return false;
}

// The acked flag makes sure each outbound stream leaves ack_backlog_ at most once, whether through
// an ACK, a reset or a release.
void Session::drop_from_backlog(Stream& stream) {
  if (stream.outbound && !stream.acked) {
    stream.acked = true;
    --ack_backlog_;
  }
}

// Returns true also when the bytes stop inside a header or body; header_fill_ and body_left_ carry
// the progress into the next call. Example: 5 header bytes leave header_fill_ at 5, and the rest
// of the header in a later call runs on_header.
bool Session::receive(std::span<const std::uint8_t> bytes, std::vector<Event>& events) {
  if (failed_) return false;
  while (!bytes.empty()) {
    if (!in_body_) {
      const std::size_t n = std::min(kHeaderSize - header_fill_, bytes.size());
      std::copy_n(bytes.begin(), n, header_ + header_fill_);
      header_fill_ += n;
      bytes = bytes.subspan(n);
      if (header_fill_ < kHeaderSize) return true;
      header_fill_ = 0;
      if (!on_header(events)) return false;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(body_left_, bytes.size());
    // Bodies of unknown, reset or remote-closed streams are still counted down, so the next header
    // is read at the right offset.
    if (!body_discarded_) {
      // The owner may have released the stream since the frame began.
      const auto it = streams_.find(stream_id_);
      if (it == streams_.end() || it->second.reset) {
        body_discarded_ = true;
      } else {
        it->second.buffer.insert(it->second.buffer.end(), bytes.begin(), bytes.begin() + n);
        const Event readable{Event::Type::readable, stream_id_};
        // A readable event is not pushed twice in a row for the same stream.
        if (events.empty() || events.back() != readable) events.push_back(readable);
      }
    }
    body_left_ -= static_cast<std::uint32_t>(n);
    bytes = bytes.subspan(n);
    // A data frame's FIN or RST applies only after its body, so data sent together with a FIN is
    // buffered before the stream reads as ended.
    if (body_left_ == 0) {
      in_body_ = false;
      finish_frame(events);
    }
  }
  return true;
}

bool Session::on_header(std::vector<Event>& events) {
  if (header_[0] != 0) return fail("unsupported yamux version " + std::to_string(header_[0]));
  // Any type value above go_away is unknown.
  if (header_[1] > static_cast<std::uint8_t>(FrameType::go_away)) {
    return fail("unknown yamux frame type " + std::to_string(header_[1]));
  }
  const auto type = static_cast<FrameType>(header_[1]);
  const std::uint16_t flags = load16(header_ + 2);
  const StreamId id = load32(header_ + 4);
  const std::uint32_t length = load32(header_ + 8);

  // Only a ping with SYN is answered, by an ACK echoing its length value; ping ACKs are dropped.
  if (type == FrameType::ping) {
    if (flags & Flag::syn) send_header(FrameType::ping, Flag::ack, 0, length);
    return true;
  }
  if (type == FrameType::go_away) {
    // The GoAway code travels in the length field; only the first GoAway is reported.
    if (!remote_go_away_) {
      remote_go_away_ = true;
      events.push_back({Event::Type::go_away, 0, static_cast<GoAwayCode>(length)});
    }
    return true;
  }
  if (id == 0) return fail("data or window update for stream 0");

  auto it = streams_.find(id);
  if (flags & Flag::syn) {
    if (it != streams_.end()) return fail("SYN for stream " + std::to_string(id) + ", already open");
    // The remote opens streams with the parity we do not use: odd ids when we are the server.
    const bool remote_odd = role_ == Role::server;
    if ((id % 2 == 1) != remote_odd) {
      return fail("SYN for stream " + std::to_string(id) + " with our parity");
    }
    // A refused SYN gets an RST and no entry, so later frames for that id find no stream and their
    // bodies are discarded.
    if (local_go_away_ || streams_.size() >= config_.max_streams) {
      send_header(FrameType::window_update, Flag::rst, id, 0);
    } else {
      it = streams_.emplace(id, Stream{}).first;
      it->second.send_ack = true;
      events.push_back({Event::Type::inbound_stream, id});
    }
  }
  Stream* stream = it == streams_.end() ? nullptr : &it->second;
  // An ACK counts only for one of our outbound streams still waiting on one.
  if (stream && (flags & Flag::ack) && stream->outbound && !stream->acked) {
    drop_from_backlog(*stream);
    events.push_back({Event::Type::acked, id});
  }

  if (type == FrameType::window_update) {
    if (stream && !stream->reset) {
      const std::uint32_t before = stream->send_window;
      // Credit saturates at the uint32 maximum instead of wrapping.
      stream->send_window = length > std::numeric_limits<std::uint32_t>::max() - before
                                ? std::numeric_limits<std::uint32_t>::max()
                                : before + length;
      // writable is reported only when an exhausted window opens again, the state in which write()
      // accepted nothing.
      if (before == 0 && length > 0) events.push_back({Event::Type::writable, id});
      apply_end_flags(id, *stream, flags, events);
    }
    return true;
  }

  // A data frame. Our windows never exceed the initial one, so no frame for any stream of
  // ours, live or forgotten, can be longer.
  if (length > (stream ? stream->receive_window : kInitialWindow)) {
    return fail("data frame of " + std::to_string(length) + " bytes overruns the window of stream " +
                std::to_string(id));
  }
  if (stream) stream->receive_window -= length;
  // flags_ keeps the flags until finish_frame runs after the body.
  flags_ = flags;
  stream_id_ = id;
  body_left_ = length;
  body_discarded_ = !stream || stream->reset || stream->remote_closed;
  // A zero-length data frame has no body, so its flags apply at once.
  if (length == 0) {
    finish_frame(events);
  } else {
    in_body_ = true;
  }
  return true;
}

// The stream is looked up again because the owner may have released it between the header and the
// end of the body.
void Session::finish_frame(std::vector<Event>& events) {
  const auto it = streams_.find(stream_id_);
  if (it != streams_.end()) apply_end_flags(stream_id_, it->second, flags_, events);
}

void Session::apply_end_flags(StreamId id, Stream& stream, std::uint16_t flags,
                              std::vector<Event>& events) {
  // A reset stream ignores all later flags. RST wins over FIN in the same frame and drops unread
  // data; a FIN reports readable so a waiting reader sees the end of input.
  if (stream.reset) return;
  if (flags & Flag::rst) {
    stream.reset = true;
    stream.buffer.clear();
    stream.offset = 0;
    drop_from_backlog(stream);
    events.push_back({Event::Type::reset, id});
  } else if ((flags & Flag::fin) && !stream.remote_closed) {
    stream.remote_closed = true;
    events.push_back({Event::Type::readable, id});
  }
}

// Refusals are checked in this order: session failed or going away, stream limit, ack backlog, id
// space; the id check keeps next_id_ + 2 from wrapping. The SYN goes on a window update of length
// 0, granting no credit, and the stream counts in the backlog until an ACK, a reset or a release.
std::optional<StreamId> Session::open_stream(OpenRefusal* refusal) {
  auto refuse = [refusal](OpenRefusal why) -> std::optional<StreamId> {
    if (refusal) *refusal = why;
    return std::nullopt;
  };
  if (failed_ || going_away()) return refuse(OpenRefusal::going_away);
  if (streams_.size() >= config_.max_streams) return refuse(OpenRefusal::too_many_streams);
  if (ack_backlog_ >= config_.max_ack_backlog) return refuse(OpenRefusal::ack_backlog_full);
  if (next_id_ > std::numeric_limits<StreamId>::max() - 2) return refuse(OpenRefusal::ids_exhausted);
  const StreamId id = next_id_;
  next_id_ += 2;
  Stream& stream = streams_.emplace(id, Stream{}).first->second;
  stream.outbound = true;
  ++ack_backlog_;
  send_header(FrameType::window_update, Flag::syn, id, 0);
  return id;
}

// Takes as much as the send window allows, in frames of at most max_frame_data, and returns the
// count. Example: window 1000, 1500 bytes with fin: 1000 are sent without FIN, and the remaining
// 500 must be written again.
std::size_t Session::write(StreamId id, std::span<const std::uint8_t> data, bool fin) {
  const auto it = streams_.find(id);
  if (it == streams_.end() || failed_) return 0;
  Stream& stream = it->second;
  if (stream.reset || stream.local_closed) return 0;
  const std::size_t total = std::min<std::size_t>(data.size(), stream.send_window);
  const bool ends = fin && total == data.size();
  std::size_t sent = 0;
  while (sent < total) {
    const auto chunk =
        static_cast<std::uint32_t>(std::min<std::size_t>(total - sent, config_.max_frame_data));
    std::uint8_t header[kHeaderSize];
    header[0] = 0;
    header[1] = static_cast<std::uint8_t>(FrameType::data);
    store16(header + 2, static_cast<std::uint16_t>(first_frame_flags(stream)));
    store32(header + 4, id);
    store32(header + 8, chunk);
    output_.write(header, data.subspan(sent, chunk));
    sent += chunk;
  }
  stream.send_window -= static_cast<std::uint32_t>(total);
  // An empty write with fin sends no FIN; close() sends it.
  if (ends && total > 0) {
    // The FIN goes in a frame of its own right behind the data, in the same write: js-libp2p's
    // yamux ends a stream's input on a FIN before it takes the data of the same frame, and so
    // would lose the data.
    stream.local_closed = true;
    send_header(FrameType::window_update, first_frame_flags(stream) | Flag::fin, id, 0);
  }
  return total;
}

// Credit goes back in batches: once half the initial window has been consumed, one update grants
// all of it. No credit is sent once the peer can send nothing more.
void Session::consumed(StreamId id, Stream& stream, std::size_t bytes) {
  stream.consumed += static_cast<std::uint32_t>(bytes);
  if (stream.remote_closed || stream.reset || failed_) return;
  if (stream.consumed >= kInitialWindow / 2) {
    send_header(FrameType::window_update, first_frame_flags(stream), id, stream.consumed);
    stream.receive_window += stream.consumed;
    stream.consumed = 0;
  }
}

// Copies up to out.size() unread bytes; a fully read buffer is cleared so offset restarts at 0.
// Unknown ids return 0.
std::size_t Session::read(StreamId id, std::span<std::uint8_t> out) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& stream = it->second;
  const std::size_t n = std::min(out.size(), stream.buffer.size() - stream.offset);
  std::copy_n(stream.buffer.begin() + static_cast<std::ptrdiff_t>(stream.offset), n, out.begin());
  stream.offset += n;
  if (stream.offset == stream.buffer.size()) {
    stream.buffer.clear();
    stream.offset = 0;
  }
  if (n > 0) consumed(id, stream, n);
  return n;
}

// Hands over every unread byte, swapping the buffer out without a copy when none of it was read
// yet; out is cleared first, so an unknown id leaves it empty.
void Session::take(StreamId id, std::vector<std::uint8_t>& out) {
  out.clear();
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& stream = it->second;
  if (stream.offset == 0) {
    out.swap(stream.buffer);
  } else {
    out.assign(stream.buffer.begin() + static_cast<std::ptrdiff_t>(stream.offset),
               stream.buffer.end());
    stream.buffer.clear();
  }
  stream.offset = 0;
  if (!out.empty()) consumed(id, stream, out.size());
}

// Half-closes our side with a FIN on a window update; repeats, reset streams and failed sessions
// send nothing.
void Session::close(StreamId id) {
  const auto it = streams_.find(id);
  if (it == streams_.end() || failed_) return;
  Stream& stream = it->second;
  if (stream.local_closed || stream.reset) return;
  stream.local_closed = true;
  send_header(FrameType::window_update, first_frame_flags(stream) | Flag::fin, id, 0);
}

// Drops unread data and frees the stream's place in the ack backlog; a failed session sends no
// RST.
void Session::reset(StreamId id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& stream = it->second;
  if (stream.reset) return;
  stream.reset = true;
  stream.buffer.clear();
  stream.offset = 0;
  drop_from_backlog(stream);
  if (!failed_) send_header(FrameType::window_update, Flag::rst, id, 0);
}

// A stream not closed both ways is reset first, so the peer learns it is gone; after erasure,
// later frames for the id find no stream and their bodies are discarded.
void Session::release(StreamId id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (!it->second.local_closed || !it->second.remote_closed) reset(id);
  drop_from_backlog(it->second);
  streams_.erase(it);
}

// Once local_go_away_ is set, on_header answers every new SYN with an RST.
void Session::go_away(GoAwayCode code) {
  if (local_go_away_) return;
  local_go_away_ = true;
  send_header(FrameType::go_away, 0, 0, static_cast<std::uint32_t>(code));
}

// Readable bytes, send window and the close and reset flags; nullopt for an id never opened or
// already released.
std::optional<Session::StreamView> Session::stream(StreamId id) const {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  const Stream& s = it->second;
  return StreamView{s.buffer.size() - s.offset, s.send_window, s.remote_closed, s.local_closed,
                    s.reset};
}

}  // namespace networking::libp2p::yamux
