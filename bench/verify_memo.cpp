// Signature verification remembered per thread, for the long simulation runs only.
//
// In a simulated run every engine verifies every vote and every certificate it sees with the
// same keys, so a run of N validators checks each signature about N times (and more through
// certificates); at 21 validators that is nearly all of a run's time. Verification is a pure
// function of (key, message, signature), so this binary links with
// `-Wl,--wrap=<Ed25519VerifyingKey::verify>` and answers a triple it has already checked on
// this thread from memory. Every distinct triple still goes through OpenSSL once, so forged and
// altered signatures are refused as they would be; the result of a run (its messages, its
// decisions, its checks) is the same, event for event, only faster. The short runs of the test
// suite do not link this file.
#include "verify_memo.hpp"

#include <atomic>
#include <string>
#include <unordered_map>

#include "platform/ed25519.hpp"

namespace {

using platform::ByteView;
using platform::Ed25519VerifyingKey;

// Enough for the votes and certificates a run still looks at; when full, the memory starts
// again (old heights are not verified again, so little is lost).
constexpr std::size_t kCapacity = 1 << 20;

std::atomic<std::uint64_t> checked{0};
std::atomic<std::uint64_t> remembered{0};

struct Memo {
  std::unordered_map<std::string, bool> results;
};

thread_local Memo memo;

}  // namespace

// VERIFY_SYMBOL (from the build) is the symbol of `Ed25519VerifyingKey::verify(ByteView,
// ByteView) const`, which the linker's --wrap renames: calls from the libraries come to
// `__wrap_`, and `__real_` is the original.

bool real_verify(const Ed25519VerifyingKey* key, ByteView message,
                 ByteView signature) noexcept asm("__real_" VERIFY_SYMBOL);
bool wrapped_verify(const Ed25519VerifyingKey* key, ByteView message,
                    ByteView signature) noexcept asm("__wrap_" VERIFY_SYMBOL);

bool wrapped_verify(const Ed25519VerifyingKey* key, ByteView message,
                    ByteView signature) noexcept {
  // Only a 64-byte signature can verify; anything else goes straight through, so every entry
  // is a key, a signature and a message of fixed offsets.
  if (signature.size() != platform::Ed25519Signature{}.size()) {
    return real_verify(key, message, signature);
  }
  std::string entry;
  const auto& key_bytes = key->to_bytes();
  entry.reserve(key_bytes.size() + signature.size() + message.size());
  entry.append(key_bytes.begin(), key_bytes.end());
  entry.append(signature.begin(), signature.end());
  entry.append(message.begin(), message.end());
  if (const auto found = memo.results.find(entry); found != memo.results.end()) {
    remembered.fetch_add(1, std::memory_order_relaxed);
    return found->second;
  }
  const bool valid = real_verify(key, message, signature);
  checked.fetch_add(1, std::memory_order_relaxed);
  if (memo.results.size() >= kCapacity) memo.results.clear();
  memo.results.emplace(std::move(entry), valid);
  return valid;
}

VerifyMemoCounts verify_memo_counts() noexcept {
  return {checked.load(std::memory_order_relaxed), remembered.load(std::memory_order_relaxed)};
}
