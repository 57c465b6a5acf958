// The receiving side of the encrypted TCP framing: the splitter and the opener.
//
// The input builds a byte stream out of pieces: frames the target seals itself, in order of
// its counter, and raw bytes from outside (headers, bodies, garbage) between them. The stream
// is fed to the splitter in pieces whose sizes the input also chooses. The frames it hands out
// must be those of a plain reference split of the whole stream, ending the same way; and
// opened with the counter rule, a frame may open only when it is, byte for byte, the frame
// the target sealed at that counter, with that plaintext.
//
// Input: records of [kind][length][bytes]; kind bit 0 set means raw bytes, clear means a
// plaintext to seal; kind's upper bits pick the size of the next piece fed to the splitter.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/transport/secure_frames.hpp"

namespace {

using networking::kMaxSecureFrameBody;
using networking::kSecureFrameHeaderLength;
using networking::kSecureTagLength;
using networking::SecureFrameCipher;
using networking::SecureFrameSplitter;
using networking::SecureKey;
using networking::SecureKeys;

struct Sealed {
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> plaintext;
};

std::shared_ptr<const SecureKey> target_key() {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return std::make_shared<const SecureKey>(*SecureKey::from_bytes(bytes));
}

enum class End { clean, cut, too_long };

// The frames of the whole stream read front to back.
std::vector<std::vector<std::uint8_t>> reference_split(const std::vector<std::uint8_t>& stream,
                                                       End& end) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t at = 0;
  for (;;) {
    if (at == stream.size()) {
      end = End::clean;
      return frames;
    }
    if (stream.size() - at < 4) {
      end = End::cut;
      return frames;
    }
    const std::uint32_t length = networking::read_frame_length(&stream[at]);
    if (length > kMaxSecureFrameBody) {
      end = End::too_long;
      return frames;
    }
    if (stream.size() - at - 4 < length) {
      end = End::cut;
      return frames;
    }
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = target_key();
  SecureFrameCipher sealer(SecureKeys::same(key));

  std::vector<std::uint8_t> stream;
  std::vector<Sealed> sealed;
  std::vector<std::size_t> pieces;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::uint8_t kind = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* bytes = data + at + 2;
    at += 2 + length;
    pieces.push_back(std::size_t{1} << (kind >> 4));  // 1 to 32768 bytes
    if (kind & 1) {
      stream.insert(stream.end(), bytes, bytes + length);
      continue;
    }
    Sealed frame{std::vector<std::uint8_t>(bytes, bytes + length),
                 std::vector<std::uint8_t>(bytes, bytes + length)};
    frame.body.resize(length + kSecureTagLength);
    std::span body(frame.body);
    FUZZ_CHECK(sealer.seal(sealed.size(), body.first(length), body.last<kSecureTagLength>()),
               "sealing failed");
    std::uint8_t header[4];
    networking::write_frame_length(header, static_cast<std::uint32_t>(frame.body.size()));
    stream.insert(stream.end(), header, header + 4);
    stream.insert(stream.end(), frame.body.begin(), frame.body.end());
    sealed.push_back(std::move(frame));
  }
  if (pieces.empty()) pieces.push_back(1);

  End expected_end;
  const auto expected = reference_split(stream, expected_end);

  SecureFrameSplitter splitter;
  SecureFrameCipher opener(SecureKeys::same(key));
  std::uint64_t counter = 0;
  std::size_t fed = 0;
  std::size_t frames = 0;
  std::size_t piece = 0;
  End end;
  for (;;) {
    std::span<std::uint8_t> body;
    const auto status = splitter.next(body);
    if (status == SecureFrameSplitter::Status::too_long) {
      end = End::too_long;
      break;
    }
    if (status == SecureFrameSplitter::Status::frame) {
      FUZZ_CHECK(frames < expected.size(), "more frames than the reference split");
      FUZZ_CHECK(std::equal(body.begin(), body.end(), expected[frames].begin(),
                            expected[frames].end()),
                 "a frame differs from the reference split");
      ++frames;
      if (body.size() < kSecureTagLength) continue;
      const std::vector<std::uint8_t> received(body.begin(), body.end());
      auto text = body.first(body.size() - kSecureTagLength);
      if (opener.open(counter, text, body.last<kSecureTagLength>())) {
        FUZZ_CHECK(counter < sealed.size(), "a frame opened that the target never sealed");
        FUZZ_CHECK(received == sealed[counter].body, "a foreign frame opened");
        FUZZ_CHECK(std::equal(text.begin(), text.end(), sealed[counter].plaintext.begin(),
                              sealed[counter].plaintext.end()),
                   "a frame opened to another plaintext");
        ++counter;
      }
      continue;
    }
    if (fed == stream.size()) {
      end = splitter.inside_frame() ? End::cut : End::clean;
      break;
    }
    const auto room = splitter.prepare();
    const std::size_t count = std::min({pieces[piece++ % pieces.size()], room.size(), stream.size() - fed});
    std::memcpy(room.data(), stream.data() + fed, count);
    splitter.commit(count);
    fed += count;
  }
  FUZZ_CHECK(frames == expected.size(), "fewer frames than the reference split");
  FUZZ_CHECK(end == expected_end, "the stream ends otherwise than the reference split says");
  return 0;
}
