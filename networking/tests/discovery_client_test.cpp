#include "networking/discovery_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "stand_in_server.hpp"
#include "test_support/captured_log.hpp"

namespace networking {
namespace {

using platform::Json;
using ::test_support::RecordedRequest;
using ::test_support::ScriptedAnswer;
using ::test_support::StandInServer;
using ::testing::HasSubstr;

constexpr std::string_view kValidator =
    R"({"peer_id":"12D3KooWA","endpoints":["ws://10.0.0.7:9001","quic://10.0.0.7:9002"],)"
    R"("region":"eu","score":0.93})";

std::string response_with(std::string_view validators, std::string_view regions = R"({"eu":["12D3KooWA"]})",
                          std::string_view updated = R"("2026-04-17T09:12:30.125+02:00")",
                          std::string_view total = "7") {
  return "{\"validators\":" + std::string(validators) + ",\"regions\":" + std::string(regions) +
         ",\"last_updated\":" + std::string(updated) + ",\"total_validators\":" +
         std::string(total) + "}";
}

TEST(DiscoveryResponse, ReadsBothFormsOfBothRecords) {
  const std::string object_form = response_with("[" + std::string(kValidator) + "]");
  const std::string array_form =
      R"([[["12D3KooWA",["ws://10.0.0.7:9001","quic://10.0.0.7:9002"],"eu",0.93]],)"
      R"({"eu":["12D3KooWA"]},"2026-04-17T09:12:30.125+02:00",7])";
  for (const std::string& body : {object_form, array_form}) {
    std::string error;
    const auto response = parse_discovery_response(body, error);
    ASSERT_TRUE(response) << error << " in " << body;
    ASSERT_EQ(response->validators.size(), 1u);
    EXPECT_EQ(response->validators[0],
              (ValidatorEndpoint{"12D3KooWA", {"ws://10.0.0.7:9001", "quic://10.0.0.7:9002"}, "eu",
                                 0.93}));
    EXPECT_EQ(response->regions,
              (std::map<std::string, std::vector<std::string>>{{"eu", {"12D3KooWA"}}}));
    EXPECT_EQ(platform::format_rfc3339(response->last_updated), "2026-04-17T07:12:30.125Z");
    EXPECT_EQ(response->total_validators, 7u);
  }
}

TEST(DiscoveryResponse, AcceptsWhatTheRulesAllow) {
  struct Case {
    std::string body;
    double score;
    std::uint64_t total;
  };
  const Case cases[] = {
      // an integer score is converted
      {response_with(R"([{"peer_id":"v","endpoints":[],"region":"eu","score":1}])"), 1.0, 7},
      // keys the records do not name are ignored
      {response_with(R"([{"peer_id":"v","endpoints":[],"region":"eu","score":0.5,"stake":9}])") +
           "",
       0.5, 7},
      {R"({"extra":true,"validators":[["v",[],"us",-2]],"regions":{},"last_updated":"2026-01-01T00:00:00Z","total_validators":18446744073709551615})",
       -2.0, 18446744073709551615u},
      // "-0" is the integer zero, not a negative count
      {response_with(R"([["v",[],"eu",0.0]])", "{}", R"("2026-01-01T00:00:00z")", "-0"), 0.0, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto response = parse_discovery_response(c.body, error);
    ASSERT_TRUE(response) << error << " in " << c.body;
    ASSERT_EQ(response->validators.size(), 1u);
    EXPECT_EQ(response->validators[0].score, c.score);
    EXPECT_EQ(response->total_validators, c.total);
  }
}

TEST(DiscoveryResponse, RefusesWhatBreaksTheRules) {
  struct Case {
    std::string body;
    std::string_view error;
  };
  const std::string one = "[" + std::string(kValidator) + "]";
  const Case cases[] = {
      {R"({"validators":[],"last_updated":"2026-01-01T00:00:00Z","total_validators":0})",
       R"(missing key "regions")"},
      {R"({"validators":[],"regions":{},"total_validators":0})", R"(missing key "last_updated")"},
      {R"({"regions":{},"last_updated":"2026-01-01T00:00:00Z","total_validators":0})",
       R"(missing key "validators")"},
      {response_with(R"([{"peer_id":"v","endpoints":[],"region":"eu"}])"),
       R"(ValidatorEndpoint: missing key "score")"},
      {response_with(R"([{"endpoints":[],"region":"eu","score":1}])"),
       R"(ValidatorEndpoint: missing key "peer_id")"},
      // a key given twice, at the top and inside a validator
      {R"({"validators":[],"validators":[],"regions":{},"last_updated":"2026-01-01T00:00:00Z","total_validators":0})",
       R"(duplicate key "validators")"},
      {response_with(R"([{"peer_id":"v","peer_id":"w","endpoints":[],"region":"eu","score":1}])"),
       R"(duplicate key "peer_id")"},
      // wrong types
      {response_with(R"([{"peer_id":5,"endpoints":[],"region":"eu","score":1}])"),
       R"("peer_id" must be a string)"},
      {response_with(R"([{"peer_id":null,"endpoints":[],"region":"eu","score":1}])"),
       R"("peer_id" must be a string)"},
      {response_with(R"([{"peer_id":"v","endpoints":["ws://a",1],"region":"eu","score":1}])"),
       R"("endpoints" must be an array of strings)"},
      {response_with(R"([{"peer_id":"v","endpoints":"ws://a","region":"eu","score":1}])"),
       R"("endpoints" must be an array of strings)"},
      {response_with(R"([{"peer_id":"v","endpoints":[],"region":"eu","score":"0.9"}])"),
       R"("score" must be a number)"},
      {response_with(R"({"v":1})"), R"("validators" must be an array)"},
      {response_with(one, "[]"), R"("regions" must be an object)"},
      {response_with(one, R"({"eu":"v"})"), R"("regions.eu" must be an array of strings)"},
      {response_with(one, R"({"eu":[1]})"), R"("regions.eu" must be an array of strings)"},
      {response_with(one, R"({"eu":[]})", "1713345150"), "RFC 3339"},
      // not RFC 3339 date-times
      {response_with(one, "{}", R"("yesterday")"), "RFC 3339"},
      {response_with(one, "{}", R"("2026-04-17 09:12:30Z")"), "RFC 3339"},
      {response_with(one, "{}", R"("2026-04-17T09:12:30")"), "RFC 3339"},
      {response_with(one, "{}", R"("2026-02-30T09:12:30Z")"), "RFC 3339"},
      // counts that are not unsigned integers
      {response_with(one, "{}", R"("2026-01-01T00:00:00Z")", "-1"), "must be an unsigned integer"},
      {response_with(one, "{}", R"("2026-01-01T00:00:00Z")", "7.0"), "must be an unsigned integer"},
      {response_with(one, "{}", R"("2026-01-01T00:00:00Z")", "7e0"), "must be an unsigned integer"},
      {response_with(one, "{}", R"("2026-01-01T00:00:00Z")", R"("7")"), "must be an unsigned integer"},
      {response_with(one, "{}", R"("2026-01-01T00:00:00Z")", "18446744073709551616"),
       "must be an unsigned integer"},
      // array forms of the wrong length, and other shapes
      {R"([[],{},"2026-01-01T00:00:00Z"])", "array of 4 values"},
      {R"([[],{},"2026-01-01T00:00:00Z",0,1])", "array of 4 values"},
      {response_with(R"([["v",[],"eu"]])"), "ValidatorEndpoint: expected an object or an array"},
      {"7", "expected an object or an array"},
      {"", ""},
      {R"({"validators":[])", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_discovery_response(c.body, error)) << c.body;
    EXPECT_THAT(error, HasSubstr(std::string(c.error))) << c.body;
    EXPECT_FALSE(error.empty()) << c.body;
  }
}

TEST(DiscoveryConfig, DefaultsAndJsonForm) {
  const DiscoveryConfig defaults;
  EXPECT_EQ(defaults.max_validators, 50u);
  EXPECT_EQ(defaults.gateway_url, kDefaultGatewayUrl);
  EXPECT_TRUE(defaults.region_filter.empty());
  EXPECT_EQ(defaults.heartbeat_interval, std::chrono::seconds(120));
  EXPECT_EQ(defaults.refresh_interval, std::chrono::seconds(600));

  std::string error;
  const auto read = discovery_config_from_json(
      Json::parse(R"({"max_validators":null,"gateway_url":"http://gw","region_filter":["eu"],)"
                  R"("heartbeat_interval_secs":5,"refresh_interval_secs":0})"),
      error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->max_validators, std::nullopt);
  EXPECT_EQ(read->gateway_url, "http://gw");
  EXPECT_EQ(read->region_filter, std::vector<std::string>{"eu"});
  EXPECT_EQ(read->heartbeat_interval, std::chrono::seconds(5));

  const char* refused[] = {
      R"({"max_validators":3,"gateway_url":"http://gw","region_filter":[],"heartbeat_interval_secs":0,"refresh_interval_secs":1})",
      R"({"max_validators":-3,"gateway_url":"http://gw","region_filter":[],"heartbeat_interval_secs":1,"refresh_interval_secs":1})",
      R"({"gateway_url":"http://gw","region_filter":[],"heartbeat_interval_secs":1,"refresh_interval_secs":1})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(discovery_config_from_json(Json::parse(text), error)) << text;
  }
}

// Requests go to stand-in gateways on 127.0.0.51 to 127.0.0.53.
class DiscoveryClientRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.0/8,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  }

  template <typename F>
  auto run(F body) {
    return runtime_.block_on(body());
  }

  static DiscoveryConfig config_for(const StandInServer& gateway) {
    DiscoveryConfig config;
    config.gateway_url = gateway.base_url();
    return config;
  }

  platform::Runtime runtime_{2};
};

TEST_F(DiscoveryClientRequests, RegisterPostsTheDocumentAndKeepsItOnlyWhenAccepted) {
  unsigned status = 201;
  StandInServer gateway("127.0.0.51", [&](const RecordedRequest&) {
    return ScriptedAnswer{status, "ignored"};
  });
  DiscoveryClient client(config_for(gateway), "sync-1");
  const Json first = Json::parse(R"({"peer_id":"sync-1","endpoints":[],"b":1,"a":[2]})");
  const Json second = Json::parse(R"({"peer_id":"sync-1","endpoints":["ws://x"]})");
  platform::log::CapturedLog log("networking::discovery_client=info");

  auto accepted = run([&]() -> boost::asio::awaitable<DiscoveryResult<void>> {
    co_return co_await client.register_(first);
  });
  EXPECT_TRUE(accepted);
  EXPECT_EQ(client.registration(), first);

  status = 503;
  auto refused = run([&]() -> boost::asio::awaitable<DiscoveryResult<void>> {
    co_return co_await client.register_(second);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Failed to register with discovery gateway: HTTP 503 Service Unavailable");
  EXPECT_EQ(client.registration(), first);

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/validators/register");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":[2],"b":1,"endpoints":[],"peer_id":"sync-1"})");
  const std::string url = gateway.base_url() + "/api/v1/validators/register";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Registering with discovery gateway at " + url,
                                "Successfully registered with discovery gateway",
                                "Registering with discovery gateway at " + url}));
}

TEST_F(DiscoveryClientRequests, FetchBuildsTheQueryFromTheSettings) {
  StandInServer gateway("127.0.0.52", [](const RecordedRequest&) {
    return ScriptedAnswer{200, response_with("[]")};
  });
  struct Case {
    std::string suffix;  // appended to the gateway URL
    std::vector<std::string> regions;
    std::optional<std::uint64_t> max;
    std::string target;
  };
  const Case cases[] = {
      {"", {}, std::nullopt, "/validators"},
      {"", {"eu", "us"}, 5, "/validators?regions=eu,us&max=5"},
      {"", {"auto"}, 20, "/validators?regions=auto&max=20"},
      {"", {}, 0, "/validators?max=0"},
      {"", {"a,b&c=d"}, std::nullopt, "/validators?regions=a,b&c=d"},
      {"/", {}, std::nullopt, "//validators"},
  };
  for (const auto& c : cases) {
    DiscoveryConfig config = config_for(gateway);
    config.gateway_url += c.suffix;
    config.region_filter = c.regions;
    config.max_validators = c.max;
    const DiscoveryClient client(config, "sync-1");
    auto fetched = run([&]() -> boost::asio::awaitable<DiscoveryResult<std::vector<ValidatorEndpoint>>> {
      co_return co_await client.fetch_validators();
    });
    EXPECT_TRUE(fetched) << c.target;
  }
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, cases[i].target);
    EXPECT_EQ(requests[i].body, "");
  }
}

TEST_F(DiscoveryClientRequests, FetchOutcomes) {
  struct Case {
    ScriptedAnswer answer;
    std::size_t validators;  // on success
    std::string error;       // part of the error text, empty for success
    std::string log_line;    // the INFO line on success
  };
  const std::string one = "[" + std::string(kValidator) + "]";
  const Case cases[] = {
      {{200, response_with(one)}, 1, "", "Fetched 1 validators from discovery gateway (total: 7)"},
      {{200, response_with("[]", "{}", R"("2026-01-01T00:00:00Z")", "7")}, 0, "",
       "Fetched 0 validators from discovery gateway (total: 7)"},
      {{404, "{}"}, 0, "Failed to fetch validators: HTTP 404 Not Found", ""},
      {{299, response_with(one)}, 1, "", "Fetched 1 validators from discovery gateway (total: 7)"},
      {{200, "<html>"}, 0, "error decoding response body for url (", ""},
      {{200, R"({"validators":[],"last_updated":"x","total_validators":1})"}, 0,
       R"(missing key "regions")", ""},
  };
  for (const auto& c : cases) {
    StandInServer gateway("127.0.0.52", [&](const RecordedRequest&) { return c.answer; });
    DiscoveryConfig config = config_for(gateway);
    config.max_validators.reset();
    const DiscoveryClient client(config, "sync-1");
    platform::log::CapturedLog log("networking::discovery_client=info");
    auto fetched = run([&]() -> boost::asio::awaitable<DiscoveryResult<std::vector<ValidatorEndpoint>>> {
      co_return co_await client.fetch_validators();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().message;
      EXPECT_EQ(fetched->size(), c.validators);
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.log_line});
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_THAT(fetched.error().message, HasSubstr(c.error));
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

TEST_F(DiscoveryClientRequests, RequestsEndAtTheTimeLimit) {
  StandInServer gateway("127.0.0.53", [](const RecordedRequest&) { return std::nullopt; });
  DiscoveryClient client(config_for(gateway), "sync-1", std::chrono::milliseconds(100));
  auto registered = run([&]() -> boost::asio::awaitable<DiscoveryResult<void>> {
    co_return co_await client.register_(Json::object());
  });
  ASSERT_FALSE(registered);
  EXPECT_THAT(registered.error().message, HasSubstr("Timeout was reached"));
  EXPECT_EQ(client.registration(), std::nullopt);
  auto fetched = run([&]() -> boost::asio::awaitable<DiscoveryResult<std::vector<ValidatorEndpoint>>> {
    co_return co_await client.fetch_validators();
  });
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().message, HasSubstr("Timeout was reached"));
}

TEST_F(DiscoveryClientRequests, ErrorsAndLogLinesMaskUserInformation) {
  StandInServer gateway("127.0.0.53", [](const RecordedRequest&) { return std::nullopt; });
  DiscoveryConfig config;
  config.gateway_url = "http://gw-user:secret@127.0.0.53:" + std::to_string(gateway.port());
  DiscoveryClient client(config, "sync-1", std::chrono::milliseconds(100));
  platform::log::CapturedLog log("networking::discovery_client=debug");
  auto registered = run([&]() -> boost::asio::awaitable<DiscoveryResult<void>> {
    co_return co_await client.register_(Json::object());
  });
  ASSERT_FALSE(registered);
  EXPECT_THAT(registered.error().message, HasSubstr("http://***@127.0.0.53:"));
  EXPECT_THAT(registered.error().message, ::testing::Not(HasSubstr("secret")));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_THAT(log.messages()[0], HasSubstr("http://***@127.0.0.53:"));
}

TEST_F(DiscoveryClientRequests, HeartbeatBeatsAtOnceThenEveryIntervalWhateverTheAnswer) {
  StandInServer gateway("127.0.0.51", [](const RecordedRequest&) {
    return ScriptedAnswer{404, "not found"};
  });
  // The heartbeat never ends and the runtime goes with the test: the test ends once its third
  // beat has been answered, and the fourth is half a second away.
  DiscoveryConfig config = config_for(gateway);
  config.heartbeat_interval = std::chrono::milliseconds(500);
  const DiscoveryClient client(config, "sync-0f8fad5b");
  platform::log::CapturedLog log("networking::discovery_client=debug");
  client.start_heartbeat();
  const auto answered = [&] {
    const std::vector<std::string> messages = log.messages();
    return std::count(messages.begin(), messages.end(), "Heartbeat failed: HTTP 404 Not Found");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(answered(), 3);
  const std::vector<RecordedRequest> requests = gateway.requests();
  ASSERT_GE(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/validators/heartbeat?peer_id=sync-0f8fad5b");
    EXPECT_EQ(request.body, "");
  }
}

TEST_F(DiscoveryClientRequests, HeartbeatLogsEachOutcome) {
  struct Case {
    std::optional<unsigned> status;  // nothing: no server listens
    std::string filter;
    std::string line;
  };
  const Case cases[] = {
      {200, "networking::discovery_client=debug", "Heartbeat sent successfully"},
      {500, "networking::discovery_client=warn", "Heartbeat failed: HTTP 500 Internal Server Error"},
      {std::nullopt, "error", "Failed to send heartbeat: error sending request for url ("},
  };
  for (const auto& c : cases) {
    std::optional<StandInServer> gateway;
    DiscoveryConfig config;
    config.gateway_url = "http://127.0.0.53:1";
    if (c.status) {
      gateway.emplace("127.0.0.53",
                      [&](const RecordedRequest&) { return ScriptedAnswer{*c.status, ""}; });
      config.gateway_url = gateway->base_url();
    }
    const DiscoveryClient client(config, "sync-1");
    platform::log::CapturedLog log(c.filter);
    client.start_heartbeat();
    EXPECT_TRUE(log.wait_for_message(c.line, std::chrono::seconds(10))) << c.line;
  }
}

}  // namespace
}  // namespace networking
