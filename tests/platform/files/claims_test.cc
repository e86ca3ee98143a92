// Claims on names between processes: a name claimed by one process is refused to another
// until it is given back or the process ends, however it ends; different names never stand in
// each other's way; the claims file stays empty.

#include "platform/files/claims.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace platform::files {
namespace {

// A child process that claims `name` in `folder`, tells through a pipe whether it got it, and
// then waits to be killed.
struct Holder {
  pid_t pid = -1;
  bool got = false;
  Holder(const std::string& folder, const std::string& name) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      Claims claims;
      std::string error;
      const char answer = claims.open(folder, &error) && claims.claim(name) ? 'y' : 'n';
      [[maybe_unused]] const ssize_t n = ::write(fds[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char answer = 0;
    got = ::read(fds[0], &answer, 1) == 1 && answer == 'y';
    ::close(fds[0]);
  }
  ~Holder() { kill(); }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

TEST(Claims, ANameIsOneProcessesUntilItEndsOrGivesItBack) {
  const support::TempDir folder;
  Holder other(folder.dir(), "2024/IMG_0001.png");
  ASSERT_TRUE(other.got);

  Claims claims;
  std::string error;
  ASSERT_TRUE(claims.open(folder.dir(), &error)) << error;
  EXPECT_FALSE(claims.claim("2024/IMG_0001.png")) << "held by the other process";
  EXPECT_TRUE(claims.claim("2024/IMG_0002.png")) << "another name is free";
  EXPECT_TRUE(claims.claim("2024/IMG_0002.png")) << "a process's own claim is no obstacle";

  // Killed: the kernel lets its claims go.
  other.kill();
  EXPECT_TRUE(claims.claim("2024/IMG_0001.png"));
  // Given back: free for others.
  claims.release("2024/IMG_0001.png");
  Holder next(folder.dir(), "2024/IMG_0001.png");
  EXPECT_TRUE(next.got);
  Holder refused(folder.dir(), "2024/IMG_0002.png");
  EXPECT_FALSE(refused.got) << "still held here";

  struct stat st {};
  ASSERT_EQ(::stat(folder.path(".tovalen-vision-claims").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "claims take no room";
}

TEST(Claims, AFolderWithoutAClaimsFileLeavesEveryNameFree) {
  Claims claims;
  std::string error;
  EXPECT_FALSE(claims.open("/nonexistent/folder", &error));
  EXPECT_EQ(error, "No such file or directory: /nonexistent/folder/.tovalen-vision-claims");
  EXPECT_TRUE(claims.claim("a.png"));
}

TEST(Claims, NamesStandForBytesOfTheirOwn) {
  EXPECT_NE(claimOffset("a.png"), claimOffset("b.png"));
  EXPECT_NE(claimOffset("dir/a.png"), claimOffset("a.png"));
  EXPECT_LT(claimOffset("a.png"), std::uint64_t{1} << 62);
}

}  // namespace
}  // namespace platform::files
