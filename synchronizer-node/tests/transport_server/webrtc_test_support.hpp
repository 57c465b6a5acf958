// Shared pieces of the WebRTC tests: offers as real peers wrote them, a private network for
// tests that run a WebRTC stack, and a wait for what other threads do.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "../../../networking/tests/transport_hierarchy/webrtc_test_support.hpp"

namespace synchronizer_node::transport_server::test {

// ---- offers; their host candidates lie in the test network ----

// aiortc 1.4 (Debian's python3-aiortc), with its two host candidates.
inline constexpr std::string_view kAiortcOffer =
    "v=0\r\n"
    "o=- 4006294675 4006294675 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 57567 DTLS/SCTP 5000\r\n"
    "c=IN IP4 198.18.0.2\r\n"
    "a=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n"
    "a=candidate:cefeafaebf4171a3f49f320047e863e9 1 udp 2130706431 198.18.0.2 57567 typ host\r\n"
    "a=candidate:9cb20c778a0a46a9078ad428e1f0a8e5 1 udp 2130706431 198.18.0.1 58438 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:8Zi5\r\n"
    "a=ice-pwd:XCCslwUB6M4x3XWTIUP7s4\r\n"
    "a=fingerprint:sha-256 "
    "24:5A:B8:B3:09:7B:C5:CE:59:85:EF:35:EF:99:2D:8D:DC:3B:8B:5A:99:7C:94:4C:7C:C3:47:99:7F:E2:A7:D5\r\n"
    "a=setup:actpass\r\n";

// Headless Chromium 156, after gathering (one host candidate).
inline constexpr std::string_view kChromiumOffer =
    "v=0\r\n"
    "o=- 6666698883135401252 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 56602 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 198.18.0.1\r\n"
    "a=candidate:3902744931 1 udp 2113937151 198.18.0.1 56602 typ host generation 0 network-cost 999\r\n"
    "a=ice-ufrag:6jhf\r\n"
    "a=ice-pwd:3sQSvxZuBRBWdP5j+xRzKsEa\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "FE:C9:2C:13:81:66:32:BC:2C:0B:25:44:02:ED:7C:23:07:AA:60:8F:DF:C2:9D:A5:95:EA:1B:7C:02:B6:C2:84\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The aiortc offer with its candidates replaced by one on a port of the test network where
// nobody listens: every connectivity check goes unanswered, so ICE fails (after about 7 s).
inline std::string unanswered_offer() {
  std::string offer(kAiortcOffer);
  const auto first = offer.find("a=candidate:");
  offer.replace(first, offer.find("a=end-of-candidates") - first,
                "a=candidate:1 1 udp 2130706431 198.18.0.2 9 typ host\r\n");
  return offer;
}

// ---- the test network; the wait is shared with the library's WebRTC tests ----

// The test network: a network namespace with loopback up and a veth pair 198.18.0.1 <->
// 198.18.0.2, so that ICE has host addresses and nothing can leave the machine (the public STUN
// server's name does not even resolve). It is made once per process and kept open. A test's
// thread enters it for the life of a PrivateNetwork, and so does every thread it starts
// meanwhile; at the end the thread goes back to the network it came from, so that threads
// that outlive the test (the process-wide HTTP client's, say) and the tests that follow it
// still share one network with the test thread.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    static const Made made = make();
    if (made.failure) {
      failure_ = made.failure;
      return;
    }
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::setns(made.network, CLONE_NEWNET) != 0) {
      failure_ = std::string("cannot enter the test network: ") + std::strerror(errno);
      close_home();
    }
  }
  ~PrivateNetwork() {
    if (home_ >= 0) ::setns(home_, CLONE_NEWNET);
    close_home();
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Nothing when the test runs in the test network; otherwise why it cannot (it then skips).
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct Made {
    int network = -1;
    std::optional<std::string> failure;
  };

  // Makes the namespace from the calling thread, keeps a descriptor of it, and leaves the
  // thread where it was.
  static Made make() {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return {-1, std::string("cannot open this thread's network: ") + std::strerror(errno)};
    Made made;
    if (::unshare(CLONE_NEWNET) != 0) {
      made.failure = std::string("cannot make a private network namespace: ") + std::strerror(errno);
    } else {
      const char* setup =
          "ip link set lo up && ip link add v0 type veth peer name v1 && "
          "ip addr add 198.18.0.1/24 dev v0 && ip addr add 198.18.0.2/24 dev v1 && "
          "ip link set v0 up && ip link set v1 up";
      if (std::system(setup) != 0) made.failure = "cannot set up the test network with ip(8)";
      made.network = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (made.network < 0 && !made.failure) made.failure = "cannot keep the test network open";
      if (::setns(home, CLONE_NEWNET) != 0) std::abort();  // the tests after this one need it
    }
    ::close(home);
    return made;
  }
  void close_home() {
    if (home_ >= 0) ::close(home_);
    home_ = -1;
  }

  int home_ = -1;
  std::optional<std::string> failure_;
};

using networking::test_support::wait_until;

}  // namespace synchronizer_node::transport_server::test
