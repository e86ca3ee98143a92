// The system's services: the process's standard streams and the installed models' check.

#include "platform/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fixtures.h"
#include "platform/segmentation/model_location.h"
#include "support/needs_models.h"

namespace {

TEST(StandardStreams, WriteTheirBytes) {
  bool ok = false;
  EXPECT_EQ(fixtures::capture(STDOUT_FILENO,
                              [&] { ok = platform::standardOutputWrite("{\"w\":1}\n", 8); }),
            "{\"w\":1}\n");
  EXPECT_TRUE(ok);
  // Standard error is the stream descriptor 2 was when the imaging services started (this
  // program's main starts them), not whatever it is made to point at later: a decode on
  // another thread points it at /dev/null for a while. (That the bytes reach the stream, every
  // test of the programs' messages shows.)
  EXPECT_EQ(fixtures::capture(
                STDERR_FILENO,
                [] { platform::standardErrorWriteData("(written to the test's stderr)\n", 31); }),
            "");
}

TEST(StandardStreams, AFailedWriteIsReported) {
  const int saved = ::dup(STDOUT_FILENO);
  // A descriptor opened for reading refuses each write with EBADF, which gives a dependable
  // failure without filling a disk.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ::dup2(readOnly, STDOUT_FILENO);
  // The result is kept and checked after standard output is back, as a failure message printed now
  // would be lost.
  const bool ok = platform::standardOutputWrite("x", 1);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(readOnly);
  EXPECT_FALSE(ok);
}

TEST(SegmentationService, IsThereWhenTheModelsAreInstalled) {
  struct stat st {};
  if (::stat(platform::installedModelPath(), &st) != 0)
    TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchModel);
  bool installed = static_cast<std::uint64_t>(st.st_size) == platform::installedModelSize();
  for (const platform::InstalledFile& f :
       {platform::installedDetectorGraph(), platform::installedDetectorWeights(),
        platform::installedObjectDetectorGraph(), platform::installedObjectDetectorWeights()}) {
    installed =
        installed && ::stat(f.path, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == f.size;
  }
  EXPECT_EQ(platform::modelsInstalled(), installed);
}

}  // namespace
