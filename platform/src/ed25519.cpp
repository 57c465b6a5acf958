#include "platform/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform {

namespace {

[[noreturn]] void throw_openssl(const char* step) {
  char detail[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, detail, sizeof detail);
  }
  ERR_clear_error();
  throw std::runtime_error(std::string(step) + ": " + detail);
}

struct FreeDigestContext {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, FreeDigestContext>;

}  // namespace

void detail::FreeEvpKey::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

Ed25519SigningKey Ed25519SigningKey::generate() {
  std::array<std::uint8_t, 32> seed;
  fill_os_random(seed);
  try {
    Ed25519SigningKey key = from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
  } catch (...) {
    OPENSSL_cleanse(seed.data(), seed.size());
    throw;
  }
}

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  std::unique_ptr<EVP_PKEY, detail::FreeEvpKey> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw_openssl("EVP_PKEY_new_raw_private_key");
  return Ed25519SigningKey(std::move(key));
}

Ed25519SigningKey::Ed25519SigningKey(std::unique_ptr<EVP_PKEY, detail::FreeEvpKey> key) {
  std::size_t length = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key_.data(), &length) != 1 ||
      length != public_key_.size()) {
    throw_openssl("EVP_PKEY_get_raw_public_key");
  }
  key_ = std::shared_ptr<EVP_PKEY>(key.release(), detail::FreeEvpKey{});
}

namespace {

// Setting up a signing context costs about a tenth of a signature, so each thread keeps the
// context of the key it signed with last (a node signs with one key) and signs with it again.
// The cache holds a reference to that key until the thread signs with another key or ends.
struct SigningContextCache {
  std::shared_ptr<EVP_PKEY> key;
  DigestContext context;

  EVP_MD_CTX* prepare(const std::shared_ptr<EVP_PKEY>& wanted) {
    if (key == wanted && context) return context.get();
    key.reset();
    // A new context for every new key: OpenSSL 3.0 keeps the first key of a context that is
    // initialised again and would sign with it.
    context.reset(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr,
                                          wanted.get(), nullptr) != 1) {
      context.reset();
      return nullptr;
    }
    key = wanted;
    return context.get();
  }
};

thread_local SigningContextCache signing_contexts;

bool sign_with(EVP_MD_CTX* context, ByteView message, Ed25519Signature& signature) {
  std::size_t length = signature.size();
  return context != nullptr &&
         EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) ==
             1 &&
         length == signature.size();
}

}  // namespace

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const {
  Ed25519Signature signature;
  if (sign_with(signing_contexts.prepare(key_), message, signature)) return signature;
  // An OpenSSL that will not sign twice with one context gets a fresh one each time.
  ERR_clear_error();
  signing_contexts.key.reset();
  if (sign_with(signing_contexts.prepare(key_), message, signature)) return signature;
  fatal("signature operation failed");
}

std::optional<Ed25519VerifyingKey> Ed25519VerifyingKey::from_bytes(ByteView bytes) {
  if (bytes.size() != crypto_core_ed25519_BYTES) return std::nullopt;
  // libsodium picks its implementations once; any thread may be first.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) fatal("libsodium does not start");
  Ed25519PublicKey copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  // The same keys come back again and again (a peer's identity in each of its handshakes), and
  // the subgroup check costs about as much as a verification: each thread remembers the keys
  // it accepted last, in a small table indexed by the key's first bytes.
  struct Accepted {
    Ed25519PublicKey key{};
    bool valid = false;
  };
  thread_local std::array<Accepted, 64> accepted{};
  Accepted& slot = accepted[(std::size_t{copy[0]} | std::size_t{copy[1]} << 8) % accepted.size()];
  if (slot.valid && slot.key == copy) return Ed25519VerifyingKey(copy);
  // Canonical, on the curve, not of small order and in the prime-order subgroup.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::nullopt;
  slot.key = copy;
  slot.valid = true;
  return Ed25519VerifyingKey(copy);
}

bool Ed25519VerifyingKey::verify(ByteView message, ByteView signature) const noexcept {
  if (signature.size() != Ed25519Signature{}.size()) return false;
  // libsodium verifies in about 40 % of the time OpenSSL 3.0 takes (OpenSSL sets up a SHA-512
  // fetch and a context for every signature). It refuses an S not below the group order and
  // an R of small order; the key was checked in from_bytes.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             bytes_.data()) == 0;
}

}  // namespace platform
