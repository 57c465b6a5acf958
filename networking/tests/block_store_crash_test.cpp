// A writer killed with SIGKILL loses nothing it was told was stored.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "block_fixture.hpp"
#include "networking/block_store.hpp"
#include "networking_test_paths.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace networking {
namespace {

TEST(BlockStoreCrash, EveryAcknowledgedHeightSurvivesAKilledWriter) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "chain").string();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::string program = BLOCK_STORE_WRITER;
  char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  // Kill it while it writes, after a few hundred heights; then take the acknowledgements that
  // were still in the pipe.
  FILE* acks = ::fdopen(pipe_fds[0], "r");
  ASSERT_NE(acks, nullptr);
  std::uint64_t last = 0;
  unsigned long long height = 0;
  while (last < 300 && std::fscanf(acks, "%llu", &height) == 1) {
    ASSERT_EQ(height, last + 1);
    last = height;
  }
  ASSERT_EQ(last, 300u) << "the writer stopped early";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  while (std::fscanf(acks, "%llu", &height) == 1) {
    ASSERT_EQ(height, last + 1);
    last = height;
  }
  std::fclose(acks);

  auto reopened = BlockStore::open(path, "reader");
  ASSERT_TRUE(reopened) << platform::error_report(reopened.error());
  const BlockStore& store = *reopened;
  for (std::uint64_t h = 1; h <= last; ++h) {
    ASSERT_EQ(store.get_block(h), test_support::block_at(h)) << h;
  }
  const std::uint64_t marker = store.get_current_height();
  EXPECT_GE(marker, last);
  EXPECT_TRUE(store.find_gaps(1, marker).empty());
}

}  // namespace
}  // namespace networking
