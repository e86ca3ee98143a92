// Files that take the place of a path only when complete, both ways they are written (unnamed,
// and under a hidden name where the file system has no unnamed files): what the folder holds
// before the commit, after it, after a failed write and after one given up.

#include "platform/files/output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an iterator already at its end, so a missing file reads as
  // an empty string and the comparison fails without a throw.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Makes one write call and does not retry: a short count is a failure just as -1 is. The file size
// limit case needs this, because the kernel may accept the bytes up to the limit and return 4 for
// a text of 22.
bool put(const OutputFile& file, const std::string& text) {
  return ::write(file.descriptor(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
  // result compares directly with an octal mode.
  return st.st_mode & 07777;
}

struct WayCase {
  const char* name;
  bool unnamed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WayCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

class OutputFileTest : public ::testing::TestWithParam<WayCase> {
 protected:
  // The named way is asked for directly, so it is tested even on a file system that would give an
  // unnamed file.
  bool open(OutputFile* file, const std::string& path, std::string* error) {
    return GetParam().unnamed ? file->open(path, error) : file->openNamed(path, error);
  }
};

TEST_P(OutputFileTest, TakesThePlaceOnlyWhenCommitted) {
  const support::TempDir dir;
  const std::string path = dir.path("out.png");
  writeFile(path, "earlier");
  ::chmod(path.c_str(), 0640);
  std::string error;
  OutputFile file;
  ASSERT_TRUE(open(&file, path, &error)) << error;
  // The temporary folder's file system has unnamed files (tmpfs and ext4 both do).
  EXPECT_EQ(file.way(), GetParam().unnamed ? OutputFile::Way::Unnamed : OutputFile::Way::Named);
  ASSERT_TRUE(put(file, "complete"));
  EXPECT_EQ(contents(path), "earlier") << "replaced before it was complete";
  if (GetParam().unnamed) {
    EXPECT_EQ(namesIn(dir.dir()), std::set<std::string>{"out.png"}) << "the file has no name yet";
  } else {
    // The two names are out.png, still with its earlier text, and the one being written.
    EXPECT_EQ(namesIn(dir.dir()).size(), 2u) << "the file is under a name of its own";
  }
  ASSERT_TRUE(file.commit(&error)) << error;
  EXPECT_EQ(contents(path), "complete");
  EXPECT_EQ(namesIn(dir.dir()), std::set<std::string>{"out.png"});
  // A new file under a umask of 022 would have 0644, so there 0640 shows that the mode was carried
  // over from the replaced file.
  EXPECT_EQ(modeOf(path), 0640u) << "the replaced file's permissions";

  // A new file gets what the umask leaves of 0666.
  const mode_t mask = ::umask(022);
  // The umask belongs to the whole process and stays at 022 until the commit is done, so it
  // applies at whichever step the mode is settled: 0666 without 022 is 0644.
  OutputFile fresh;
  ASSERT_TRUE(open(&fresh, dir.path("new.png"), &error)) << error;
  ASSERT_TRUE(put(fresh, "new"));
  ASSERT_TRUE(fresh.commit(&error)) << error;
  ::umask(mask);
  EXPECT_EQ(contents(dir.path("new.png")), "new");
  EXPECT_EQ(modeOf(dir.path("new.png")), 0644u);
}

TEST_P(OutputFileTest, AFileGivenUpOrAFailedWriteLeavesTheEarlierOne) {
  const support::TempDir dir;
  const std::string path = dir.path("out.png");
  writeFile(path, "earlier");
  std::string error;
  {
    // The inner block ends this object's life without a commit, so the checks after it see what
    // its destructor leaves in the folder.
    OutputFile file;
    ASSERT_TRUE(open(&file, path, &error)) << error;
    ASSERT_TRUE(put(file, "half"));
  }  // never committed, as when the write fails half-way
  EXPECT_EQ(contents(path), "earlier");
  EXPECT_EQ(namesIn(dir.dir()), std::set<std::string>{"out.png"}) << "a temporary file is left";

  // A write that fails as it would on a full disk: past the file size limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write starts at or past the limit. Ignored, it
  // leaves the write to report the failure through its result.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  OutputFile file;
  ASSERT_TRUE(open(&file, path, &error)) << error;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
  // soft one again without privileges.
  const rlimit small{4, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_FALSE(put(file, "longer than four bytes"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(contents(path), "earlier");
}

TEST_P(OutputFileTest, ThroughASymbolicLinkTheFileItLeadsToIsReplaced) {
  const support::TempDir dir;
  fs::create_directory(dir.path("real"));
  writeFile(dir.path("real/target.png"), "earlier");
  // A relative target is resolved from the folder the link is in, not from the working directory,
  // so this leads to real/target.png inside the temporary folder.
  fs::create_symlink("real/target.png", dir.path("link.png"));
  std::string error;
  OutputFile file;
  ASSERT_TRUE(open(&file, dir.path("link.png"), &error)) << error;
  ASSERT_TRUE(put(file, "complete"));
  ASSERT_TRUE(file.commit(&error)) << error;
  // Renaming a new file over the link's own path would have left a regular file here and the
  // target unchanged.
  EXPECT_TRUE(fs::is_symlink(dir.path("link.png")));
  EXPECT_EQ(contents(dir.path("real/target.png")), "complete");
  EXPECT_EQ(namesIn(dir.path("real")), std::set<std::string>{"target.png"});
}

TEST_P(OutputFileTest, RefusesWhatOpenRefusesWithItsReason) {
  const support::TempDir dir;
  fs::create_directory(dir.path("folder.png"));
  writeFile(dir.path("file"), "x");
  // The last name has 304 bytes, above the 255 that common Linux file systems allow for one
  // component. "file" is a regular file, so a path that goes through it fails differently from one
  // through a missing folder.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.path("folder.png"), "Is a directory"},
      {dir.path("folder.png/"), "Is a directory"},
      {dir.path("new.png/"), "Is a directory"},
      {dir.path("missing/out.png"), "No such file or directory"},
      {dir.path("file/out.png"), "Not a directory"},
      {dir.path(std::string(300, 'x') + ".png"), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OutputFile file;
    std::string error;
    EXPECT_FALSE(open(&file, c.path, &error));
    // The path in the message is the one passed in, with its trailing slash if it had one.
    EXPECT_EQ(error, c.reason + ": " + c.path);
  }
  // Checked once after all the refusals: none of them may leave a new or temporary file behind.
  EXPECT_EQ(namesIn(dir.dir()), (std::set<std::string>{"file", "folder.png"}));
}

// The last argument makes the way's name the suffix of each test name, which may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ways, OutputFileTest,
                         ::testing::Values(WayCase{"Unnamed", true}, WayCase{"Named", false}),
                         [](const auto& way) { return std::string(way.param.name); });

}  // namespace
}  // namespace platform::files
