#include "networking/peer_validator_mapping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "spin_barrier.hpp"
#include "stand_in_server.hpp"
#include "test_support/captured_log.hpp"

namespace networking {
namespace {

using namespace std::chrono_literals;

ValidatorIdentityBinding binding(std::string peer, std::string voter, std::string validator) {
  ValidatorIdentityBinding b;
  b.peer_id = std::move(peer);
  b.voter_id = std::move(voter);
  b.validator_id = std::move(validator);
  b.aux_text_1 = "aux-" + b.peer_id;
  b.registered_at = 1700000000;
  return b;
}

platform::Ed25519PublicKey public_key_of(std::uint8_t byte) {
  platform::Ed25519PublicKey key;
  key.fill(byte);
  return key;
}

TEST(PeerValidatorMapper, NewMapperIsEmptyAndKnowsItsOwnIds) {
  const PeerValidatorMapper mapper("val-self", "");
  EXPECT_EQ(mapper.mapped_count(), 0u);
  EXPECT_TRUE(mapper.get_all_validators().empty());
  EXPECT_FALSE(mapper.lookup_by_voter_id("val-self"));
  EXPECT_TRUE(mapper.is_our_id("val-self"));
  // The engine passes an empty alternative id, so the empty text is "ours".
  EXPECT_TRUE(mapper.is_our_id(""));
  EXPECT_FALSE(mapper.is_our_id("val-sel"));
  EXPECT_FALSE(mapper.is_our_id("VAL-SELF"));

  const PeerValidatorMapper with_alt("val-self", "alt");
  EXPECT_TRUE(with_alt.is_our_id("alt"));
  EXPECT_FALSE(with_alt.is_our_id(""));
}

// One text can be a voter id of one binding, a validator id of another and a peer id of a third:
// the voter-id try wins, then the validator-id try, then the peer-id try.
TEST(PeerValidatorMapper, LookupTriesVoterThenValidatorThenPeerId) {
  platform::log::CapturedLog log("networking::peer_validator_mapping=debug");
  PeerValidatorMapper mapper("self", "");
  mapper.register_binding(binding("p1", "shared", "v1"));
  mapper.register_binding(binding("p2", "w2", "shared"));
  mapper.register_binding(binding("shared", "w3", "v3"));
  mapper.register_binding(binding("p4", "w4", "dual"));
  mapper.register_binding(binding("dual", "w5", "v5"));
  // A second binding under an already bound peer id replaces the first; the first one's voter
  // and validator entries stay and now lead to the second.
  mapper.register_binding(binding("p6", "old-voter", "old-val"));
  mapper.register_binding(binding("p6", "new-voter", "new-val"));

  struct Case {
    std::string_view id;
    std::optional<std::string_view> validator;  // of the binding found
  };
  const Case cases[] = {
      {"shared", "v1"},          // voter id, although also a validator id and a peer id
      {"dual", "dual"},          // validator id (of p4), although also the peer id of v5
      {"w3", "v3"},              // voter id
      {"v1", "v1"},              // validator id
      {"p2", "shared"},          // only a peer id: the third try
      {"old-voter", "new-val"},  // through the replaced binding's entries
      {"old-val", "new-val"},
      {"new-voter", "new-val"},
      {"nobody", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = mapper.lookup_by_voter_id(c.id);
    ASSERT_EQ(found.has_value(), c.validator.has_value()) << c.id;
    EXPECT_EQ(mapper.is_known_validator(c.id), c.validator.has_value()) << c.id;
    if (found) {
      EXPECT_EQ(found->validator_id, *c.validator) << c.id;
    }
  }

  EXPECT_EQ(mapper.lookup_by_peer_id("p6")->voter_id, "new-voter");
  EXPECT_EQ(mapper.lookup_by_peer_id("p6")->aux_text_1, "aux-p6");
  EXPECT_FALSE(mapper.lookup_by_peer_id("v1"));
  EXPECT_EQ(mapper.mapped_count(), 6u);
  std::vector<std::string> peers;
  for (const auto& b : mapper.get_all_validators()) peers.push_back(b.peer_id);
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"dual", "p1", "p2", "p4", "p6", "shared"}));

  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0], "Registered binding: p1 -> shared -> v1");
}

TEST(PeerValidatorMapper, LearnsAKeyOnceAndNeverReplacesIt) {
  platform::log::CapturedLog log("networking::peer_validator_mapping=info");
  PeerValidatorMapper mapper("self", "");
  mapper.register_binding(binding("peer-a", "voter-a", "val-a"));

  mapper.update_public_key("stranger", public_key_of(9));  // unknown: nothing
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(mapper.lookup_by_peer_id("peer-a")->has_public_key());

  mapper.update_public_key("voter-a", public_key_of(1));
  EXPECT_EQ(mapper.lookup_by_peer_id("peer-a")->public_key, public_key_of(1));
  mapper.update_public_key("val-a", public_key_of(2));
  mapper.update_public_key("peer-a", public_key_of(3));
  EXPECT_EQ(mapper.lookup_by_voter_id("val-a")->public_key, public_key_of(1));
  // The line names the id as it was passed.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Updated public key for validator voter-a"});
}

TEST(PeerValidatorMapper, TwoConcurrentKeyUpdatesStoreOneKey) {
  platform::log::CapturedLog log("networking::peer_validator_mapping=info");
  PeerValidatorMapper mapper("self", "");
  constexpr int kRounds = 5000;
  std::vector<std::string> voters;
  for (int round = 0; round < kRounds; ++round) {
    const std::string peer = "peer-" + std::to_string(round);
    voters.push_back(peer + "-voter");
    mapper.register_binding(binding(peer, voters.back(), peer + "-val"));
  }
  // Both threads start each round together on the same binding with different keys.
  test_support::SpinBarrier round_start(2);
  const auto updater = [&](std::uint8_t byte) {
    return std::thread([&, byte] {
      for (const std::string& voter : voters) {
        round_start.wait();
        mapper.update_public_key(voter, public_key_of(byte));
      }
    });
  };
  std::thread a = updater(0xAA);
  std::thread b = updater(0xBB);
  a.join();
  b.join();
  for (int round = 0; round < kRounds; ++round) {
    const auto key = mapper.lookup_by_peer_id("peer-" + std::to_string(round))->public_key;
    EXPECT_TRUE(key == public_key_of(0xAA) || key == public_key_of(0xBB)) << round;
  }
  EXPECT_EQ(log.messages().size(), std::size_t{kRounds});  // one stored key per binding
}

TEST(ValidatorIdentityBinding, TouchStoresWholeUnixSeconds) {
  ValidatorIdentityBinding b = binding("p", "v", "x");
  b.touch(std::chrono::system_clock::time_point(1700000123999ms));
  EXPECT_EQ(b.last_seen, 1700000123u);
  b.touch(std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(b.last_seen, 0u);
  const auto before = std::chrono::system_clock::now();
  b.touch();
  EXPECT_GE(b.last_seen,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

TEST(ExtractLabel, FindsTheFirstQuotedValueOfTheLabel) {
  struct Case {
    std::string_view text;
    std::string_view label;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {R"(peer_id="12D3Koo" name="v1")", "name", "v1"},
      // A plain substring search: "id" matches the end of "user_id", and the first match wins.
      {R"(user_id="u1" id="x")", "id", "u1"},
      {R"(id="first" id="second")", "id", "first"},
      {R"(id="")", "id", ""},
      {R"(id="unterminated)", "id", std::nullopt},
      {R"(id = "spaced")", "id", std::nullopt},
      {R"(name="v1")", "id", std::nullopt},
      {"", "id", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto value = extract_label(c.text, c.label);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
    if (value) {
      EXPECT_EQ(*value, *c.value) << c.text;
    }
  }
}

// ---- The binding's JSON form ----

// 64 times the hex digit of `digit`.
std::string key_hex(std::uint8_t digit) { return std::string(64, "0123456789abcdef"[digit & 15]); }

TEST(ValidatorIdentityBindingJson, RoundTripsEveryField) {
  ValidatorIdentityBinding full = binding("peer-1", "voter-1", "val-1");
  full.aux_text_2 = "two";
  full.public_key = public_key_of(0xab);
  full.last_seen = 18446744073709551615u;
  full.aux_flag = true;
  const ValidatorIdentityBinding empty;
  for (const ValidatorIdentityBinding& b : {full, empty}) {
    const platform::Json json = validator_identity_binding_to_json(b);
    std::string error;
    const auto back = validator_identity_binding_from_json(json, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, b);
    // The same values as an array, in the order of the keys.
    platform::Json array = platform::Json::array();
    for (const char* key : {"validator_id", "voter_id", "peer_id", "aux_text_1", "aux_text_2",
                            "public_key", "registered_at", "last_seen", "aux_flag"}) {
      array.push_back(json.at(key));
    }
    const auto from_array = validator_identity_binding_from_json(array, error);
    ASSERT_TRUE(from_array) << error;
    EXPECT_EQ(*from_array, b);
  }
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(platform::write_json(validator_identity_binding_to_json(full)),
            R"({"aux_flag":true,"aux_text_1":"aux-peer-1","aux_text_2":"two",)"
            R"("last_seen":18446744073709551615,"peer_id":"peer-1","public_key":")" +
                ab + R"(","registered_at":1700000000,"validator_id":"val-1","voter_id":"voter-1"})");
}

TEST(ValidatorIdentityBindingJson, RefusalsNameTheRecordAndTheKey) {
  const platform::Json good = validator_identity_binding_to_json(binding("p", "v", "x"));
  const auto with = [&](const char* key, platform::Json value) {
    platform::Json changed = good;
    changed[key] = std::move(value);
    return changed;
  };
  platform::Json missing = good;
  missing.erase("last_seen");
  struct Case {
    platform::Json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, R"(struct ValidatorIdentityBinding: missing key "last_seen")"},
      {platform::Json("text"),
       "struct ValidatorIdentityBinding: expected an object or an array of 9 values"},
      {platform::Json::array({"v", "w"}),
       "struct ValidatorIdentityBinding: expected an object or an array of 9 values"},
      {with("peer_id", 5), R"(struct ValidatorIdentityBinding: "peer_id" must be a string)"},
      {with("public_key", key_hex(1).substr(2)),
       R"(struct ValidatorIdentityBinding: "public_key" must be 64 hex digits)"},
      {with("public_key", std::string(64, 'g')),
       R"(struct ValidatorIdentityBinding: "public_key" must be 64 hex digits)"},
      {with("public_key", ""),
       R"(struct ValidatorIdentityBinding: "public_key" must be 64 hex digits)"},
      {with("registered_at", -1),
       R"(struct ValidatorIdentityBinding: "registered_at" must be an unsigned integer)"},
      {with("last_seen", 1.5),
       R"(struct ValidatorIdentityBinding: "last_seen" must be an unsigned integer)"},
      {with("aux_flag", 1), R"(struct ValidatorIdentityBinding: "aux_flag" must be a boolean)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(validator_identity_binding_from_json(c.value, error)) << c.value.dump();
    EXPECT_EQ(error, c.error) << c.value.dump();
  }
}

// ---- A validator's information answer ----

constexpr std::string_view kPeerA = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";
constexpr std::string_view kPeerB = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr std::string_view kPeerC = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
// kPeerC written as a CID.
constexpr std::string_view kPeerCAsCid = "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe";

std::string info_body(std::string_view validator, std::string_view voter, std::string_view peer,
                      std::string_view key) {
  platform::Json data = {{"validator_id", validator}, {"voter_id", voter}, {"peer_id", peer},
                         {"public_key", key}};
  return platform::write_json({{"success", true}, {"data", data}, {"error", nullptr}});
}

TEST(ValidatorInfoResponse, ReadsAnswersInBothForms) {
  const std::string key = key_hex(7);
  struct Case {
    std::string body;
    ValidatorInfoResponse expected;
  };
  const std::vector<Case> cases = {
      {info_body("val-a", "voter-a", kPeerA, key),
       {true, ValidatorInfoData{"val-a", "voter-a", std::string(kPeerA), public_key_of(0x77)}, {}}},
      {info_body("val-a", "", kPeerB, ""),
       {true, ValidatorInfoData{"val-a", "", std::string(kPeerB), std::nullopt}, {}}},
      // The peer id comes back in the form the overlay names peers by.
      {info_body("val-c", "", kPeerCAsCid, ""),
       {true, ValidatorInfoData{"val-c", "", std::string(kPeerC), std::nullopt}, {}}},
      {R"([true, ["val-a", "w", ")" + std::string(kPeerA) + R"(", ""], null])",
       {true, ValidatorInfoData{"val-a", "w", std::string(kPeerA), std::nullopt}, {}}},
      {R"({"success": false, "data": null, "error": "maintenance", "extra": 1})",
       {false, std::nullopt, "maintenance"}},
      {R"({"success": true, "data": null, "error": null})", {true, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto response = parse_validator_info_response(c.body, error);
    ASSERT_TRUE(response) << c.body << ": " << error;
    EXPECT_EQ(*response, c.expected) << c.body;
  }
}

TEST(ValidatorInfoResponse, RefusalsNameTheRecordAndTheKey) {
  const auto data_with = [](const char* key, platform::Json value) {
    platform::Json data = {{"validator_id", "val-a"}, {"voter_id", ""}, {"peer_id", kPeerA},
                           {"public_key", ""}};
    if (value.is_discarded()) {
      data.erase(key);
    } else {
      data[key] = std::move(value);
    }
    return platform::write_json({{"success", true}, {"data", data}, {"error", nullptr}});
  };
  const platform::Json gone(platform::Json::value_t::discarded);
  struct Case {
    std::string body;
    std::string error;  // empty: any reason of the JSON reader
  };
  const std::vector<Case> cases = {
      {"not json", ""},
      {"", ""},
      {std::string("{}\0", 3), ""},
      {R"({"success": true, "success": false, "data": null, "error": null})", ""},
      {R"({"success": true, "data": null})",
       R"(struct ValidatorInfoResponse: missing key "error")"},
      {"[]", "struct ValidatorInfoResponse: expected an object or an array of 3 values"},
      {"7", "struct ValidatorInfoResponse: expected an object or an array of 3 values"},
      {R"({"success": "yes", "data": null, "error": null})",
       R"(struct ValidatorInfoResponse: "success" must be a boolean)"},
      {R"({"success": false, "data": null, "error": 5})",
       R"(struct ValidatorInfoResponse: "error" must be a string or null)"},
      {R"({"success": true, "data": 7, "error": null})",
       "struct ValidatorInfoData: expected an object or an array of 4 values"},
      {data_with("peer_id", gone), R"(struct ValidatorInfoData: missing key "peer_id")"},
      {data_with("validator_id", 1),
       R"(struct ValidatorInfoData: "validator_id" must be a string)"},
      {data_with("voter_id", nullptr), R"(struct ValidatorInfoData: "voter_id" must be a string)"},
      {data_with("validator_id", ""),
       R"(struct ValidatorInfoData: "validator_id" must not be empty)"},
      {data_with("public_key", key_hex(1).substr(1)),
       R"(struct ValidatorInfoData: "public_key" must be empty or 64 hex digits)"},
      {data_with("public_key", std::string(64, 'z')),
       R"(struct ValidatorInfoData: "public_key" must be empty or 64 hex digits)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_validator_info_response(c.body, error)) << c.body;
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty()) << c.body;
    } else {
      EXPECT_EQ(error, c.error) << c.body;
    }
  }
  std::string error;
  EXPECT_FALSE(parse_validator_info_response(data_with("peer_id", "not-a-peer"), error));
  EXPECT_THAT(error, ::testing::StartsWith(
                         R"(struct ValidatorInfoData: "peer_id" must be a libp2p peer id ()"));
}

// ---- Probing a validator over HTTP ----

namespace asio = boost::asio;
using Answer = ::test_support::ScriptedAnswer;
using Request = ::test_support::RecordedRequest;

// Keeps the probes of these tests on the loopback, whatever proxy the shell sets.
const bool kNoProxy = [] {
  ::setenv("no_proxy", "127.0.0.0/8,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  return true;
}();

ProbeResult probe(PeerValidatorMapper& mapper, std::string base_url) {
  asio::io_context io;
  auto result = asio::co_spawn(io, mapper.probe_validator(std::move(base_url)), asio::use_future);
  io.run();
  return result.get();
}

// Each line as "LEVEL message".
std::vector<std::string> levelled(const platform::log::CapturedLog& log) {
  const auto lines = log.untimed_lines();
  const auto messages = log.messages();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size() && i < messages.size(); ++i) {
    const std::size_t start = lines[i].find_first_not_of(' ');
    out.push_back(lines[i].substr(start, lines[i].find(' ', start) - start) + " " + messages[i]);
  }
  return out;
}

std::vector<ValidatorIdentityBinding> sorted_bindings(const PeerValidatorMapper& mapper) {
  auto all = mapper.get_all_validators();
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.peer_id < b.peer_id; });
  return all;
}

TEST(ProbeValidator, RegistersTheBindingTheValidatorGives) {
  const std::string body = info_body("val-a", "", kPeerA, key_hex(7));
  ::test_support::StandInServer server("127.0.0.102", [&](const Request&) {
    return Answer{200, body};
  });
  platform::log::CapturedLog log("networking::peer_validator_mapping=debug");
  PeerValidatorMapper mapper("self", "");
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string base = server.base_url();
  const ProbeResult result = probe(mapper, base + "//");
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(result->validator_id, "val-a");
  EXPECT_EQ(result->voter_id, "val-a");  // it votes under its validator id
  EXPECT_EQ(result->peer_id, kPeerA);
  // The key it claims is not taken: the binding learns its key from a checked vote.
  EXPECT_FALSE(result->has_public_key());
  EXPECT_EQ(result->aux_text_1, base);
  EXPECT_GE(result->registered_at, static_cast<std::uint64_t>(before));
  EXPECT_EQ(result->last_seen, result->registered_at);
  EXPECT_EQ(mapper.lookup_by_voter_id("val-a"), *result);
  EXPECT_EQ(mapper.mapped_count(), 1u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/validator/info");

  const std::string peer(kPeerA);
  EXPECT_EQ(levelled(log),
            (std::vector<std::string>{
                "INFO Probing validator at " + base,
                "DEBUG Validator at " + base + " answered 200 OK with " +
                    std::to_string(body.size()) + " bytes",
                "DEBUG Validator val-a claims the key " + key_hex(7) +
                    "; its binding takes a key only from its votes",
                "DEBUG Registered binding: " + peer + " -> val-a -> val-a",
                "INFO Validator val-a at " + base + " is overlay peer " + peer,
            }));
}

TEST(ProbeValidator, AFailedProbeRegistersNothing) {
  ::test_support::StandInServer server(
      "127.0.0.102",
      [](const Request& request) -> std::optional<Answer> {
        const std::string_view target = request.target;
        const std::string_view name = target.substr(1, target.find('/', 1) - 1);
        if (name == "missing") return Answer{404, ""};
        if (name == "broken") return Answer{500, "boom"};
        if (name == "text") return Answer{200, "hello", "text/plain"};
        if (name == "typed") {
          return Answer{
              200, R"({"success":true,"data":{"validator_id":"v","voter_id":"","peer_id":7,)"
                   R"("public_key":""},"error":null})"};
        }
        if (name == "refusing") {
          return Answer{
              200, R"({"success":false,"data":null,"error":"maintenance"})"};
        }
        if (name == "silent") {
          return Answer{200, R"({"success":false,"data":null,"error":null})"};
        }
        if (name == "empty") {
          return Answer{200, R"({"success":true,"data":null,"error":null})"};
        }
        if (name == "impostor") return Answer{200, info_body("self", "", kPeerA, "")};
        if (name == "our-voter") {
          return Answer{200, info_body("val-x", "self", kPeerA, "")};
        }
        return std::nullopt;
      });
  const std::string base = server.base_url();
  struct Case {
    std::string url;
    std::string shown;  // the URL in the log lines
    std::string error;
    bool answered;  // an HTTP answer arrived
  };
  const std::vector<Case> cases = {
      {base + "/missing", base + "/missing", "HTTP 404 Not Found", true},
      {base + "/broken", base + "/broken", "HTTP 500 Internal Server Error", true},
      {base + "/text", base + "/text",
       "error decoding response body for url (" + base +
           "/text/validator/info): [json.exception.parse_error.101] parse error at line 1, "
           "column 1: syntax error while parsing value - invalid literal; last read: 'h'",
       true},
      {base + "/typed", base + "/typed",
       "error decoding response body for url (" + base +
           R"(/typed/validator/info): struct ValidatorInfoData: "peer_id" must be a string)",
       true},
      {base + "/refusing", base + "/refusing", "the validator answered with an error: maintenance",
       true},
      {base + "/silent", base + "/silent", "the validator answered with an error: no reason given",
       true},
      {base + "/empty", base + "/empty", "the answer holds no validator information", true},
      {base + "/impostor", base + "/impostor", "it claims an id of this validator (self / self)",
       true},
      {base + "/our-voter", base + "/our-voter",
       "it claims an id of this validator (val-x / self)", true},
      {"http://user:secret@127.0.0.103:1", "http://***@127.0.0.103:1",
       "error sending request for url (http://***@127.0.0.103:1/validator/info): Couldn't "
       "connect to server",
       false},
      {"ftp://127.0.0.103/", "ftp://127.0.0.103",
       "error sending request for url (ftp://127.0.0.103/validator/info): Unsupported protocol",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    platform::log::CapturedLog log("networking::peer_validator_mapping=debug");
    PeerValidatorMapper mapper("self", "");
    const ProbeResult result = probe(mapper, c.url);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_THROW(result.value(), platform::Error);
    EXPECT_EQ(mapper.mapped_count(), 0u);
    const auto lines = levelled(log);
    ASSERT_EQ(lines.size(), c.answered ? 3u : 2u);
    EXPECT_EQ(lines.front(), "INFO Probing validator at " + c.shown);
    if (c.answered) {
      EXPECT_THAT(lines[1], ::testing::StartsWith("DEBUG Validator at " + c.shown + " answered "));
    }
    EXPECT_EQ(lines.back(), "WARN Probe of validator at " + c.shown + " failed: " + c.error);
  }
}

// An answer is a claim nobody signed: it may add a binding or refresh its own, never take over
// another validator's ids, and never replace or set a key.
TEST(ProbeValidator, AnAnswerNeverTakesOverAnotherBinding) {
  ValidatorIdentityBinding a = binding(std::string(kPeerA), "voter-a", "val-a");
  a.public_key = public_key_of(0x11);  // learned from its votes
  a.aux_text_2 = "from the list";
  a.aux_flag = true;
  const ValidatorIdentityBinding b = binding(std::string(kPeerB), "voter-b", "val-b");

  std::string answer;
  ::test_support::StandInServer server("127.0.0.102", [&](const Request&) {
    return Answer{200, answer};
  });
  const std::string peer_a(kPeerA);
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {info_body("val-a", "voter-a2", kPeerA, key_hex(1)), ""},
      {info_body("val-a", "voter-a", kPeerA, ""), ""},
      {info_body("val-c", "", kPeerC, key_hex(3)), ""},
      {info_body("val-a", "voter-a", kPeerA, key_hex(2)),
       "it claims the key " + key_hex(2) + " but validator val-a has the key " + key_hex(1)},
      {info_body("val-c", "", kPeerA, ""), peer_a + " already stands for validator val-a"},
      {info_body("val-a", "voter-a", kPeerC, ""),
       "validator val-a is already bound to peer " + peer_a},
      {info_body("val-c", "voter-b", kPeerC, ""), "voter-b already stands for validator val-b"},
      {info_body("val-c", "val-b", kPeerC, ""), "val-b already stands for validator val-b"},
      {info_body("voter-b", "", kPeerC, ""), "voter-b already stands for validator val-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer = c.body;
    PeerValidatorMapper mapper("self", "");
    mapper.register_binding(a);
    mapper.register_binding(b);
    const auto before = sorted_bindings(mapper);
    const ProbeResult result = probe(mapper, server.base_url());
    if (!c.error.empty()) {
      ASSERT_TRUE(result.has_error());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(sorted_bindings(mapper), before);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(mapper.lookup_by_peer_id(result->peer_id), *result);
    EXPECT_EQ(mapper.lookup_by_voter_id(result->voter_id), *result);
    if (result->validator_id == "val-a") {
      // Refreshed: what it had stays, the key it learned included.
      EXPECT_EQ(result->public_key, a.public_key);
      EXPECT_EQ(result->registered_at, a.registered_at);
      EXPECT_EQ(result->aux_text_2, a.aux_text_2);
      EXPECT_TRUE(result->aux_flag);
      EXPECT_EQ(result->aux_text_1, server.base_url());
      EXPECT_GT(result->last_seen, a.registered_at);
      EXPECT_EQ(mapper.mapped_count(), 2u);
    } else {
      EXPECT_FALSE(result->has_public_key());
      EXPECT_EQ(mapper.mapped_count(), 3u);
    }
    EXPECT_EQ(mapper.lookup_by_peer_id(kPeerB), b);
  }
}

// A listener whose accept queue is full: the kernel drops every further connection request
// unanswered, as a host that is down does.
class UnansweredListener {
 public:
  explicit UnansweredListener(const char* address) : acceptor_(io_), filler_(io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(0);  // room for one connection, which the filler takes
    filler_.connect(acceptor_.local_endpoint());
  }
  std::string base_url() const {
    const auto endpoint = acceptor_.local_endpoint();
    return "http://" + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket filler_;
};

TEST(ProbeValidator, GivesUpWithinItsConnectAndRequestLimits) {
  ::test_support::StandInServer silent("127.0.0.102", [](const Request&) {
    return std::optional<Answer>{};
  });
  UnansweredListener unanswered("127.0.0.103");
  PeerValidatorMapper mapper("self", "");
  asio::io_context io;
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto timed = [&](std::string url, Clock::duration& took) -> asio::awaitable<ProbeResult> {
    ProbeResult result = co_await mapper.probe_validator(std::move(url));
    took = Clock::now() - started;
    co_return result;
  };
  Clock::duration slow_took{}, unreachable_took{};
  auto slow = asio::co_spawn(io, timed(silent.base_url(), slow_took), asio::use_future);
  auto unreachable =
      asio::co_spawn(io, timed(unanswered.base_url(), unreachable_took), asio::use_future);
  io.run();
  for (auto* result : {&slow, &unreachable}) {
    const ProbeResult outcome = result->get();
    ASSERT_TRUE(outcome.has_error());
    EXPECT_THAT(outcome.error().message, ::testing::EndsWith("): Timeout was reached"));
  }
  EXPECT_GE(slow_took, kProbeRequestTimeout);
  EXPECT_LT(slow_took, kProbeRequestTimeout + std::chrono::seconds(3));
  EXPECT_GE(unreachable_took, kProbeConnectTimeout);
  EXPECT_LT(unreachable_took, kProbeRequestTimeout - std::chrono::milliseconds(500));
  EXPECT_EQ(mapper.mapped_count(), 0u);
}

}  // namespace
}  // namespace networking
