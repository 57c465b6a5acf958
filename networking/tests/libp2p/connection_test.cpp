#include "networking/libp2p/connection.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "memory_pipe.hpp"
#include "networking/libp2p/multistream.hpp"
#include "platform/runtime.hpp"
#include "test_bytes.hpp"
#include "yamux_frame.hpp"

namespace networking::libp2p {
namespace {

namespace asio = boost::asio;
using testing::PipeEnd;
using Bytes = std::vector<std::uint8_t>;
using boost::system::error_code;

constexpr std::string_view kEcho = "/echo/1.0.0";
constexpr auto kDeadline = std::chrono::seconds(10);

// Answers inbound echo streams and records how the connection and its streams ended.
class TestOwner final : public ConnectionOwner, public std::enable_shared_from_this<TestOwner> {
 public:
  void on_inbound_stream(const std::shared_ptr<Connection>& connection, Stream stream) override {
    // The echo keeps its owner: it may still be running when the test lets go of it.
    asio::co_spawn(connection->strand(), echo(shared_from_this(), std::move(stream)), asio::detached);
  }
  void on_connection_closed(const std::shared_ptr<Connection>&, const std::string& cause) override {
    std::lock_guard lock(mutex_);
    closed_ = cause;
    changed_.notify_all();
  }

  std::optional<std::string> wait_closed(std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_.has_value(); });
    return closed_;
  }
  std::optional<error_code> wait_stream_end(std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !stream_ends_.empty(); });
    if (stream_ends_.empty()) return std::nullopt;
    return stream_ends_.front();
  }
  std::size_t streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }

 private:
  static asio::awaitable<void> echo(std::shared_ptr<TestOwner> self, Stream stream) {
    {
      std::lock_guard lock(self->mutex_);
      ++self->streams_;
    }
    std::vector<std::uint8_t> chunk;
    error_code error;
    for (;;) {
      co_await stream.read_chunk(chunk, error);
      if (error || chunk.empty()) break;
      co_await stream.write(chunk, error);
      if (error) break;
    }
    stream.close();
    std::lock_guard lock(self->mutex_);
    self->stream_ends_.push_back(error);
    self->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> closed_;
  std::vector<error_code> stream_ends_;
  std::size_t streams_ = 0;
};

struct Fixture {
  platform::Runtime runtime{2};
  std::shared_ptr<const noise::LocalIdentity> dialer_identity =
      std::make_shared<noise::LocalIdentity>(Keypair::generate());
  std::shared_ptr<const noise::LocalIdentity> listener_identity =
      std::make_shared<noise::LocalIdentity>(Keypair::generate());
  std::shared_ptr<const std::vector<std::string>> protocols =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{std::string(kEcho)});

  std::shared_ptr<Connection> make(std::unique_ptr<ByteStream> end, bool outbound,
                                   ConnectionConfig config = {}) {
    return std::make_shared<Connection>(
        Connection::Strand(asio::make_strand(runtime.executor())), std::move(end), outbound ? 1 : 2,
        outbound, Multiaddr(), Multiaddr(), outbound ? dialer_identity : listener_identity, config);
  }

  // Runs the upgrade of `connection` on its strand; the future holds the error text.
  static std::future<std::string> upgrade(const std::shared_ptr<Connection>& connection,
                                          std::optional<PeerId> expected = std::nullopt) {
    auto body = [connection, expected]() -> asio::awaitable<std::string> {
      connection->start_deadline();
      std::string why = co_await connection->upgrade(expected);
      co_return why;
    };
    return asio::co_spawn(connection->strand(), std::move(body), asio::use_future);
  }

  static void start(const std::shared_ptr<Connection>& connection, const std::shared_ptr<TestOwner>& owner,
                    std::shared_ptr<const std::vector<std::string>> protocols) {
    asio::post(connection->strand(), [connection, owner, protocols] { connection->start(owner, protocols); });
  }
};

// Opens an echo stream on `connection`, sends `size` bytes and reads them back.
asio::awaitable<Bytes> echo_once(std::shared_ptr<Connection> connection, std::size_t size, error_code& error) {
  std::vector<std::string> protocols{std::string(kEcho)};
  Stream stream = co_await connection->open_stream(std::move(protocols), error);
  if (error) co_return Bytes{};
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  co_await stream.write(data, error);
  stream.close();
  Bytes received, chunk;
  while (!error) {
    co_await stream.read_chunk(chunk, error);
    if (chunk.empty()) break;
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
  co_return received;
}

// A stream that never opened (a failed open_stream hands one out) fails every operation.
TEST(Stream, OneThatNeverOpenedFailsReadsAndWritesWithoutAConnection) {
  platform::Runtime runtime(1);
  runtime.block_on([]() -> asio::awaitable<void> {
    Stream stream;
    boost::system::error_code error;
    std::vector<std::uint8_t> bytes(4);
    co_await stream.write(bytes, error);
    EXPECT_EQ(error, StreamErrc::no_connection);
    error = {};
    EXPECT_EQ(co_await stream.read_some(bytes, error), 0u);
    EXPECT_EQ(error, StreamErrc::no_connection);
    error = {};
    co_await stream.read_chunk(bytes, error);
    EXPECT_EQ(error, StreamErrc::no_connection);
    stream.close();
    stream.reset();
  }());
}

TEST(Connection, UpgradesOverAnyByteStreamAndCarriesStreams) {
  Fixture f;
  auto [a, b] = PipeEnd::make();
  auto dialer = f.make(std::move(a), true);
  auto listener = f.make(std::move(b), false);
  auto dialed = Fixture::upgrade(dialer, f.listener_identity->keypair.peer_id());
  auto accepted = Fixture::upgrade(listener);
  ASSERT_EQ(dialed.get(), "");
  ASSERT_EQ(accepted.get(), "");
  EXPECT_EQ(dialer->info().peer, f.listener_identity->keypair.peer_id());
  EXPECT_EQ(listener->info().peer, f.dialer_identity->keypair.peer_id());
  auto dialer_owner = std::make_shared<TestOwner>(), listener_owner = std::make_shared<TestOwner>();
  Fixture::start(dialer, dialer_owner, f.protocols);
  Fixture::start(listener, listener_owner, f.protocols);
  // Less than a window, so the echo's writes never wait for our reads.
  error_code error;
  const Bytes echoed = asio::co_spawn(f.runtime.executor(), echo_once(dialer, 200000, error), asio::use_future).get();
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(echoed.size(), 200000u);
  dialer->close();
  EXPECT_EQ(dialer_owner->wait_closed(), "");
  const auto cause = listener_owner->wait_closed();
  ASSERT_TRUE(cause);
  EXPECT_NE(cause->find("GoAway 0"), std::string::npos) << *cause;
}

// Counts the operations of the dialer's byte stream in a run that succeeds, then fails
// each of them in turn: every run must end on both sides without a hang, a leak or a touch of
// freed memory (the sanitizer build runs this too), and a failure inside the upgrade must
// fail the upgrade.
TEST(Connection, FailingAnyOperationOfTheByteStreamEndsBothSides) {
  int clean_operations = 0;
  int operations_for_upgrade = 0;  // those of the upgrade, in the clean run
  for (int fail_at = 0;; ++fail_at) {
    Fixture f;
    auto [a, b] = PipeEnd::make(fail_at, 0);
    PipeEnd* dialer_end = a.get();
    auto dialer = f.make(std::move(a), true);
    auto listener = f.make(std::move(b), false);
    auto dialed = Fixture::upgrade(dialer);
    auto accepted = Fixture::upgrade(listener);
    ASSERT_EQ(dialed.wait_for(kDeadline), std::future_status::ready) << fail_at;
    ASSERT_EQ(accepted.wait_for(kDeadline), std::future_status::ready) << fail_at;
    const std::string dialer_error = dialed.get(), listener_error = accepted.get();
    if (fail_at == 0) operations_for_upgrade = dialer_end->operations();
    // A failure inside the upgrade fails it; later ones end the running connection.
    if (fail_at > 0 && fail_at <= operations_for_upgrade) {
      EXPECT_NE(dialer_error, "") << "operation " << fail_at << " failed, yet the upgrade worked";
    }
    auto dialer_owner = std::make_shared<TestOwner>(), listener_owner = std::make_shared<TestOwner>();
    bool echoed = false;
    if (dialer_error.empty()) {
      Fixture::start(dialer, dialer_owner, f.protocols);
      if (listener_error.empty()) Fixture::start(listener, listener_owner, f.protocols);
      error_code error;
      auto done = asio::co_spawn(f.runtime.executor(), echo_once(dialer, 100000, error), asio::use_future);
      ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready) << fail_at;
      echoed = !error && done.get().size() == 100000;
      dialer->close();
      ASSERT_TRUE(dialer_owner->wait_closed()) << fail_at;
      if (listener_error.empty()) {
        ASSERT_TRUE(listener_owner->wait_closed()) << fail_at;
      }
    } else if (listener_error.empty()) {
      Fixture::start(listener, listener_owner, f.protocols);
      ASSERT_TRUE(listener_owner->wait_closed()) << fail_at;
    }
    if (fail_at == 0) {
      ASSERT_TRUE(echoed);
      clean_operations = dialer_end->operations();
      continue;
    }
    if (fail_at >= clean_operations) break;
  }
  EXPECT_GE(operations_for_upgrade, 3);
  EXPECT_GT(clean_operations, operations_for_upgrade);
}

// Reads `stream` once; `alive` lives as long as the coroutine's frame.
asio::awaitable<void> read_once(Stream& stream, [[maybe_unused]] std::shared_ptr<int> alive) {
  std::vector<std::uint8_t> buffer(16);
  error_code error;
  co_await stream.read_some(buffer, error);
}

// A read whose hop onto the connection's strand is still queued when the runtime ends (the
// strand busy until the workers stop) is destroyed unrun: it must let go of the waiting
// coroutine, whose frame is then freed on its own executor, instead of leaking both.
TEST(Stream, AReadQueuedForTheConnectionWhenTheRuntimeEndsFreesItsCoroutine) {
  asio::io_context caller;  // the reading coroutine's executor; outlives the runtime
  std::weak_ptr<int> frame;
  {
    Fixture f;
    auto [a, b] = PipeEnd::make();
    auto dialer = f.make(std::move(a), true);
    auto listener = f.make(std::move(b), false);
    auto dialed = Fixture::upgrade(dialer);
    ASSERT_EQ(Fixture::upgrade(listener).get(), "");
    ASSERT_EQ(dialed.get(), "");
    auto dialer_owner = std::make_shared<TestOwner>(), listener_owner = std::make_shared<TestOwner>();
    Fixture::start(dialer, dialer_owner, f.protocols);
    Fixture::start(listener, listener_owner, f.protocols);
    error_code error;
    Stream stream = asio::co_spawn(f.runtime.executor(),
                                   dialer->open_stream({std::string(kEcho)}, error), asio::use_future)
                        .get();
    ASSERT_FALSE(error) << error.message();
    dialer->close();
    ASSERT_TRUE(dialer_owner->wait_closed());
    ASSERT_TRUE(listener_owner->wait_closed());

    // Hold the dialer's strand until the workers are told to stop: whatever is queued behind
    // it is never run.
    std::promise<void> holding;
    asio::io_context& pool = f.runtime.executor().context();
    asio::post(dialer->strand(), [&] {
      holding.set_value();
      while (!pool.stopped()) std::this_thread::yield();
    });
    holding.get_future().wait();
    auto alive = std::make_shared<int>(0);
    frame = alive;
    asio::co_spawn(caller, read_once(stream, std::move(alive)), asio::detached);
    caller.poll();  // the read parks and queues its hop behind the held strand
    ASSERT_FALSE(frame.expired());
  }
  caller.poll();  // runs the destruction of the discarded coroutine's frame
  EXPECT_TRUE(frame.expired()) << "the queued read kept its coroutine for ever";
}

TEST(Connection, AnUpgradeThatStallsEndsAtItsDeadline) {
  Fixture f;
  auto [a, b] = PipeEnd::make();
  ConnectionConfig config;
  config.upgrade_timeout = std::chrono::milliseconds(100);
  auto listener = f.make(std::move(b), false, config);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fixture::upgrade(listener).get(), "upgrade did not finish within 100 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Connection, ADialerExpectingAnotherPeerRefusesTheConnection) {
  Fixture f;
  auto [a, b] = PipeEnd::make();
  auto dialer = f.make(std::move(a), true);
  auto listener = f.make(std::move(b), false);
  const PeerId someone_else = Keypair::generate().peer_id();
  auto dialed = Fixture::upgrade(dialer, someone_else);
  auto accepted = Fixture::upgrade(listener);
  const std::string why = dialed.get();
  EXPECT_NE(why.find("expected " + someone_else.to_base58()), std::string::npos) << why;
  EXPECT_NE(accepted.get(), "");  // the dialer closed without message 3
}


// A dialer that performs the upgrade by hand and then sends whatever frames a test wants,
// including those no correct peer sends.
class RawDialer {
 public:
  struct Frame {
    yamux::FrameType type;
    std::uint16_t flags;
    std::uint32_t id;
    std::uint32_t length;
    Bytes payload;
  };

  RawDialer(std::unique_ptr<PipeEnd> end, std::shared_ptr<const noise::LocalIdentity> identity)
      : end_(std::move(end)), identity_(std::move(identity)) {}

  asio::awaitable<bool> upgrade() {
    Bytes out;
    multistream::Dialer security({std::string(noise::kProtocolId)});
    security.start(out);
    noise::Handshake handshake(true, identity_);
    handshake.start(out);
    co_await write(out);
    out.clear();
    bool agreed = false;
    while (!agreed) {
      std::size_t consumed = 0;
      Bytes ignored;
      const auto outcome = security.receive(in_, consumed, ignored);
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (outcome == multistream::Outcome::agreed) break;
      const bool more = co_await read_more();
      if (outcome != multistream::Outcome::pending || !more) co_return false;
    }
    for (;;) {
      std::size_t consumed = 0;
      const auto status = handshake.receive(in_, consumed, out);
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (status == noise::Handshake::Status::complete) break;
      const bool more = co_await read_more();
      if (status == noise::Handshake::Status::failed || !more) co_return false;
    }
    transport_ = handshake.transport();
    co_await write(out);
    Bytes proposal;
    multistream::Dialer muxer({std::string(yamux::kProtocolId)});
    muxer.start(proposal);
    co_await send(proposal);
    for (;;) {
      std::size_t consumed = 0;
      Bytes ignored;
      const auto outcome = muxer.receive(plaintext_, consumed, ignored);
      plaintext_.erase(plaintext_.begin(), plaintext_.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (outcome == multistream::Outcome::agreed) co_return true;
      const bool more = co_await read_plaintext();
      if (outcome != multistream::Outcome::pending || !more) co_return false;
    }
  }

  asio::awaitable<void> send(const Bytes& plaintext) {
    noise::FrameBuffer frames;
    frames.append(plaintext);
    frames.seal(transport_.send);
    co_await write(Bytes(frames.bytes().begin(), frames.bytes().end()));
  }

  // Reads until `done` holds for the frames received so far; false at the end of the stream.
  asio::awaitable<bool> wait_for(std::function<bool(const std::vector<Frame>&)> done) {
    for (;;) {
      parse();
      if (done(frames)) co_return true;
      const bool more = co_await read_plaintext();
      if (!more) {
        parse();
        co_return done(frames);
      }
    }
  }

  std::vector<Frame> frames;

 private:
  asio::awaitable<void> write(const Bytes& bytes) {
    const asio::const_buffer buffer(bytes.data(), bytes.size());
    error_code error;
    co_await end_->write(std::span(&buffer, 1), error);
  }
  asio::awaitable<bool> read_more() {
    Bytes buffer(65536);
    error_code error;
    const std::size_t n = co_await end_->read_some(buffer, error);
    if (error) co_return false;
    in_.insert(in_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    co_return true;
  }
  asio::awaitable<bool> read_plaintext() {
    for (;;) {
      std::span<std::uint8_t> plaintext;
      std::size_t size = 0;
      if (noise::open_frame(in_, transport_.receive, plaintext, size) == noise::OpenResult::frame) {
        plaintext_.insert(plaintext_.end(), plaintext.begin(), plaintext.end());
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(size));
        co_return true;
      }
      const bool more = co_await read_more();
      if (!more) co_return false;
    }
  }
  void parse() {
    while (plaintext_.size() >= yamux::kHeaderSize) {
      const auto* h = plaintext_.data();
      Frame frame{static_cast<yamux::FrameType>(h[1]), static_cast<std::uint16_t>(h[2] << 8 | h[3]),
                  static_cast<std::uint32_t>(h[4] << 24 | h[5] << 16 | h[6] << 8 | h[7]),
                  static_cast<std::uint32_t>(h[8] << 24 | h[9] << 16 | h[10] << 8 | h[11]), {}};
      const std::size_t body = frame.type == yamux::FrameType::data ? frame.length : 0;
      if (plaintext_.size() < yamux::kHeaderSize + body) return;
      frame.payload.assign(plaintext_.begin() + yamux::kHeaderSize,
                           plaintext_.begin() + static_cast<std::ptrdiff_t>(yamux::kHeaderSize + body));
      plaintext_.erase(plaintext_.begin(), plaintext_.begin() + static_cast<std::ptrdiff_t>(yamux::kHeaderSize + body));
      frames.push_back(std::move(frame));
    }
  }

  std::unique_ptr<PipeEnd> end_;
  std::shared_ptr<const noise::LocalIdentity> identity_;
  noise::Transport transport_;
  Bytes in_, plaintext_;
};

// SYN with the echo proposal in the same data frame, as a lazy peer sends it.
Bytes open_echo(std::uint32_t id) {
  Bytes proposal;
  multistream::append_message(proposal, multistream::kProtocolId);
  multistream::append_message(proposal, kEcho);
  return testing::yamux_frame(yamux::FrameType::data, yamux::Flag::syn, id, static_cast<std::uint32_t>(proposal.size()), proposal);
}

// Our listener connection on one end of a pipe, a RawDialer (upgraded) on the other.
struct RawSession {
  Fixture f;
  std::shared_ptr<TestOwner> owner = std::make_shared<TestOwner>();
  std::shared_ptr<Connection> listener;
  std::unique_ptr<RawDialer> raw;
  asio::strand<asio::any_io_executor> raw_strand = asio::make_strand(f.runtime.executor());

  RawSession() {
    auto [a, b] = PipeEnd::make();
    listener = f.make(std::move(b), false);
    raw = std::make_unique<RawDialer>(std::move(a), f.dialer_identity);
    auto accepted = Fixture::upgrade(listener);
    EXPECT_TRUE(run(raw->upgrade()));
    EXPECT_EQ(accepted.get(), "");
    Fixture::start(listener, owner, f.protocols);
  }
  // The runtime goes first among the members: the connection must have ended before, so that
  // no stream task is left parked.
  ~RawSession() {
    listener->close();
    owner->wait_closed();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(raw_strand, std::move(task), asio::use_future).get();
  }
  void send(Bytes plaintext) { run(raw->send(plaintext)); }
  bool wait_for(std::function<bool(const std::vector<RawDialer::Frame>&)> done) {
    return run(raw->wait_for(std::move(done)));
  }
};

bool has_frame(const std::vector<RawDialer::Frame>& frames, yamux::FrameType type, std::uint16_t flags,
               std::uint32_t id) {
  return std::any_of(frames.begin(), frames.end(), [&](const RawDialer::Frame& f) {
    return f.type == type && (f.flags & flags) == flags && f.id == id;
  });
}

TEST(Connection, AWindowOverrunEndsTheSessionWithAProtocolError) {
  RawSession s;
  Bytes bytes = testing::yamux_frame(yamux::FrameType::window_update, yamux::Flag::syn, 1, 0);
  const Bytes overrun = testing::yamux_frame(yamux::FrameType::data, 0, 1, yamux::kInitialWindow + 1,
                              Bytes(yamux::kInitialWindow + 1, 7));
  bytes.insert(bytes.end(), overrun.begin(), overrun.end());
  s.send(bytes);
  const auto cause = s.owner->wait_closed();
  ASSERT_TRUE(cause);
  EXPECT_NE(cause->find("overruns the window"), std::string::npos) << *cause;
  EXPECT_TRUE(s.wait_for([](const auto& frames) {
    return !frames.empty() && frames.back().type == yamux::FrameType::go_away && frames.back().length == 1;
  }));
}

TEST(Connection, DataForAnUnknownStreamIsDroppedAndTheSessionGoesOn) {
  RawSession s;
  Bytes bytes = testing::yamux_frame(yamux::FrameType::data, 0, 9, 10, Bytes(10, 1));
  const Bytes ping = testing::yamux_frame(yamux::FrameType::ping, yamux::Flag::syn, 0, 77);
  bytes.insert(bytes.end(), ping.begin(), ping.end());
  s.send(bytes);
  EXPECT_TRUE(s.wait_for([](const auto& frames) {
    return has_frame(frames, yamux::FrameType::ping, yamux::Flag::ack, 0) && frames.back().length == 77;
  }));
  EXPECT_FALSE(s.owner->wait_closed(std::chrono::milliseconds(50)));
}

TEST(Connection, AResetInTheMiddleOfAReadEndsItWithTheResetError) {
  RawSession s;
  s.send(open_echo(1));
  ASSERT_TRUE(s.wait_for([](const auto& frames) { return has_frame(frames, yamux::FrameType::data, yamux::Flag::ack, 1); }));
  s.send(testing::yamux_frame(yamux::FrameType::data, 0, 1, 5, testing::bytes_of("hello")));
  ASSERT_TRUE(s.wait_for([](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return testing::text_of(f.payload) == "hello"; });
  }));
  // The echo is back in its read when the RST comes.
  s.send(testing::yamux_frame(yamux::FrameType::window_update, yamux::Flag::rst, 1, 0));
  const auto end = s.owner->wait_stream_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, make_error_code(StreamErrc::reset));
  EXPECT_FALSE(s.owner->wait_closed(std::chrono::milliseconds(20)));
}

TEST(Connection, A513thStreamIsReset) {
  RawSession s;
  std::uint32_t id = 1;
  for (int batch = 0; batch < 8; ++batch) {  // 64 at a time, within the negotiation limit
    Bytes bytes;
    const std::uint32_t first = id;
    for (int i = 0; i < 64; ++i, id += 2) {
      const Bytes open = open_echo(id);
      bytes.insert(bytes.end(), open.begin(), open.end());
    }
    s.send(bytes);
    ASSERT_TRUE(s.wait_for([&](const auto& frames) {
      for (std::uint32_t k = first; k < id; k += 2) {
        if (!has_frame(frames, yamux::FrameType::data, yamux::Flag::ack, k)) return false;
      }
      return true;
    })) << batch;
  }
  ASSERT_EQ(id, 1025u);
  s.send(open_echo(1025));
  EXPECT_TRUE(s.wait_for([](const auto& frames) {
    return has_frame(frames, yamux::FrameType::window_update, yamux::Flag::rst, 1025);
  }));
  for (std::uint32_t k = 1; k < 1025; k += 2) {
    EXPECT_FALSE(has_frame(s.raw->frames, yamux::FrameType::window_update, yamux::Flag::rst, k)) << k;
  }
  EXPECT_EQ(s.owner->streams(), 512u);
}

TEST(Connection, At129StreamsNegotiatingTheNextIsReset) {
  RawSession s;
  Bytes bytes;
  for (std::uint32_t id = 1; id <= 2 * 129 - 1; id += 2) {
    const Bytes syn = testing::yamux_frame(yamux::FrameType::window_update, yamux::Flag::syn, id, 0);
    bytes.insert(bytes.end(), syn.begin(), syn.end());
  }
  s.send(bytes);
  EXPECT_TRUE(s.wait_for([](const auto& frames) {
    return has_frame(frames, yamux::FrameType::window_update, yamux::Flag::rst, 257);
  }));
  EXPECT_FALSE(has_frame(s.raw->frames, yamux::FrameType::window_update, yamux::Flag::rst, 255));
}


// Our dialer against a listener that sends its Yamux answer in two Noise frames, the header
// first: the lazy dialer must take the answer whatever the split.
TEST(Connection, TheDialerTakesAYamuxAnswerThatComesInPieces) {
  Fixture f;
  auto [a, b] = PipeEnd::make();
  auto dialer = f.make(std::move(a), true);
  auto dialed = Fixture::upgrade(dialer);
  PipeEnd* raw = b.get();
  auto listen = [raw, identity = f.listener_identity]() -> asio::awaitable<bool> {
    Bytes in, out;
    error_code error;
    auto read_more = [&]() -> asio::awaitable<bool> {
      Bytes buffer(65536);
      const std::size_t n = co_await raw->read_some(buffer, error);
      in.insert(in.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      co_return !error;
    };
    auto write = [&](const Bytes& bytes) -> asio::awaitable<void> {
      const asio::const_buffer buffer(bytes.data(), bytes.size());
      co_await raw->write(std::span(&buffer, 1), error);
    };
    multistream::Listener security([](std::string_view p) { return p == noise::kProtocolId; });
    noise::Handshake handshake(false, identity);
    bool secure = false;
    for (;;) {
      std::size_t consumed = 0;
      if (!secure) {
        const auto outcome = security.receive(in, consumed, out);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(consumed));
        secure = outcome == multistream::Outcome::agreed;
        if (secure) continue;
      } else {
        const auto status = handshake.receive(in, consumed, out);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (status == noise::Handshake::Status::failed) co_return false;
        if (!out.empty()) {
          co_await write(out);
          out.clear();
        }
        if (status == noise::Handshake::Status::complete) break;
      }
      const bool more = co_await read_more();
      if (!more) co_return false;
    }
    noise::Transport transport = handshake.transport();
    auto send = [&](const Bytes& plaintext) -> asio::awaitable<void> {
      noise::FrameBuffer frames;
      frames.append(plaintext);
      frames.seal(transport.send);
      co_await write(Bytes(frames.bytes().begin(), frames.bytes().end()));
    };
    Bytes header, echo;
    multistream::append_message(header, multistream::kProtocolId);
    multistream::append_message(echo, yamux::kProtocolId);
    co_await send(header);
    co_await send(echo);
    co_await send(testing::yamux_frame(yamux::FrameType::ping, yamux::Flag::syn, 0, 5));
    // The dialer's ping answer comes back once it has taken the whole answer.
    Bytes plaintext;
    while (plaintext.size() < 2 * multistream::kMaxMessageBytes) {
      std::span<std::uint8_t> frame;
      std::size_t size = 0;
      while (noise::open_frame(in, transport.receive, frame, size) == noise::OpenResult::frame) {
        plaintext.insert(plaintext.end(), frame.begin(), frame.end());
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
      }
      const Bytes pong = testing::yamux_frame(yamux::FrameType::ping, yamux::Flag::ack, 0, 5);
      if (std::search(plaintext.begin(), plaintext.end(), pong.begin(), pong.end()) != plaintext.end()) {
        co_return true;
      }
      const bool more = co_await read_more();
      if (!more) co_return false;
    }
    co_return false;
  };
  auto raw_strand = asio::make_strand(f.runtime.executor());
  auto answered = asio::co_spawn(raw_strand, listen(), asio::use_future);
  ASSERT_EQ(dialed.get(), "");
  auto owner = std::make_shared<TestOwner>();
  Fixture::start(dialer, owner, f.protocols);
  ASSERT_EQ(answered.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(answered.get());
  EXPECT_FALSE(owner->wait_closed(std::chrono::milliseconds(20)));
  dialer->close();
  EXPECT_TRUE(owner->wait_closed());
}

}  // namespace
}  // namespace networking::libp2p
