#include "synchronizer_node/node/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/error.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/node/snapshot_store.hpp"
#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/transport_server/server.hpp"
#include "test_support/captured_log.hpp"

extern char** environ;

namespace synchronizer_node::node {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using ::testing::HasSubstr;

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output; standard error goes to the test's own
};

// Runs a program found on PATH with `args` and collects its standard output.
CommandResult run_command(const std::vector<std::string>& args,
                          const std::optional<std::string>& stdin_text = std::nullopt) {
  int out_pipe[2];
  int in_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(in_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  for (int fd : {out_pipe[0], out_pipe[1], in_pipe[0], in_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (stdin_text) {
    for (std::size_t done = 0; done < stdin_text->size();) {
      const ssize_t n = ::write(in_pipe[1], stdin_text->data() + done, stdin_text->size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(in_pipe[1]);
  CommandResult result;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  ::close(out_pipe[0]);
  if (spawned != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::string http_version;
};

constexpr char kSeparator = '\x1f';

// One request with curl; `extra` goes before the URL.
HttpAnswer curl(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"curl", "-sS", "--noproxy", "*", "--max-time", "30", "-w",
                                   std::string(1, kSeparator) + "%{http_code}" + kSeparator +
                                       "%{content_type}" + kSeparator + "%{http_version}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  CommandResult run = run_command(args);
  HttpAnswer answer;
  EXPECT_EQ(run.exit_code, 0) << url;
  const std::size_t third = run.out.rfind(kSeparator);
  const std::size_t second = run.out.rfind(kSeparator, third - 1);
  const std::size_t first = run.out.rfind(kSeparator, second - 1);
  if (first == std::string::npos || third == std::string::npos) return answer;
  answer.body = run.out.substr(0, first);
  answer.status = static_cast<unsigned>(std::stoul(run.out.substr(first + 1, second - first - 1)));
  answer.content_type = run.out.substr(second + 1, third - second - 1);
  answer.http_version = run.out.substr(third + 1);
  return answer;
}

// The answer's header block, lower-cased names, for header checks.
std::string curl_headers(const std::string& url, std::vector<std::string> extra) {
  std::vector<std::string> args = {"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-D", "-"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::string head = run_command(args).out;
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head;
}


// A node and its API on its own loopback address (port picked by the kernel), a snapshot
// directory of its own, and the runtime that serves it.
class ApiTest : public ::testing::Test {
 protected:
  explicit ApiTest(std::string address) : address_(std::move(address)) {}

  void SetUp() override {
    char pattern[] = "/tmp/api_test.XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    storage_ = pattern;
    if (!store_) store_ = std::make_shared<SnapshotStore>(storage_ / "snapshots");
    platform::HttpServer server = platform::HttpServer::bind(
        {boost::asio::ip::make_address(address_), 0}, api_router(node_, store_));
    base_ = "http://" + address_ + ":" + std::to_string(server.local_endpoint().port());
    // The serving task owns the server, so both go when the runtime drops its tasks.
    platform::spawn([](platform::HttpServer owned) -> boost::asio::awaitable<void> {
      co_await owned.serve();
    }(std::move(server)));
  }
  void TearDown() override { fs::remove_all(storage_); }

  template <typename F>
  void with_info(F change) {
    auto guard = node_->info.try_write();
    ASSERT_TRUE(guard);
    change(**guard);
  }

  std::string address_;
  std::shared_ptr<SynchronizerNode> node_ =
      SynchronizerNode::create("sync-test-1", "eu-west", "http://127.0.0.1:1");
  fs::path storage_;
  std::shared_ptr<SnapshotStore> store_;
  platform::Runtime runtime_{2};
  std::string base_;
};

class ApiFreshNode : public ApiTest {
 protected:
  ApiFreshNode() : ApiTest("127.0.0.51") {}
};

TEST_F(ApiFreshNode, AnswersEveryJsonRouteExactly) {
  const SynchronizerInfo info = **node_->info.try_read();
  struct Case {
    std::string path;
    std::string body;
  };
  const std::string capabilities =
      R"({"bandwidth_mbps":1000,"max_sessions":100,"storage_gb":10,"supported_protocols":["v1"]})";
  const Case cases[] = {
      {"/health", R"({"status":"ok","synchronizer_id":"sync-test-1","version":"0.1.47"})"},
      {"/status", R"({"active_sessions":0,"capabilities":)" + capabilities +
                      R"(,"connected_validators":[],"region":"eu-west","status":"Registering","synchronizer_id":"sync-test-1"})"},
      {"/synchronizers/self",
       R"({"active_sessions":0,"capabilities":)" + capabilities +
           R"(,"endpoints":[],"last_heartbeat":")" + platform::format_rfc3339(info.last_heartbeat) +
           R"(","peer_id":")" + info.peer_id +
           R"(","region":"eu-west","status":"Registering","sync_id":"sync-test-1"})"},
      {"/sessions", "[]"},
      {"/validators", "[]"},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = curl(base_ + c.path);
    EXPECT_EQ(answer.status, 200u) << c.path;
    EXPECT_EQ(answer.content_type, "application/json") << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
}

TEST_F(ApiFreshNode, MetricsAreTheThirteenLines) {
  const HttpAnswer answer = curl(base_ + "/metrics");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(answer.body,
            "# HELP synchronizer_sessions_active Active sessions\n"
            "# TYPE synchronizer_sessions_active gauge\n"
            "synchronizer_sessions_active 0\n"
            "# HELP synchronizer_validators_connected Connected validators\n"
            "# TYPE synchronizer_validators_connected gauge\n"
            "synchronizer_validators_connected 0\n"
            "# HELP synchronizer_max_sessions Maximum sessions capacity\n"
            "# TYPE synchronizer_max_sessions gauge\n"
            "synchronizer_max_sessions 100\n"
            "# HELP synchronizer_storage_gb Storage capacity in GB\n"
            "# TYPE synchronizer_storage_gb gauge\n"
            "synchronizer_storage_gb 10\n"
            "synchronizer_info{id=\"sync-test-1\",region=\"eu-west\"} 1\n");
}

TEST_F(ApiFreshNode, RefusalsComeFromTheRouter) {
  struct Case {
    std::vector<std::string> extra;
    std::string path;
    unsigned status;
  };
  const Case cases[] = {
      {{}, "/nowhere", 404},
      {{}, "/health/", 404},
      {{"-X", "POST"}, "/health", 405},
      {{"-X", "DELETE"}, "/snapshots/k", 405},
      {{}, "/health?verbose=1", 200},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = curl(base_ + c.path, c.extra);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "") << c.path;
    }
  }
}

TEST_F(ApiFreshNode, Http2WithoutTlsServesTheSameAnswers) {
  const HttpAnswer one = curl(base_ + "/health");
  const HttpAnswer two = curl(base_ + "/health", {"--http2-prior-knowledge"});
  EXPECT_EQ(two.http_version, "2");
  EXPECT_EQ(two.status, 200u);
  EXPECT_EQ(two.content_type, "application/json");
  EXPECT_EQ(two.body, one.body);
  const HttpAnswer put = curl(base_ + "/snapshots/h2", {"--http2-prior-knowledge", "-X", "PUT",
                                                        "--data-binary", "over h2"});
  EXPECT_EQ(put.status, 200u);
  EXPECT_EQ(curl(base_ + "/snapshots/h2").body, "over h2");
}

TEST_F(ApiFreshNode, PreflightsAndAnswersCarryPermissiveCorsHeaders) {
  for (const std::string path : {"/health", "/snapshots/a/b", "/nowhere"}) {
    const std::string head =
        curl_headers(base_ + path, {"-X", "OPTIONS", "-H", "Origin: https://app.example",
                                    "-H", "Access-Control-Request-Method: PUT", "-H",
                                    "Access-Control-Request-Headers: x-custom, content-type"});
    EXPECT_THAT(head, HasSubstr(" 200 ")) << path;
    EXPECT_THAT(head, HasSubstr("access-control-allow-origin: *")) << path;
    EXPECT_THAT(head, HasSubstr("access-control-allow-methods: ")) << path;
    EXPECT_THAT(head, HasSubstr("access-control-allow-headers: ")) << path;
    EXPECT_THAT(head, ::testing::Not(HasSubstr("access-control-allow-credentials"))) << path;
  }
  const std::string head = curl_headers(base_ + "/status", {"-H", "Origin: https://app.example"});
  EXPECT_THAT(head, HasSubstr("access-control-allow-origin: *"));
  EXPECT_THAT(head, HasSubstr("access-control-expose-headers: *"));
}

class ApiPopulatedNode : public ApiTest {
 protected:
  ApiPopulatedNode() : ApiTest("127.0.0.52") {}
};

TEST_F(ApiPopulatedNode, ShowsSessionsLinksAndStatusWithUserInformationMasked) {
  const platform::UtcTime t1{1776417150, 125000000};  // 2026-04-17T09:12:30.125Z
  const platform::UtcTime t2{1776417151, 123456700};  // a clock with 100 ns steps
  const platform::UtcTime t3{1776417152, 0};
  const platform::Uuid session = platform::Uuid::random_v4();
  const std::string direct = "https://user:secret@validator.test:8443/";
  node_->validator_links.insert_or_assign(
      direct, ValidatorConnection{direct, direct, {ConnectionStatus::Connected{}}, {},
                                  platform::to_time_point(t1)});
  node_->validator_links.insert_or_assign(
      "12D3KooWP", ValidatorConnection{"12D3KooWP", "ws://10.0.0.9:9001",
                                       {ConnectionStatus::Failed{"refused \"x\""}}, {},
                                       platform::to_time_point(t3)});
  node_->sessions.insert_or_assign(
      session, SessionState{direct, "coder-1", session, 4096, platform::to_time_point(t2),
                            platform::to_time_point(t3)});
  with_info([](SynchronizerInfo& info) {
    info.status = SynchronizerStatus::Active;
    info.capabilities.max_sessions = 7;
    info.capabilities.storage_gb = 50;
    info.endpoints = {"ws://203.0.113.5:7081", "quic://203.0.113.5:7082"};
  });

  EXPECT_EQ(curl(base_ + "/status").body,
            R"({"active_sessions":1,"capabilities":{"bandwidth_mbps":1000,"max_sessions":7,"storage_gb":50,"supported_protocols":["v1"]},)"
            R"("connected_validators":["https://***@validator.test:8443/"],"region":"eu-west","status":"Active","synchronizer_id":"sync-test-1"})");
  EXPECT_EQ(curl(base_ + "/sessions").body,
            R"([{"bytes_transferred":4096,"coder_id":"coder-1","session_id":")" +
                session.to_string() +
                R"(","started_at":"2026-04-17T09:12:31.123456700Z","validator_id":"https://***@validator.test:8443/"}])");

  const std::string validators = curl(base_ + "/validators").body;
  const auto parsed = platform::parse_json(validators);
  ASSERT_TRUE(parsed && parsed->is_array()) << validators;
  EXPECT_EQ(platform::write_json(*parsed), validators);
  std::set<std::string> entries;
  for (const auto& entry : *parsed) entries.insert(platform::write_json(entry));
  EXPECT_EQ(entries,
            (std::set<std::string>{
                R"({"connected_at":"2026-04-17T09:12:30.125Z","endpoint":"https://***@validator.test:8443/","status":"Connected","validator_id":"https://***@validator.test:8443/"})",
                R"j({"connected_at":"2026-04-17T09:12:32Z","endpoint":"ws://10.0.0.9:9001","status":"Failed(\"refused \\\"x\\\"\")","validator_id":"12D3KooWP"})j"}));

  const std::string self = curl(base_ + "/synchronizers/self").body;
  EXPECT_THAT(self, HasSubstr(R"("active_sessions":1,)"));
  EXPECT_THAT(self, HasSubstr(R"("endpoints":["ws://203.0.113.5:7081","quic://203.0.113.5:7082"])"));
  EXPECT_THAT(self, HasSubstr(R"("status":"Active")"));

  const std::string metrics = curl(base_ + "/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("\nsynchronizer_sessions_active 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\nsynchronizer_validators_connected 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\nsynchronizer_max_sessions 7\n"));
  EXPECT_THAT(metrics, HasSubstr("\nsynchronizer_storage_gb 50\n"));
  EXPECT_THAT(metrics, ::testing::Not(HasSubstr("secret")));
}

class ApiMetricsLabels : public ApiTest {
 protected:
  ApiMetricsLabels() : ApiTest("127.0.0.53") {}
};

TEST_F(ApiMetricsLabels, LabelValuesAreEscapedAndPromtoolParsesTheText) {
  with_info([](SynchronizerInfo& info) {
    info.synchronizer_id = "say \"hi\"\\now";
    info.region = "eu\nwest {x}";
  });
  const std::string metrics = curl(base_ + "/metrics").body;
  EXPECT_THAT(metrics, ::testing::EndsWith(
                           "\nsynchronizer_info{id=\"say \\\"hi\\\"\\\\now\",region=\"eu\\nwest {x}\"} 1\n"));
  // Exit status 1 with "parsing error" is a text promtool cannot read; its lint findings
  // (abbreviated units, no help text on the info line) concern names the format fixes.
  const CommandResult check = run_command({"promtool", "check", "metrics"}, metrics);
  EXPECT_NE(check.exit_code, 1) << check.out;
  EXPECT_THAT(check.out, ::testing::Not(HasSubstr("parsing error"))) << check.out;
  EXPECT_NE(check.exit_code, -1) << "promtool did not run";
}

class ApiSnapshots : public ApiTest {
 protected:
  ApiSnapshots() : ApiTest("127.0.0.54") {}

  HttpAnswer put(const std::string& path, const std::string& data) {
    return curl(base_ + path, {"-X", "PUT", "--data-binary", data, "--path-as-is"});
  }
  HttpAnswer get(const std::string& path) { return curl(base_ + path, {"--path-as-is"}); }
};

TEST_F(ApiSnapshots, StoresAndServesBlobsByKey) {
  const HttpAnswer stored = put("/snapshots/a/b", "xyz");
  EXPECT_EQ(stored.status, 200u);
  EXPECT_EQ(stored.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(stored.body, "a/b");
  EXPECT_TRUE(fs::exists(storage_ / "snapshots" / "a_b"));

  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/snapshots/a/b", 200, "xyz"},
      {"/snapshots/a_b", 200, "xyz"},    // same file, read from disk
      {"/snapshots/a%2Fb", 200, "xyz"},  // the same key once decoded
      {"/snapshots/never", 404, ""},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer.content_type, "application/octet-stream") << c.path;
    }
  }
  EXPECT_EQ(put("/snapshots/a/b", "second").status, 200u);
  EXPECT_EQ(get("/snapshots/a/b").body, "second");
}

TEST_F(ApiSnapshots, KeysAreDecodedCheckedAndKeptInsideTheDirectory) {
  struct Case {
    std::string path;
    unsigned put_status;
    std::string put_body;  // for 200: the key
    unsigned get_status;
  };
  const Case cases[] = {
      {"/snapshots/n%00ul", 200, std::string("n\0ul", 4), 200},
      {"/snapshots/caf%C3%A9", 200, "caf\xC3\xA9", 200},
      {"/snapshots/bad%FF", 400, "", 400},
      {"/snapshots/../escape", 200, "../escape", 200},
      {"/snapshots/%2E%2E/%2E%2E/escape2", 200, "../../escape2", 200},
      {"/snapshots/.", 400, "Invalid snapshot key", 404},
      {"/snapshots/%2E", 400, "Invalid snapshot key", 404},
      {"/snapshots/", 400, "Invalid snapshot key", 404},
  };
  for (const auto& c : cases) {
    const HttpAnswer stored = put(c.path, "blob");
    EXPECT_EQ(stored.status, c.put_status) << c.path;
    if (!c.put_body.empty()) {
      EXPECT_EQ(stored.body, c.put_body) << c.path;
    }
    const HttpAnswer fetched = get(c.path);
    EXPECT_EQ(fetched.status, c.get_status) << c.path;
    if (c.get_status == 200) {
      EXPECT_EQ(fetched.body, "blob") << c.path;
    }
  }
  for (const auto& entry : fs::directory_iterator(storage_)) {
    EXPECT_EQ(entry.path().filename(), "snapshots") << "written outside: " << entry.path();
  }
  EXPECT_TRUE(fs::exists(storage_ / "snapshots" / "__escape"));
}

TEST_F(ApiSnapshots, BodyLimitIsTwoMebibytes) {
  const fs::path exact = storage_ / "exact.bin";
  const fs::path over = storage_ / "over.bin";
  std::ofstream(exact, std::ios::binary) << std::string(platform::kMaxRequestBody, 'e');
  std::ofstream(over, std::ios::binary) << std::string(platform::kMaxRequestBody + 1, 'o');
  // Over HTTP/1.1; the server's own tests walk the limit over every framing and h2c.
  const HttpAnswer accepted =
      curl(base_ + "/snapshots/big", {"-X", "PUT", "--data-binary", "@" + exact.string()});
  EXPECT_EQ(accepted.status, 200u);
  EXPECT_EQ(accepted.body, "big");
  const HttpAnswer refused =
      curl(base_ + "/snapshots/bigger", {"-X", "PUT", "--data-binary", "@" + over.string()});
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(get("/snapshots/big").body.size(), platform::kMaxRequestBody);
  EXPECT_EQ(get("/snapshots/bigger").status, 404u);
}

// The snapshot directory cannot be made (a file holds its name), so every file write fails.
class ApiUnwritableSnapshots : public ApiTest {
 protected:
  ApiUnwritableSnapshots() : ApiTest("127.0.0.55") {}
  void SetUp() override {
    char pattern[] = "/tmp/api_test_blocked.XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    blocked_ = pattern;
    std::ofstream(blocked_ / "snapshots") << "not a directory";
    store_ = std::make_shared<SnapshotStore>(blocked_ / "snapshots");
    ApiTest::SetUp();
  }
  void TearDown() override {
    ApiTest::TearDown();
    fs::remove_all(blocked_);
  }
  fs::path blocked_;
};

TEST_F(ApiUnwritableSnapshots, AFailedWriteAnswers500AndTheMemoryCopyStillServes) {
  const HttpAnswer stored = curl(base_ + "/snapshots/k", {"-X", "PUT", "--data-binary", "abc"});
  EXPECT_EQ(stored.status, 500u);
  EXPECT_EQ(stored.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(stored.body, "Snapshot file could not be written");
  const HttpAnswer fetched = curl(base_ + "/snapshots/k");
  EXPECT_EQ(fetched.status, 200u);
  EXPECT_EQ(fetched.body, "abc");
}

// A node and a snapshot store in a scratch directory, for the tests that start the server
// themselves.
struct ScratchNode {
  ScratchNode() {
    char pattern[] = "/tmp/api_test_start.XXXXXX";
    storage = ::mkdtemp(pattern) ? pattern : "";
    store = std::make_shared<SnapshotStore>(storage / "snapshots");
  }
  ~ScratchNode() { fs::remove_all(storage); }

  std::shared_ptr<SynchronizerNode> node =
      SynchronizerNode::create("sync-start", "auto", "http://127.0.0.1:1");
  fs::path storage;
  std::shared_ptr<SnapshotStore> store;
};

TEST(StartApiServer, BindsLogsTheAddressAndServes) {
  platform::Runtime runtime{2};
  const ScratchNode scratch;
  platform::log::CapturedLog log("synchronizer_node::node=info");
  const tcp::endpoint address{boost::asio::ip::make_address("127.0.0.58"), 18080};
  platform::spawn(start_api_server(address, scratch.node, scratch.store));
  EXPECT_TRUE(log.wait_for_message("Synchronizer API listening on 127.0.0.58:18080",
                                   std::chrono::seconds(10)));
  EXPECT_EQ(curl("http://127.0.0.58:18080/health").status, 200u);
}

TEST(StartApiServer, BindFailureComesBackAsAnErrorBeforeAnythingIsLogged) {
  platform::Runtime runtime{1};
  boost::asio::io_context io;
  const tcp::endpoint address{boost::asio::ip::make_address("127.0.0.59"), 18080};
  tcp::acceptor taken(io, address);
  const ScratchNode scratch;
  platform::log::CapturedLog log("synchronizer_node::node=info");
  try {
    runtime.block_on(start_api_server(address, scratch.node, scratch.store));
    ADD_FAILURE() << "start_api_server returned";
  } catch (const platform::Error& error) {
    EXPECT_THAT(error.message() + " " + ::testing::PrintToString(error.causes()),
                HasSubstr("Address already in use"));
  }
  EXPECT_TRUE(log.messages().empty());
}

// A disk whose syncs take as long as the test wants: each waits until released.
class HeldDisk : public DiskSync {
 public:
  int sync(int fd) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return DiskSync::sync(fd);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  unsigned waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned waiting_ = 0;
  bool released_ = false;
};

namespace asio = boost::asio;
using WsClient = boost::beast::websocket::stream<tcp::socket>;

// Polls `done` every millisecond until it holds or `limit` passes; whether it holds.
template <class F>
asio::awaitable<bool> eventually(F done, std::chrono::seconds limit) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(1));
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// One PUT over HTTP/1.1; the status code, 0 when no answer came.
asio::awaitable<unsigned> put_over_http(tcp::endpoint api, std::string key, std::string body) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(api, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return 0;
  const std::string request = "PUT /snapshots/" + key + " HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  asio::streambuf answer;
  auto [read_error, size] =
      co_await asio::async_read_until(socket, answer, "\r\n", asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return 0;
  std::istream line(&answer);
  std::string version;
  unsigned status = 0;
  line >> version >> status;
  co_return status;
}

// PUTs that wait for a slow disk take no thread that serves connections: while eight of them
// hold the store's syncs, a SEND is still relayed.
TEST(SnapshotsOnASlowDisk, RelayingGoesOnWhilePutsWaitForTheDisk) {
  platform::Runtime runtime{2};
  const ScratchNode scratch;
  auto disk = std::make_shared<HeldDisk>();
  auto store = std::make_shared<SnapshotStore>(scratch.storage / "slow", nullptr, disk);
  const auto ip = boost::asio::ip::make_address("127.0.0.60");
  platform::HttpServer server = platform::HttpServer::bind({ip, 0}, api_router(scratch.node, store));
  const tcp::endpoint api = server.local_endpoint();
  platform::spawn([](platform::HttpServer owned) -> asio::awaitable<void> {
    co_await owned.serve();
  }(std::move(server)));
  const tcp::endpoint ws{ip, 17081};
  const auto connections = transport_server::ConnectionRegistry::create();
  platform::spawn(transport_server::SynchronizerTransportServer::start_websocket_server(
      ws, connections, scratch.node->session_manager,
      std::make_shared<pellart_compat::PellartIslandRegistry>(), "", "sync-slow"));

  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    WsClient client(executor);
    bool connected = false;
    const bool listening = co_await eventually(
        [&] {
          if (!connected) {
            boost::system::error_code error;
            client.next_layer().close(error);
            client.next_layer().connect(ws, error);
            connected = !error;
          }
          return connected;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(listening);
    co_await client.async_handshake("node", "/", asio::use_awaitable);
    const auto read_action = [&](std::string_view action) -> asio::awaitable<void> {
      for (;;) {
        boost::beast::flat_buffer buffer;
        co_await client.async_read(buffer, asio::use_awaitable);
        if (boost::beast::buffers_to_string(buffer.data()).find(action) != std::string::npos) co_return;
      }
    };
    co_await client.async_write(asio::buffer(std::string_view(R"({"action":"JOIN","args":{"name":"relay"}})")),
                                asio::use_awaitable);
    co_await read_action(R"("action":"SYNC")");

    std::vector<unsigned> statuses;
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(executor, put_over_http(api, "k" + std::to_string(i), "blob"),
                     [&](std::exception_ptr, unsigned status) { statuses.push_back(status); });
    }
    const bool held = co_await eventually([&] { return disk->waiting() >= 2; }, std::chrono::seconds(10));
    EXPECT_TRUE(held);

    bool relayed = false;
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      co_await client.async_write(asio::buffer(std::string_view(R"({"action":"SEND","args":[0,0,"x"]})")),
                                  asio::use_awaitable);
      co_await read_action(R"("action":"RECV")");
      relayed = true;
    }, asio::detached);
    const bool in_time = co_await eventually([&] { return relayed; }, std::chrono::seconds(10));
    EXPECT_TRUE(in_time) << "the SEND waited for the disk";
    EXPECT_EQ(statuses.size(), 0u) << "the PUTs are still waiting for the disk";

    disk->release();
    const bool answered = co_await eventually([&] { return statuses.size() == 8 && relayed; }, std::chrono::seconds(20));
    EXPECT_TRUE(answered);
    EXPECT_EQ(statuses, std::vector<unsigned>(8, 200));
    client.next_layer().close();
    // The server's side of the connection holds the node's session manager while it waits for
    // updates; it lets go once it has seen the close, which must happen before the runtime goes.
    const bool closed = co_await eventually([&] { return connections->size() == 0; }, std::chrono::seconds(10));
    EXPECT_TRUE(closed);
  }());
}

}  // namespace
}  // namespace synchronizer_node::node
