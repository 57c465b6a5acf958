/*
 * Implements the libp2p Noise handshake and transport: X25519 key agreement, ChaCha20-Poly1305
 * from OpenSSL, and SHA-256 hashing in the XX pattern. A LocalIdentity holds a static X25519 key
 * and a payload that signs it with the long-term identity key; each Handshake drives a
 * HandshakeState through three messages framed by a 16-bit big-endian length, checks the peer's
 * payload and then splits into two CipherStates, one per direction. Outgoing data is collected
 * into frames by FrameBuffer, which seals either while appending (when bound to a cipher) or all
 * at once; open_frame decrypts one incoming frame in place. Every CipherState counts its own
 * nonce, so frames must be opened in the order they were sealed.
 */
#include "networking/libp2p/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "networking/libp2p/proto/noise.pb.h"
#include "platform/error.hpp"

namespace networking::libp2p::noise {

namespace {

// Fetched once per process and kept; the language makes the static initialization run only once
// even with several threads.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) platform::fatal("ChaCha20-Poly1305 is not available from OpenSSL");
  return cipher;
}

struct FreeKey {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct FreeKeyContext {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};

// Writes the low 16 bits, high byte first; higher bits of v are dropped. Example: 0x1234 becomes
// 0x12, 0x34.
void put_be16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The prefix space is reserved first and filled in afterwards, so the message is copied only once.
void append_framed(std::vector<std::uint8_t>& out, platform::ByteView message) {
  const std::size_t at = out.size();
  out.resize(at + kLengthPrefix);
  put_be16(out.data() + at, message.size());
  out.insert(out.end(), message.begin(), message.end());
}

}  // namespace

// Takes ownership of key and caches its raw public key, which must fill public_ exactly.
DhKeypair::DhKeypair(EVP_PKEY* key) : key_(key, FreeKey{}) {
  std::size_t length = public_.size();
  if (EVP_PKEY_get_raw_public_key(key, public_.data(), &length) != 1 || length != public_.size()) {
    platform::fatal("X25519 public key is not available from OpenSSL");
  }
}

DhKeypair DhKeypair::generate() {
  // One key-generation context per thread, set up once: a fresh one costs an algorithm
  // fetch for every handshake.
  thread_local const std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext> context = [] {
    std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext> made(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!made || EVP_PKEY_keygen_init(made.get()) != 1) platform::fatal("X25519 key generation failed");
    return made;
  }();
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(context.get(), &key) != 1) platform::fatal("X25519 key generation failed");
  return DhKeypair(key);
}

// Unlike the failures treated as fatal here, a refused secret comes from the caller, so it is
// reported by an exception.
DhKeypair DhKeypair::from_private(std::span<const std::uint8_t, 32> secret) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  if (key == nullptr) throw std::invalid_argument("X25519 private key refused");
  return DhKeypair(key);
}

// The peer key and the context are freed by their unique_ptrs on every path; a failed derivation
// and an all-zero secret both give nothing.
std::optional<Key> DhKeypair::dh(const Key& remote) const {
  const std::unique_ptr<EVP_PKEY, FreeKey> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
  const std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext> context(
      EVP_PKEY_CTX_new(key_.get(), nullptr));
  Key shared;
  std::size_t length = shared.size();
  const bool derived = peer && context && EVP_PKEY_derive_init(context.get()) == 1 &&
                       // No separate check of the peer's key: an all-zero result is refused
                       // below, which is what a bad X25519 key leads to.
                       EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 0) == 1 &&
                       EVP_PKEY_derive(context.get(), shared.data(), &length) == 1 &&
                       length == shared.size();
  static constexpr Key kZero{};
  // CRYPTO_memcmp takes the same time whatever the bytes, so the comparison does not reveal where
  // the secret differs from zero.
  if (!derived || CRYPTO_memcmp(shared.data(), kZero.data(), shared.size()) == 0) {
    // Clears the error queue so this refusal is not picked up by a later, unrelated OpenSSL error
    // check.
    ERR_clear_error();
    OPENSSL_cleanse(shared.data(), shared.size());
    return std::nullopt;
  }
  return shared;
}

CipherState::CipherState() = default;

// EVP_CIPHER_CTX_free accepts null, which a CipherState that never encrypted still holds.
CipherState::~CipherState() {
  EVP_CIPHER_CTX_free(context_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// `other` is left without a context or key (direction -1, no key), and its copy of the key is
// wiped.
CipherState::CipherState(CipherState&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      key_(other.key_),
      nonce_(other.nonce_),
      direction_(std::exchange(other.direction_, -1)),
      has_key_(std::exchange(other.has_key_, false)) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

// Swapping puts this object's old context and key into `other`, whose destructor frees and wipes
// them.
CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    std::swap(context_, other.context_);
    std::swap(key_, other.key_);
    std::swap(nonce_, other.nonce_);
    std::swap(direction_, other.direction_);
    std::swap(has_key_, other.has_key_);
  }
  return *this;
}

void CipherState::initialize_key(const Key& key) {
  key_ = key;
  nonce_ = 0;
  has_key_ = true;
  // -1 matches neither direction, so the next prepare loads the new key into the context even if
  // the direction is unchanged.
  direction_ = -1;
}

// The counter's maximum value is never used: once nonce_ reaches it, every seal and open fails.
// The context is created on first use and the key loaded only when the direction changes; the
// nonce is set on every call.
bool CipherState::prepare(int encrypt) {
  if (!has_key_ || nonce_ == std::numeric_limits<std::uint64_t>::max()) return false;
  if (context_ == nullptr) {
    context_ = EVP_CIPHER_CTX_new();
    if (context_ == nullptr) platform::fatal("out of memory for a cipher context");
  }
  if (direction_ != encrypt) {
    if (EVP_CipherInit_ex2(context_, chacha20_poly1305(), key_.data(), nullptr, encrypt,
                           nullptr) != 1) {
      platform::fatal("ChaCha20-Poly1305 key set-up failed");
    }
    direction_ = encrypt;
  }
  // 32 zero bits, then the counter in little-endian order.
  std::uint8_t iv[12] = {};
  // Example: nonce 1 gives iv[4] = 1 and every other byte zero.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  if (EVP_CipherInit_ex2(context_, nullptr, nullptr, iv, encrypt, nullptr) != 1) {
    platform::fatal("ChaCha20-Poly1305 nonce set-up failed");
  }
  return true;
}

// data holds length plaintext bytes followed by kTagSize spare bytes; they are encrypted in place
// and the tag is written after them. The nonce advances only after success.
bool CipherState::seal(platform::ByteView ad, std::uint8_t* data, std::size_t length) {
  if (!prepare(1)) return false;
  int out = 0;
  if ((!ad.empty() &&
       EVP_CipherUpdate(context_, nullptr, &out, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_CipherUpdate(context_, data, &out, data, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(context_, data + out, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, kTagSize, data + length) != 1) {
    platform::fatal("ChaCha20-Poly1305 encryption failed");
  }
  ++nonce_;
  return true;
}

// data ends with its tag. The bytes before it are decrypted in place even when the tag check in
// EVP_CipherFinal_ex then fails, so on false they must not be used; the nonce stays put.
bool CipherState::open(platform::ByteView ad, std::uint8_t* data, std::size_t length) {
  if (length < kTagSize || !prepare(0)) return false;
  const std::size_t body = length - kTagSize;
  int out = 0;
  const bool valid =
      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + body) == 1 &&
      (ad.empty() ||
       EVP_CipherUpdate(context_, nullptr, &out, ad.data(), static_cast<int>(ad.size())) == 1) &&
      EVP_CipherUpdate(context_, data, &out, data, static_cast<int>(body)) == 1 &&
      EVP_CipherFinal_ex(context_, data + out, &out) == 1;
  if (!valid) {
    ERR_clear_error();
    return false;
  }
  ++nonce_;
  return true;
}

// Streaming form of seal without associated data: begin_seal, any number of seal_part calls, then
// end_seal, which writes the tag and advances the nonce.
bool CipherState::begin_seal() { return prepare(1); }

void CipherState::seal_part(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  int written = 0;
  if (EVP_CipherUpdate(context_, out, &written, in, static_cast<int>(length)) != 1 ||
      static_cast<std::size_t>(written) != length) {
    platform::fatal("ChaCha20-Poly1305 encryption failed");
  }
}

void CipherState::end_seal(std::uint8_t* tag) {
  int out = 0;
  if (EVP_CipherFinal_ex(context_, tag, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1) {
    platform::fatal("ChaCha20-Poly1305 encryption failed");
  }
  ++nonce_;
}

HandshakeState::HandshakeState(bool initiator, platform::ByteView prologue, DhKeypair static_key,
                               std::optional<DhKeypair> ephemeral)
    : initiator_(initiator), s_(std::move(static_key)), e_(std::move(ephemeral)) {
  // The protocol name is exactly one digest long, so it becomes h directly without being hashed.
  static_assert(kProtocolName.size() == std::tuple_size_v<platform::Sha256Digest>);
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  ck_ = h_;
  mix_hash(prologue);
}

// h becomes SHA-256(h || data), so every byte sent or received is bound into the associated data
// of later messages.
void HandshakeState::mix_hash(platform::ByteView data) {
  platform::Sha256 hash;
  hash.update(h_).update(data);
  h_ = hash.finish();
}

// Derives 64 bytes from ck and the input: the first 32 replace ck, the last 32 key the handshake
// cipher with nonce 0. Both copies are wiped.
void HandshakeState::mix_key(platform::ByteView input) {
  std::array<std::uint8_t, 64> out;
  platform::hkdf_sha256(input, ck_, {}, out);
  std::copy_n(out.begin(), 32, ck_.begin());
  Key key;
  std::copy_n(out.begin() + 32, 32, key.begin());
  cipher_.initialize_key(key);
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(key.data(), key.size());
}

bool HandshakeState::dh_into_key(const DhKeypair& local, const Key& remote) {
  auto shared = local.dh(remote);
  if (!shared) return false;
  mix_key(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return true;
}

void HandshakeState::encrypt_and_hash(platform::ByteView plaintext,
                                      std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  // Before the first key exists, the plaintext goes out unencrypted and without a tag.
  if (cipher_.has_key()) {
    out.resize(out.size() + kTagSize);
    cipher_.seal(h_, out.data() + at, plaintext.size());
  }
  // The hash covers what was sent, ciphertext and tag, so the reader hashes the same bytes.
  mix_hash(platform::ByteView(out).subspan(at));
}

bool HandshakeState::decrypt_and_hash(platform::ByteView ciphertext,
                                      std::vector<std::uint8_t>& out) {
  // Checked before copying, so a short sealed message fails without touching out.
  if (cipher_.has_key() && ciphertext.size() < kTagSize) return false;
  out.assign(ciphertext.begin(), ciphertext.end());
  if (cipher_.has_key()) {
    if (!cipher_.open(h_, out.data(), out.size())) return false;
    out.erase(out.end() - static_cast<std::ptrdiff_t>(kTagSize), out.end());
  }
  // Hashes the received ciphertext rather than the plaintext, matching encrypt_and_hash on the
  // writing side.
  mix_hash(ciphertext);
  return true;
}

bool HandshakeState::write_message(platform::ByteView payload, std::vector<std::uint8_t>& out) {
  // step_ counts messages: 0 is the initiator's e, 1 the responder's e, ee, s, es, and 2 the
  // initiator's s, se. The initiator writes steps 0 and 2, the responder step 1.
  const bool our_turn = initiator_ ? (step_ == 0 || step_ == 2) : step_ == 1;
  if (!our_turn) return false;
  if (step_ < 2) {
    // An ephemeral key given to the constructor is used; otherwise one is made on first write.
    if (!e_) e_ = DhKeypair::generate();
    out.insert(out.end(), e_->public_key().begin(), e_->public_key().end());
    mix_hash(e_->public_key());
  }
  if (step_ == 1) {
    // The DH order matters: s is sealed with the key from ee, and the payload with the key that es
    // then mixes in.
    if (!dh_into_key(*e_, *re_)) return false;  // ee
    encrypt_and_hash(s_.public_key(), out);      // s
    if (!dh_into_key(s_, *re_)) return false;    // es
  } else if (step_ == 2) {
    encrypt_and_hash(s_.public_key(), out);      // s
    if (!dh_into_key(s_, *re_)) return false;    // se
  }
  encrypt_and_hash(payload, out);
  ++step_;
  return true;
}

bool HandshakeState::read_message(platform::ByteView message, std::vector<std::uint8_t>& payload) {
  const bool their_turn = initiator_ ? step_ == 1 : (step_ == 0 || step_ == 2);
  if (!their_turn) return false;
  // By the time a static key is sent a cipher key is set, so it arrives sealed, with a tag.
  constexpr std::size_t kSealedKey = kKeySize + kTagSize;
  auto take_key = [&message](std::size_t size, Key& key) {
    std::copy_n(message.begin(), size, key.begin());
    message = message.subspan(size);
  };
  if (step_ < 2) {
    // Message 2 must hold the ephemeral key and the sealed static key; message 1 only the
    // ephemeral key.
    if (message.size() < kKeySize + (step_ == 1 ? kSealedKey : 0)) return false;
    Key re;
    take_key(kKeySize, re);
    re_ = re;
    mix_hash(re);
  }
  if (step_ == 1 || step_ == 2) {
    if (message.size() < kSealedKey) return false;
    // The initiator needs ee first, since the responder sealed s under that key.
    if (step_ == 1 && !dh_into_key(*e_, *re_)) return false;  // ee
    std::vector<std::uint8_t> key;
    if (!decrypt_and_hash(message.first(kSealedKey), key)) return false;  // s
    message = message.subspan(kSealedKey);
    Key rs;
    // After the tag is removed key holds kKeySize bytes, the size checked above.
    std::copy(key.begin(), key.end(), rs.begin());
    rs_ = rs;
    if (!dh_into_key(*e_, *rs_)) return false;  // es (initiator) or se (responder)
  }
  // Whatever is left after the keys is the payload; it may be empty.
  if (!decrypt_and_hash(message, payload)) return false;
  ++step_;
  return true;
}

// Derives two keys from ck with empty input: the first is for initiator to responder, the second
// for the way back. Intermediate copies are wiped.
std::pair<CipherState, CipherState> HandshakeState::split() {
  std::array<std::uint8_t, 64> out;
  platform::hkdf_sha256({}, ck_, {}, out);
  Key first, second;
  std::copy_n(out.begin(), 32, first.begin());
  std::copy_n(out.begin() + 32, 32, second.begin());
  OPENSSL_cleanse(out.data(), out.size());
  std::pair<CipherState, CipherState> result;
  result.first.initialize_key(first);
  result.second.initialize_key(second);
  OPENSSL_cleanse(first.data(), first.size());
  OPENSSL_cleanse(second.data(), second.size());
  return result;
}

// Makes a fresh static key and signs the prefix followed by its public key with the identity key;
// the serialized payload is then reused by every handshake that shares this identity.
LocalIdentity::LocalIdentity(Keypair identity)
    : keypair(std::move(identity)), static_key(DhKeypair::generate()) {
  std::vector<std::uint8_t> signed_bytes(kStaticKeySignaturePrefix.begin(),
                                         kStaticKeySignaturePrefix.end());
  signed_bytes.insert(signed_bytes.end(), static_key.public_key().begin(),
                      static_key.public_key().end());
  const auto signature = keypair.sign(signed_bytes);
  const auto encoded_key = keypair.public_key().encode();
  proto::NoiseHandshakePayload message;
  message.set_identity_key(encoded_key.data(), encoded_key.size());
  message.set_identity_sig(signature.data(), signature.size());
  payload.resize(message.ByteSizeLong());
  message.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
}

Handshake::Handshake(bool initiator, std::shared_ptr<const LocalIdentity> local,
                     std::optional<PeerId> expected_peer)
    : initiator_(initiator),
      local_(std::move(local)),
      expected_(std::move(expected_peer)),
      state_(initiator, {}, local_->static_key) {}

// Records why and returns the failed status, so callers can return it directly.
Handshake::Status Handshake::fail(std::string why) {
  error_ = std::move(why);
  status_ = Status::failed;
  return status_;
}

// Only the initiator calls this: message 1 carries its ephemeral key and an empty payload.
void Handshake::start(std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> message;
  state_.write_message({}, message);
  append_framed(out, message);
}

// The signature must cover the prefix and the static key the peer used in this handshake, which
// ties the identity key to this Noise session.
std::optional<PublicKey> verify_payload(platform::ByteView payload, const Key& remote_static,
                                        std::string& error) {
  proto::NoiseHandshakePayload message;
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    error = "handshake payload is not a NoiseHandshakePayload message";
    return std::nullopt;
  }
  auto key = PublicKey::decode(platform::byte_view(message.identity_key()), error);
  if (!key) {
    error = "identity key: " + error;
    return std::nullopt;
  }
  std::vector<std::uint8_t> signed_bytes(kStaticKeySignaturePrefix.begin(),
                                         kStaticKeySignaturePrefix.end());
  signed_bytes.insert(signed_bytes.end(), remote_static.begin(), remote_static.end());
  if (!key->verify(signed_bytes, platform::byte_view(message.identity_sig()))) {
    error = "identity signature over the static key does not verify";
    return std::nullopt;
  }
  return key;
}

bool Handshake::check_payload(platform::ByteView payload) {
  std::string error;
  // read_message sets remote_static when it reads the message carrying s, which precedes every
  // payload checked here.
  auto key = verify_payload(payload, *state_.remote_static(), error);
  if (!key) {
    fail(std::move(error));
    return false;
  }
  remote_peer_ = key->peer_id();
  remote_key_ = std::move(*key);
  return true;
}

// Loops over whole frames; a partial frame is left unconsumed for the next call. After complete,
// any bytes past consumed belong to the transport.
Handshake::Status Handshake::receive(platform::ByteView in, std::size_t& consumed,
                                     std::vector<std::uint8_t>& out) {
  consumed = 0;
  while (status_ == Status::pending) {
    const platform::ByteView rest = in.subspan(consumed);
    if (rest.size() < kLengthPrefix) return status_;
    const std::size_t length = (std::size_t{rest[0]} << 8) | rest[1];
    if (rest.size() < kLengthPrefix + length) return status_;
    consumed += kLengthPrefix + length;
    std::vector<std::uint8_t> payload;
    if (!state_.read_message(rest.subspan(kLengthPrefix, length), payload)) {
      return fail("handshake message is malformed or does not authenticate");
    }
    // The responder's first read is message 1, whose payload carries no identity, so it is not
    // checked.
    if (!initiator_ && !state_.complete()) {
      // Message 1 read: answer with message 2, which carries who we are.
      std::vector<std::uint8_t> message;
      if (!state_.write_message(local_->payload, message)) {
        return fail("key exchange with the initiator's ephemeral key failed");
      }
      append_framed(out, message);
      continue;
    }
    if (!check_payload(payload)) return status_;
    if (initiator_) {
      // Only the initiator compares the authenticated peer with the one it dialed.
      if (expected_ && *expected_ != *remote_peer_) {
        return fail("peer authenticated as " + remote_peer_->to_base58() + ", expected " +
                    expected_->to_base58());
      }
      std::vector<std::uint8_t> message;
      if (!state_.write_message(local_->payload, message)) {
        return fail("key exchange with the responder's ephemeral key failed");
      }
      append_framed(out, message);
    }
    // The initiator completes after sending message 3; the responder after reading and checking
    // it.
    status_ = Status::complete;
  }
  return status_;
}

// Each side gets its sending cipher first and its receiving cipher second.
Transport Handshake::transport() {
  auto [initiator_to_responder, responder_to_initiator] = state_.split();
  if (initiator_) return {std::move(initiator_to_responder), std::move(responder_to_initiator)};
  return {std::move(responder_to_initiator), std::move(initiator_to_responder)};
}

// Frames are laid out as length prefix, plaintext, tag. When bound to a cipher, each frame is
// sealed as bytes are appended; otherwise the plaintext is stored with gaps left for prefixes and
// tags and sealed later by seal().
void FrameBuffer::append(platform::ByteView data) {
  while (!data.empty()) {
    if (!frame_open_ || open_frame_fill_ == kMaxPlaintext) {
      if (frame_open_) {
        if (bound_) {
          close_frame();
        } else {
          buffer_.resize(buffer_.size() + kTagSize);
        }
      }
      // If the bound cipher cannot start a frame, bytes still take their place in the layout but
      // are not encrypted, and seal() reports the failure.
      if (bound_ && !exhausted_ && !bound_->begin_seal()) exhausted_ = true;
      open_frame_at_ = buffer_.size();
      buffer_.resize(buffer_.size() + kLengthPrefix);
      frame_open_ = true;
      open_frame_fill_ = 0;
    }
    // Example: with one frame already filled to kMaxPlaintext - 10, appending 30 bytes puts 10 in
    // it, closes it, and puts 20 in a new frame.
    const std::size_t n = std::min(data.size(), kMaxPlaintext - open_frame_fill_);
    if (bound_) {
      const std::size_t at = buffer_.size();
      buffer_.resize(at + n);
      if (!exhausted_) bound_->seal_part(data.data(), buffer_.data() + at, n);
    } else {
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    open_frame_fill_ += n;
    plaintext_ += n;
    data = data.subspan(n);
  }
}

void FrameBuffer::close_frame() {
  // Written only when the frame closes, once its final fill is known.
  put_be16(buffer_.data() + open_frame_at_, open_frame_fill_ + kTagSize);
  const std::size_t tag_at = buffer_.size();
  buffer_.resize(tag_at + kTagSize);
  if (!exhausted_) bound_->end_seal(buffer_.data() + tag_at);
  frame_open_ = false;
}

bool FrameBuffer::seal(CipherState& cipher) {
  // Bound frames were sealed with the bound cipher as they were appended; only the last frame is
  // closed here.
  if (bound_) {
    if (frame_open_) close_frame();
    return !exhausted_;
  }
  if (frame_open_) {
    buffer_.resize(buffer_.size() + kTagSize);
    frame_open_ = false;
  }
  // Every frame but the last is full.
  std::size_t offset = 0;
  // The layout is rebuilt from the plaintext count alone, which works because every frame but the
  // last was filled to kMaxPlaintext.
  for (std::size_t left = plaintext_; left > 0;) {
    const std::size_t n = std::min(left, kMaxPlaintext);
    put_be16(buffer_.data() + offset, n + kTagSize);
    if (!cipher.seal({}, buffer_.data() + offset + kLengthPrefix, n)) return false;
    offset += kLengthPrefix + n + kTagSize;
    left -= n;
  }
  return true;
}

// Keeps the bound cipher and the buffer's capacity for the next batch.
void FrameBuffer::clear() noexcept {
  buffer_.clear();
  frame_open_ = false;
  open_frame_fill_ = 0;
  plaintext_ = 0;
  exhausted_ = false;
}

// Decrypts one frame in place at the start of buffer; plaintext points into buffer, and frame_size
// says how far to advance.
OpenResult open_frame(std::span<std::uint8_t> buffer, CipherState& cipher,
                      std::span<std::uint8_t>& plaintext, std::size_t& frame_size) {
  if (buffer.size() < kLengthPrefix) return OpenResult::incomplete;
  const std::size_t length = (std::size_t{buffer[0]} << 8) | buffer[1];
  // A frame too short to hold a tag can never authenticate, so it fails at once instead of waiting
  // for more bytes.
  if (length < kTagSize) return OpenResult::failed;
  if (buffer.size() < kLengthPrefix + length) return OpenResult::incomplete;
  if (!cipher.open({}, buffer.data() + kLengthPrefix, length)) return OpenResult::failed;
  plaintext = buffer.subspan(kLengthPrefix, length - kTagSize);
  frame_size = kLengthPrefix + length;
  return OpenResult::frame;
}

}  // namespace networking::libp2p::noise
