/*
 * Tests load_or_create_identity, which loads a key file or generates and saves a new one. Each
 * test runs in a temporary working directory and checks the printed messages, the file bytes and
 * modes, and which names exist afterward. The fixture's load sends file descriptors 1 and 2 to
 * temporary files around the call, so both streams can be compared exactly. Cases cover a fresh
 * directory, a published key, undecodable files moved aside, an existing directory, a path that is
 * a directory, a parent that is a file, and a write that fails under a file-size limit in a forked
 * child.
 */
#include "networking/persistent_identity.hpp"

#include <gtest/gtest.h>

#include "temp_working_directory.hpp"
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace networking {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each two-character pair becomes one byte, so "0801" yields 0x08 then 0x01.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a directory created with 0700 compares equal to 0700u.
unsigned mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Runs each test in a fresh temporary working directory and collects what the code under
// test writes to standard output and standard error.
class IdentityFile : public ::test_support::TempWorkingDirectory {
 protected:
  struct Printed {
    std::string out, err;
  };
  // Calls load_or_create_identity(path) with fds 1 and 2 sent to files.
  IdentityResult load(const std::string& path, Printed& printed) {
    // Flushing first keeps text already buffered by stdio from landing in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    // These duplicates let the real descriptors 1 and 2 be restored once the call returns.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    IdentityResult result = load_or_create_identity(path);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    // Rewinds because the write position is at the end, reads in 512-byte chunks until fread
    // returns 0, then closes the temporary file.
    auto slurp = [](std::FILE* f) {
      std::rewind(f);
      std::string text;
      char buffer[512];
      while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
      std::fclose(f);
      return text;
    };
    printed.out = slurp(out);
    printed.err = slurp(err);
    return result;
  }

  // Sorted so comparisons do not depend on directory iteration order; paths are relative to the
  // test directory.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(directory_)) {
      out.push_back(fs::relative(entry.path(), directory_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Key bytes in hex; the published-key test expects them to load with the peer id given there, and
// the corrupt-file cases derive their inputs from them.
constexpr const char* kSpecKeyHex =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8"
    "be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST_F(IdentityFile, AFreshDirectoryGetsAPrivateKeyFileThatLoadsBackUnchanged) {
  Printed printed;
  const auto created = load("./validator-data/p2p.key", printed);
  ASSERT_TRUE(created) << created.error().message;
  const std::string id = created->peer_id().to_base58();
  EXPECT_EQ(printed.out, "Generated and saved new persistent identity: " + id +
                             "\nIdentity saved to: ./validator-data/p2p.key\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(mode_of("validator-data"), 0700u);
  EXPECT_EQ(mode_of("validator-data/p2p.key"), 0600u);
  // A new key file is 68 bytes and begins with the same four-byte prefix as kSpecKeyHex.
  const std::string bytes = read_text("validator-data/p2p.key");
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(bytes.substr(0, 4), from_hex("08011240"));
  EXPECT_EQ(names(), (std::vector<std::string>{"validator-data", "validator-data/p2p.key"}));

  // A second call must load rather than regenerate, keep the same peer id, and leave the file and
  // directory listing untouched.
  const auto loaded = load("./validator-data/p2p.key", printed);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->peer_id(), created->peer_id());
  EXPECT_EQ(printed.out, "Loaded persistent identity: " + id + "\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(read_text("validator-data/p2p.key"), bytes);
  EXPECT_EQ(names(), (std::vector<std::string>{"validator-data", "validator-data/p2p.key"}));

  // /usr/bin/python3's cryptography confirms that the second half is the first half's key.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "public = Ed25519PrivateKey.from_private_bytes(data[4:36]).public_key()\n"
      "raw = public.public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "sys.exit(0 if raw == data[36:68] else 1)\n";
  write_text("check.py", script);
  // The check is skipped without the interpreter. The script derives the public key from bytes 4
  // to 36 and compares it with bytes 36 to 68.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  EXPECT_EQ(std::system("/usr/bin/python3 check.py validator-data/p2p.key"), 0);
}

TEST_F(IdentityFile, ThePublishedLibp2pKeyLoadsAsAKeyFile) {
  write_text("p2p.key", from_hex(kSpecKeyHex));
  Printed printed;
  const auto loaded = load("p2p.key", printed);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(printed.out,
            "Loaded persistent identity: 12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq\n");
}

TEST_F(IdentityFile, AFileThatDoesNotDecodeIsKeptAsideAndReplaced) {
  std::string mismatched = from_hex(kSpecKeyHex);
  // Flipping the lowest bit of the final byte changes only the stored public half, so it no longer
  // matches the secret half.
  mismatched.back() ^= 1;
  const struct {
    std::string content;
    const char* why;
  } cases[] = {
      {mismatched, "the public half of the key does not belong to its secret half"},
      {from_hex(kSpecKeyHex).substr(0, 67), "not a PrivateKey protobuf message"},
      {"", "not a PrivateKey protobuf message"},
      {from_hex("0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB"),
       "key type Secp256k1 is not supported"},
      {std::string(5000, 'x'), "identity file is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    // Recreating the directory for every case stops aside files from earlier cases being counted.
    fs::remove_all("keys");
    fs::create_directory("keys");
    write_text("keys/p2p.key", c.content);
    const auto before = std::time(nullptr);
    Printed printed;
    const auto result = load("keys/p2p.key", printed);
    ASSERT_TRUE(result) << c.why;
    EXPECT_EQ(printed.err, std::string("Failed to decode identity file, regenerating: ") + c.why + "\n");
    EXPECT_EQ(printed.out.rfind("Generated and saved new persistent identity: ", 0), 0u) << printed.out;
    EXPECT_EQ(read_text("keys/p2p.key").size(), 68u);
    // The old bytes under the aside name, stamped with the time of the call.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator("keys")) {
      if (entry.path().filename().string().rfind("p2p.key.corrupt-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u) << c.why;
    // substr(16) skips "p2p.key.corrupt-", which is 7 plus 9 characters. The remainder must be a
    // Unix time between the moments before and after the call.
    const long stamp = std::stol(aside[0].filename().string().substr(16));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, std::time(nullptr));
    EXPECT_EQ(read_text(aside[0]), c.content);
    // Exactly two entries remain: the regenerated key and the single aside copy.
    EXPECT_EQ(std::distance(fs::directory_iterator("keys"), fs::directory_iterator()), 2) << c.why;
  }
}

TEST_F(IdentityFile, AMissingFileIsSilentAndAnExistingDirectoryKeepsItsMode) {
  fs::create_directory("shared");
  // Setting 0755 first shows that load leaves an existing directory's mode alone rather than
  // forcing 0700 as it does for one it creates.
  fs::permissions("shared", fs::perms(0755));
  Printed printed;
  ASSERT_TRUE(load("shared/p2p.key", printed));
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(mode_of("shared"), 0755u);
  EXPECT_EQ(names(), (std::vector<std::string>{"shared", "shared/p2p.key"}));
}

TEST_F(IdentityFile, APathNamingADirectoryFailsWithTheWriteError) {
  fs::create_directory("taken");
  Printed printed;
  const auto result = load("taken", printed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cannot write taken");
  // cause carries the system error text, while message names the path.
  EXPECT_NE(result.error().cause.find("Is a directory"), std::string::npos);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(names(), (std::vector<std::string>{"taken"}));
}

TEST_F(IdentityFile, AParentThatIsAFileFailsWithoutWritingAnything) {
  write_text("plain", "x");
  Printed printed;
  const auto result = load("plain/sub/p2p.key", printed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cannot create the directory of plain/sub/p2p.key");
  // Only the original file remains, so no part of the requested directory chain was created.
  EXPECT_EQ(names(), (std::vector<std::string>{"plain"}));
}

TEST_F(IdentityFile, AWriteBeyondTheFileSizeLimitFailsAndLeavesTheOldFileAndNoTemporary) {
  write_text("p2p.key", "old!");
  // Forking confines the lowered file-size limit and the ignored signal to the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, exceeding the limit makes the write fail with "File too large" instead
    // of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes is below the 68 a new key needs. The four-byte "old!" fails to decode, so a
    // regeneration is attempted and its write fails.
    const rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::close(2);  // the decode message is not what this test looks at
    // The result is reduced to the exit status because assertions in the child would not reach the
    // parent's test report. _exit also skips the child's atexit handlers and stdio flushing.
    const auto result = load_or_create_identity("p2p.key");
    const bool expected = !result && result.error().message == "cannot write p2p.key" &&
                          result.error().cause.find("File too large") != std::string::npos;
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed write left the original bytes in place.
  EXPECT_EQ(read_text("p2p.key"), "old!");
  // Any other leftover name, such as a temporary, fails here; an aside copy of the old file is
  // allowed.
  for (const auto& name : names()) {
    EXPECT_TRUE(name == "p2p.key" || name.rfind("p2p.key.corrupt-", 0) == 0) << name;
  }
}

}  // namespace
}  // namespace networking
