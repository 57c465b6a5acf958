// Signature verification remembered for the length of a simulated run.
//
// In a simulated run every engine verifies every vote and every certificate it sees with the
// same keys, so a run of N validators checks each signature about N times and more through
// certificates: at 7 validators that was most of a run's time, at 21 nearly all of it.
// Verification is a pure function of (key, message, signature), so the programs that link the
// simulation have the linker wrap `Ed25519VerifyingKey::verify` (VERIFY_SYMBOL, from the build)
// and, while a VerifyMemoScope lives on the calling thread, a triple already checked on it is
// answered from memory. Every distinct triple still goes through OpenSSL once, so forged and
// altered signatures are refused as they would be, and a run's messages, decisions and checks
// are the same, event for event. Without a scope (every other test, the threaded runs) each
// call goes straight to OpenSSL.
#include "consensus_sim/verify_memo.hpp"

#include <string>
#include <unordered_map>

#include "platform/ed25519.hpp"

namespace networking::consensus_sim {

using platform::ByteView;
using platform::Ed25519VerifyingKey;

struct VerifyMemoScope::State {
  std::unordered_map<std::string, bool> results;
  // The entry being looked up, built in place each time.
  std::string scratch;
  std::uint64_t verified = 0;
  std::uint64_t remembered = 0;
};

namespace {

// Enough for the votes and certificates a run still looks at; when full, the memory starts
// again (old heights are not verified again, so little is lost).
constexpr std::size_t kMemoCapacity = 1 << 20;

thread_local VerifyMemoScope::State* active_memo = nullptr;

}  // namespace

VerifyMemoScope::VerifyMemoScope() : state_(std::make_unique<State>()) {
  active_memo = state_.get();
}

VerifyMemoScope::~VerifyMemoScope() { active_memo = nullptr; }

std::uint64_t VerifyMemoScope::verified() const noexcept { return state_->verified; }
std::uint64_t VerifyMemoScope::remembered() const noexcept { return state_->remembered; }

}  // namespace networking::consensus_sim

// `__wrap_` receives the libraries' calls of the symbol; `__real_` is the original.
bool real_verify(const platform::Ed25519VerifyingKey* key, platform::ByteView message,
                 platform::ByteView signature) noexcept asm("__real_" VERIFY_SYMBOL);
bool wrapped_verify(const platform::Ed25519VerifyingKey* key, platform::ByteView message,
                    platform::ByteView signature) noexcept asm("__wrap_" VERIFY_SYMBOL);

bool wrapped_verify(const platform::Ed25519VerifyingKey* key, platform::ByteView message,
                    platform::ByteView signature) noexcept {
  networking::consensus_sim::VerifyMemoScope::State* memo =
      networking::consensus_sim::active_memo;
  // Only a 64-byte signature can verify; anything else goes straight through, so every entry
  // is a key, a signature and a message at fixed offsets.
  if (memo == nullptr || signature.size() != platform::Ed25519Signature{}.size()) {
    return real_verify(key, message, signature);
  }
  std::string& entry = memo->scratch;
  const auto& key_bytes = key->to_bytes();
  entry.clear();
  entry.append(key_bytes.begin(), key_bytes.end());
  entry.append(signature.begin(), signature.end());
  entry.append(message.begin(), message.end());
  if (const auto found = memo->results.find(entry); found != memo->results.end()) {
    ++memo->remembered;
    return found->second;
  }
  const bool valid = real_verify(key, message, signature);
  ++memo->verified;
  if (memo->results.size() >= networking::consensus_sim::kMemoCapacity) memo->results.clear();
  memo->results.emplace(entry, valid);
  return valid;
}
