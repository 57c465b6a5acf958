/*
 * Tests the helpers that derive the start command's settings from its parsed options. These cover
 * the synchronizer ID from a given value or the host name, the region, capability overrides from
 * JSON text, and the API socket address. They also cover the public IP and endpoint, the published
 * endpoint list, the listen addresses and the storage directory. Most checks call one helper
 * directly over a table of cases; the storage directory tests instead work in a fresh temporary
 * root per test. Parsing failures arrive as platform::Error with fixed messages.
 */
#include "synchronizer_node/main/start_derive.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/error.hpp"

namespace synchronizer_node {
namespace {

namespace ip = boost::asio::ip;

TEST(SynchronizerId, FromHostName) {
  struct Case {
    std::optional<std::string> host_name;
    std::string id;
  };
  // The ID is "sync-" followed by the host name lowercased with full Unicode rules, with each
  // space turned into a hyphen; "Build Box 7" gives "sync-build-box-7". A missing name gives
  // "sync-unknown".
  const Case cases[] = {
      {"Build Box 7", "sync-build-box-7"},
      {std::nullopt, "sync-unknown"},
      // Only spaces change; tabs, dots, underscores and no-break spaces stay.
      {"A\tB.C_D\u00a0E  F", "sync-a\tb.c_d\u00a0e--f"},
      // The full mapping: a dotted capital I becomes two code points, final sigma is chosen
      // by context, and letters outside Latin-1 are lowered too.
      {"\u0130X", "sync-i\u0307x"},
      {"\u039f\u03a3 \u03a3\u0391", "sync-\u03bf\u03c2-\u03c3\u03b1"},
      {"\u1e9e\u0414", "sync-\u00df\u0434"},
      {"", "sync-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_name.value_or("(none)"));
    EXPECT_EQ(synchronizer_id_from_host_name(c.host_name), c.id);
  }
}

TEST(SynchronizerId, GivenIdIsUsedUnchanged) {
  // A given ID, even empty or with spaces or capitals, is returned untouched. Only a missing one
  // falls back to the host name.
  for (std::string id : {"My Node", "", "SYNC-X"}) {
    EXPECT_EQ(derive_synchronizer_id(id), id);
  }
  // The buffer is zero-filled and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(derive_synchronizer_id(std::nullopt), synchronizer_id_from_host_name(name));
}

TEST(Region, DefaultsToAuto) {
  EXPECT_EQ(derive_region(std::nullopt), "auto");
  EXPECT_EQ(derive_region("eu west"), "eu west");
}

TEST(CapabilityOverride, OnlyNonNegativeIntegersThatFitAreTaken) {
  struct Case {
    std::string text;
    CapabilityOverride expected;
  };
  // Only max_sessions, storage_gb and bandwidth_mbps are read, and only as plain non-negative
  // integer literals that fit 32 bits: 4294967295 is kept, 4294967296 is dropped. Negative,
  // fractional, exponent, string, null and object values are dropped for that key, while -0 counts
  // as 0. Unknown keys are ignored. The text must be exactly one JSON object, surrounding
  // whitespace aside. Anything else gives an empty override rather than an error.
  const Case cases[] = {
      {R"({"max_sessions":100,"storage_gb":50})", {.max_sessions = 100, .storage_gb = 50}},
      {R"( {"bandwidth_mbps":0, "other":1} )", {.bandwidth_mbps = 0}},
      {R"({"max_sessions":4294967295,"storage_gb":4294967296})", {.max_sessions = 4294967295u}},
      {R"({"max_sessions":18446744073709551615})", {}},
      {R"({"max_sessions":-1,"storage_gb":1.5,"bandwidth_mbps":"5"})", {}},
      {R"({"max_sessions":2.0,"storage_gb":1e2,"bandwidth_mbps":null})", {}},
      {R"({"max_sessions":-0})", {.max_sessions = 0}},
      {R"({"max_sessions":{"v":1}})", {}},
      {R"([{"max_sessions":5}])", {}},
      {"7", {}},
      {R"({"max_sessions":5} x)", {}},
      {R"({"max_sessions":5}{})", {}},
      {"max_sessions=5", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_capability_override(c.text), c.expected);
  }
}

TEST(SocketAddress, Literals) {
  struct Case {
    std::string text;
    std::string address;
    std::uint16_t port;
  };
  // Only numeric IPv4 or bracketed IPv6 with a port is accepted. A port may carry leading zeros
  // ("080" gives 80), and IPv6 reads back in lowercase compressed form.
  const Case cases[] = {
      {"0.0.0.0:7080", "0.0.0.0", 7080},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
      {"[::1]:7080", "::1", 7080},
      {"[2001:DB8:0:0::1]:080", "2001:db8::1", 80},
      {"[::ffff:192.0.2.1]:1", "::ffff:192.0.2.1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ip::tcp::endpoint endpoint = parse_socket_address(c.text);
    EXPECT_EQ(endpoint.address().to_string(), c.address);
    EXPECT_EQ(endpoint.port(), c.port);
  }
}

TEST(SocketAddress, AnythingElseIsInvalidSyntax) {
  // Host names, missing parts, ports above 65535 or with a sign, and surrounding whitespace are
  // all rejected. So are IPv4 with leading-zero octets or only three parts, unbracketed IPv6, zone
  // IDs, IPv4 inside brackets, doubled brackets and empty text.
  for (std::string_view text :
       {"localhost:7080", "0.0.0.0", "0.0.0.0:", ":7080", "0.0.0.0:65536", "0.0.0.0:123456",
        "0.0.0.0:+80", "0.0.0.0:-1", "0.0.0.0:80 ", " 0.0.0.0:80", "01.2.3.4:80", "1.2.3:80",
        "::1:7080", "[::1]", "[::1]7080", "[::1]:", "[::1]:x", "[fe80::1%1]:80",
        "[1.2.3.4]:80", "[[::1]]:80", "", "0.0.0.0:80\n"}) {
    SCOPED_TRACE(text);
    try {
      // Returning from this call means the text was accepted, which fails the case.
      parse_socket_address(text);
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.message(), "invalid socket address syntax");
      // Every rejection carries the same message and no nested cause.
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

struct EndpointCase {
  std::string api_addr;
  std::optional<std::string> public_ip;
  std::optional<std::string> public_endpoint;
  std::string expected_public_ip;
  std::string expected_public_endpoint;
  std::vector<std::string> published;
};

TEST(PublishedEndpoints, FromPublicIpAndApiPort) {
  // Without a public IP, the API listen IP is used, even the unspecified one. The derived endpoint
  // is ws on port 7081 whatever the API port is. The published list always runs webtransport on
  // 7083, signal on 7082, wss on 7081, and then http on the API port. IPv6 hosts gain brackets in
  // URLs, and a host already given in brackets is not bracketed twice.
  const EndpointCase cases[] = {
      {"0.0.0.0:7080", std::nullopt, std::nullopt, "0.0.0.0", "ws://0.0.0.0:7081",
       {"https://0.0.0.0:7083/webtransport", "https://0.0.0.0:7082/signal",
        "wss://0.0.0.0:7081/ws", "http://0.0.0.0:7080"}},
      {"0.0.0.0:9000", "203.0.113.7", std::nullopt, "203.0.113.7", "ws://203.0.113.7:7081",
       {"https://203.0.113.7:7083/webtransport", "https://203.0.113.7:7082/signal",
        "wss://203.0.113.7:7081/ws", "http://203.0.113.7:9000"}},
      // A given public endpoint is used as it stands; the list still follows the public IP.
      {"127.0.0.1:7080", "node.example", "wss://relay.example/x", "node.example",
       "wss://relay.example/x",
       {"https://node.example:7083/webtransport", "https://node.example:7082/signal",
        "wss://node.example:7081/ws", "http://node.example:7080"}},
      // IPv6 goes into URLs in brackets, whether derived or given without them.
      {"[::]:7080", std::nullopt, std::nullopt, "::", "ws://[::]:7081",
       {"https://[::]:7083/webtransport", "https://[::]:7082/signal", "wss://[::]:7081/ws",
        "http://[::]:7080"}},
      {"0.0.0.0:7080", "2001:db8::7", std::nullopt, "2001:db8::7", "ws://[2001:db8::7]:7081",
       {"https://[2001:db8::7]:7083/webtransport", "https://[2001:db8::7]:7082/signal",
        "wss://[2001:db8::7]:7081/ws", "http://[2001:db8::7]:7080"}},
      {"0.0.0.0:7080", "[2001:db8::7]", std::nullopt, "[2001:db8::7]", "ws://[2001:db8::7]:7081",
       {"https://[2001:db8::7]:7083/webtransport", "https://[2001:db8::7]:7082/signal",
        "wss://[2001:db8::7]:7081/ws", "http://[2001:db8::7]:7080"}},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.api_addr + " " + c.public_ip.value_or("-"));
    ip::tcp::endpoint api = parse_socket_address(c.api_addr);
    std::string public_ip = derive_public_ip(c.public_ip, api);
    EXPECT_EQ(public_ip, c.expected_public_ip);
    EXPECT_EQ(derive_public_endpoint(c.public_endpoint, public_ip), c.expected_public_endpoint);
    // The API port feeds only the last entry. With API port 9000, the http entry uses 9000 while
    // the others stay on 7081 to 7083.
    EXPECT_EQ(published_endpoints(public_ip, api.port()), c.published);
  }
}

TEST(ListenAddresses, ApiIpWithFixedPorts) {
  for (std::string_view api : {"0.0.0.0:7080", "127.0.0.9:1", "[::1]:7080"}) {
    SCOPED_TRACE(api);
    ip::tcp::endpoint endpoint = parse_socket_address(api);
    // Each listener takes the API's IP with a fixed port, whatever the API port is, even 1.
    ListenAddresses listen = listen_addresses(endpoint);
    EXPECT_EQ(listen.ws, ip::tcp::endpoint(endpoint.address(), 7081));
    EXPECT_EQ(listen.webrtc, ip::tcp::endpoint(endpoint.address(), 7082));
    EXPECT_EQ(listen.http3, ip::tcp::endpoint(endpoint.address(), 7083));
  }
}

class StorageDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is named by process ID and test name, so concurrent runs and separate tests do not
    // share it. It is removed first in case an earlier run left it behind.
    root = std::filesystem::temp_directory_path() /
           fmt::format("start-derive-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::filesystem::path root;
};

TEST_F(StorageDirectory, CreatedWithParentsAndExistingOneIsFine) {
  const std::string path = (root / "a" / "b" / "sync-data").string();
  create_storage_directory(path);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // Calling again on an existing directory, with or without a trailing slash, must not throw.
  create_storage_directory(path);
  create_storage_directory(path + "/");
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(StorageDirectory, FailureCarriesTheSystemMessage) {
  const std::string file = (root / "file").string();
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::string message;
  };
  // A regular file in the way, whether as the target itself or as a parent, fails with the
  // system's error text as the message.
  const Case cases[] = {
      {file, "Not a directory"},
      {file + "/sub", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      create_storage_directory(c.path);
      ADD_FAILURE() << "created";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace synchronizer_node
