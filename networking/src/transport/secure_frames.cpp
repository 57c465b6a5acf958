/*
 * Seals, opens and splits frames without doing I/O. SecureKey copies and wipes the 32 key bytes.
 * SecureFrameCipher keeps one OpenSSL GCM context per connection and reloads the key only when a
 * different key object is used. seal_frame seals a header, plaintext and tag buffer in place. On
 * the receiving side, the reader fills the room prepare() returns, commit() records it, and next()
 * cuts whole frames out of one buffer without copying.
 */
#include "networking/transport/secure_frames.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/error.hpp"

namespace networking {

namespace {

const EVP_CIPHER* aes_256_gcm() {
  // Fetched once from the default library context and kept for the life of the process; if the
  // cipher is missing, the process ends instead of every frame failing.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) platform::fatal("AES-256-GCM is not available from OpenSSL");
  return cipher;
}

// EVP_CipherUpdate counts in int; longer texts go through in pieces.
constexpr std::size_t kUpdateChunk = std::size_t{1} << 30;

// Reads beyond this are not worth a bigger buffer: a frame's rest is read up to its end,
// and small frames share reads of this size.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::optional<SecureKey> SecureKey::from_bytes(platform::ByteView bytes) {
  if (bytes.size() != kSecureKeyLength) return std::nullopt;
  SecureKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), kSecureKeyLength);
  return key;
}

SecureKey::~SecureKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::array<std::uint8_t, kSecureNonceLength> secure_frame_nonce(std::uint64_t counter) noexcept {
  std::array<std::uint8_t, kSecureNonceLength> nonce{};
  // Bytes 0 to 3 stay zero and bytes 4 to 11 take the counter low byte first: counter 0x0102 gives
  // nonce[4] = 0x02 and nonce[5] = 0x01.
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

SecureFrameCipher::SecureFrameCipher(SecureKeys keys)
    : keys_(std::move(keys)), context_(EVP_CIPHER_CTX_new()) {
  if (context_ == nullptr) platform::fatal("cannot allocate an AES-256-GCM context");
}

SecureFrameCipher::~SecureFrameCipher() { EVP_CIPHER_CTX_free(context_); }  // wipes the schedule

SecureFrameCipher::SecureFrameCipher(SecureFrameCipher&& other) noexcept
    : keys_(std::move(other.keys_)),
      context_(std::exchange(other.context_, nullptr)),
      loaded_(std::exchange(other.loaded_, nullptr)),
      direction_(std::exchange(other.direction_, -1)) {}

SecureFrameCipher& SecureFrameCipher::operator=(SecureFrameCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(context_);
    keys_ = std::move(other.keys_);
    context_ = std::exchange(other.context_, nullptr);
    loaded_ = std::exchange(other.loaded_, nullptr);
    direction_ = std::exchange(other.direction_, -1);
  }
  return *this;
}

bool SecureFrameCipher::run(const SecureKey& key, bool encrypt, std::uint64_t counter,
                            std::span<std::uint8_t> text,
                            std::span<std::uint8_t, kSecureTagLength> tag) {
  const auto nonce = secure_frame_nonce(counter);
  // The key schedule is loaded only when the key changes; each frame sets its nonce alone.
  const bool first = direction_ < 0;
  // Reuse is judged by object identity. With SecureKeys::same, seal and open are one object, so
  // switching direction never reloads the key; after an exchange they are two objects and each
  // switch reloads. The cipher itself is passed only on the first init.
  const unsigned char* load = loaded_ == &key ? nullptr : key.bytes().data();
  if (EVP_CipherInit_ex2(context_, first ? aes_256_gcm() : nullptr, load, nonce.data(),
                         encrypt ? 1 : 0, nullptr) != 1) {
    // After a failed init the key held by the context is unknown, so the next call reloads it.
    loaded_ = nullptr;
    return false;
  }
  loaded_ = &key;
  direction_ = encrypt ? 1 : 0;
  for (std::size_t done = 0; done < text.size();) {
    const std::size_t piece = std::min(kUpdateChunk, text.size() - done);
    int written = 0;
    // Runs in place, with input and output at the same address. GCM writes exactly as many bytes
    // as it reads, so any other count counts as failure.
    if (EVP_CipherUpdate(context_, text.data() + done, &written, text.data() + done,
                         static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  // Opening must set the expected tag before the final step, which fails when the tag does not
  // match; sealing reads the tag out only after that step.
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, kSecureTagLength, tag.data()) != 1) {
    return false;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(context_, nullptr, &tail) != 1) return false;
  return !encrypt ||
         EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, kSecureTagLength, tag.data()) == 1;
}

bool SecureFrameCipher::seal(std::uint64_t counter, std::span<std::uint8_t> text,
                             std::span<std::uint8_t, kSecureTagLength> tag) {
  return run(*keys_.seal, true, counter, text, tag);
}

bool SecureFrameCipher::open(std::uint64_t counter, std::span<std::uint8_t> text,
                             std::span<const std::uint8_t, kSecureTagLength> tag) {
  // run takes a writable tag span because setting the tag takes a non-const pointer, so the
  // caller's read-only tag is copied first.
  std::array<std::uint8_t, kSecureTagLength> expected;
  std::memcpy(expected.data(), tag.data(), kSecureTagLength);
  return run(*keys_.open, false, counter, text, expected);
}

bool seal_frame(SecureFrameCipher& cipher, std::uint64_t counter, std::span<std::uint8_t> frame) {
  // Needs a frame of at least 20 bytes. A 100-byte plaintext makes a 120-byte frame: text is 100
  // and the header gets 116.
  const std::size_t text = frame.size() - kSecureFrameHeaderLength - kSecureTagLength;
  if (!cipher.seal(counter, frame.subspan(kSecureFrameHeaderLength, text),
                   frame.subspan<0>().last<kSecureTagLength>())) {
    return false;
  }
  write_frame_length(frame.data(), static_cast<std::uint32_t>(text + kSecureTagLength));
  return true;
}

std::span<std::uint8_t> SecureFrameSplitter::prepare(std::size_t at_least) {
  if (begin_ == end_) begin_ = end_ = 0;
  // What the frame in progress still needs, when its header is in.
  std::size_t wanted = std::max(at_least, kReadChunk);
  const std::size_t buffered = end_ - begin_;
  if (buffered >= kSecureFrameHeaderLength) {
    // The cap stops an oversized header from growing the buffer; next() reports it as too_long.
    // Example: a header of 200000 with 1000 bytes buffered gives frame 200004 and wanted =
    // max(65536, 199004) = 199004.
    const std::size_t frame =
        kSecureFrameHeaderLength + std::min<std::size_t>(read_frame_length(&buffer_[begin_]),
                                                         kMaxSecureFrameBody);
    if (frame > buffered) wanted = std::max(wanted, frame - buffered);
  }
  if (buffer_.size() - end_ < wanted) {
    // Move the unfinished frame to the front before growing, so the buffer never holds more
    // than one frame and one read.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, buffered);
      begin_ = 0;
      end_ = buffered;
    }
    if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

SecureFrameSplitter::Status SecureFrameSplitter::next(std::span<std::uint8_t>& body) {
  const std::size_t buffered = end_ - begin_;
  if (buffered < kSecureFrameHeaderLength) return Status::need_more;
  const std::uint32_t length = read_frame_length(&buffer_[begin_]);
  // Checked before waiting for the body, so no body byte is ever read for an oversized header.
  if (length > kMaxSecureFrameBody) {
    announced_ = length;
    return Status::too_long;
  }
  if (buffered - kSecureFrameHeaderLength < length) return Status::need_more;
  body = {buffer_.data() + begin_ + kSecureFrameHeaderLength, length};
  // A zero-length body also comes out as a frame; the reader rejects bodies shorter than the tag.
  begin_ += kSecureFrameHeaderLength + length;
  return Status::frame;
}

}  // namespace networking
