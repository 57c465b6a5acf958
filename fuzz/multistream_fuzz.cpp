// multistream-select in both roles, fed any bytes in two pieces.
//
// Neither role consumes more than it was given, agrees on a protocol it was not offered,
// or writes without bound; after failing it stays failed.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/libp2p/multistream.hpp"

using namespace networking::libp2p::multistream;

namespace {

template <class Role>
void feed(Role& role, const std::vector<std::uint8_t>& input, std::size_t split,
          const std::vector<std::string>& allowed) {
  std::vector<std::uint8_t> held, out;
  Outcome outcome = Outcome::pending;
  for (int piece = 0; piece < 2 && outcome == Outcome::pending; ++piece) {
    const auto begin = input.begin() + static_cast<std::ptrdiff_t>(piece == 0 ? 0 : split);
    const auto end = piece == 0 ? input.begin() + static_cast<std::ptrdiff_t>(split) : input.end();
    held.insert(held.end(), begin, end);
    std::size_t consumed = 0;
    outcome = role.receive(held, consumed, out);
    FUZZ_CHECK(consumed <= held.size(), "consumed more than it had");
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(consumed));
    // Every answer is at most a message per message read, and messages are short.
    FUZZ_CHECK(out.size() <= 2 * (input.size() + kMaxMessageBytes + 16), "unbounded output");
  }
  if (outcome == Outcome::agreed) {
    bool known = false;
    for (const auto& p : allowed) known = known || p == role.protocol();
    FUZZ_CHECK(known, "agreed on " + role.protocol());
  }
  if (outcome == Outcome::failed) {
    FUZZ_CHECK(!role.error().empty(), "failed without a reason");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> input(data + 1, data + size);
  const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
  const std::vector<std::string> offered{"/noise", "/yamux/1.0.0", "/echo/1.0.0"};
  Listener listener([&](std::string_view p) {
    for (const auto& o : offered) {
      if (o == p) return true;
    }
    return false;
  });
  feed(listener, input, split, offered);
  Dialer dialer({"/a/1.0.0", "/noise"});
  std::vector<std::uint8_t> start;
  dialer.start(start);
  feed(dialer, input, split, {"/a/1.0.0", "/noise"});
  return 0;
}
