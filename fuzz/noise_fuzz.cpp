// Noise: transport frames, handshake payloads, and a responder fed any message 1 and 3.
//
// The first byte picks the part. Nothing crashes; a frame opens only with the right key, and
// a responder fed bytes that no initiator signed never completes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/libp2p/noise.hpp"

using namespace networking::libp2p;

namespace {

const std::shared_ptr<const noise::LocalIdentity>& responder_identity() {
  static const auto identity = std::make_shared<const noise::LocalIdentity>(Keypair::generate());
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> input(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      noise::CipherState cipher;
      cipher.initialize_key(noise::Key{});
      std::span<std::uint8_t> rest(input);
      while (!rest.empty()) {
        std::span<std::uint8_t> plaintext;
        std::size_t frame = 0;
        const auto result = noise::open_frame(rest, cipher, plaintext, frame);
        if (result != noise::OpenResult::frame) break;
        FUZZ_CHECK(frame <= rest.size() && plaintext.size() + 18 == frame, "frame size");
        rest = rest.subspan(frame);
      }
      break;
    }
    case 1: {
      std::string error;
      noise::Key remote{};
      if (const auto key = noise::verify_payload(input, remote, error)) {
        FUZZ_CHECK(false, "a payload verified for a static key nobody signed");
      }
      FUZZ_CHECK(!error.empty(), "refused without a reason");
      break;
    }
    case 2: {
      noise::Handshake responder(false, responder_identity());
      std::vector<std::uint8_t> out;
      std::size_t consumed = 0;
      const auto status = responder.receive(input, consumed, out);
      FUZZ_CHECK(consumed <= input.size(), "consumed more than it had");
      FUZZ_CHECK(status != noise::Handshake::Status::complete, "completed without a signed message 3");
      if (status == noise::Handshake::Status::failed) FUZZ_CHECK(!responder.error().empty(), "no reason");
      break;
    }
  }
  return 0;
}
