// The small platform pieces: file URLs, index sets, colour spaces, pixel buffers, the process's
// standard streams, the service check and the libvips message handling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/color_space.h"
#include "platform/file_url.h"
#include "platform/imaging/vips_support.h"
#include "platform/index_set.h"
#include "platform/pixel_buffer.h"
#include "platform/segmentation/model_location.h"
#include "platform/system.h"
#include "support/needs_models.h"

namespace {

std::string workingDirectory() {
  std::vector<char> cwd(4096);
  return ::getcwd(cwd.data(), cwd.size()) ? std::string(cwd.data()) : std::string();
}

TEST(FileUrl, IsAnAbsolutePathKeptAsWritten) {
  const std::string cwd = workingDirectory();
  const std::string base = cwd == "/" ? "/" : cwd + "/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.jpg", base + "photo.jpg"},
      {"../up/./photo.jpg", base + "../up/./photo.jpg"},
      {"dir//photo.jpg", base + "dir//photo.jpg"},
      {"/abs/photo.jpg", "/abs/photo.jpg"},
      {"", ""},
  };
  for (const auto& [path, url] : cases)
    EXPECT_EQ(platform::fileUrlWithPath(path).path, url) << path;
}

TEST(IndexSet, HoldsEachLabelOnceInOrder) {
  platform::IndexSet set = platform::IndexSet::indexSetWithIndex(7);
  set.addIndex(2);
  set.addIndex(7);
  EXPECT_EQ(set.count(), 2u);
  EXPECT_TRUE(set.containsIndex(2));
  EXPECT_FALSE(set.containsIndex(3));
  EXPECT_EQ(*set.indexes().begin(), 2u);
}

TEST(ColorSpace, OnlySRGBIsKnownByName) {
  const platform::ColorSpaceRef srgb =
      platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB);
  ASSERT_TRUE(srgb);
  EXPECT_EQ(srgb->name(), platform::kColorSpaceSRGB);
  EXPECT_FALSE(platform::colorSpaceCreateWithName("kCGColorSpaceDisplayP3"));
  EXPECT_FALSE(platform::colorSpaceCreateWithName(nullptr));
}

TEST(PixelBuffer, RowsArePaddedBeyondThePixelsToAMultipleOf64) {
  struct Case {
    std::size_t width;
    platform::PixelFormat format;
    std::size_t bytesPerRow;
  };
  for (const Case& c : std::vector<Case>{{1, platform::PixelFormat::OneComponent8, 64},
                                         {63, platform::PixelFormat::OneComponent8, 64},
                                         {64, platform::PixelFormat::OneComponent8, 128},
                                         {1024, platform::PixelFormat::OneComponent8, 1088},
                                         {16, platform::PixelFormat::RGBA8, 128},
                                         {451, platform::PixelFormat::RGBA8, 1856}}) {
    const platform::PixelBuffer buffer(c.width, 3, c.format);
    EXPECT_EQ(buffer.bytesPerRow(), c.bytesPerRow) << c.width;
    EXPECT_EQ(buffer.row(2) - buffer.row(0), static_cast<std::ptrdiff_t>(2 * c.bytesPerRow));
    for (std::size_t i = 0; i < 3 * c.bytesPerRow; ++i) ASSERT_EQ(buffer.data()[i], 0);
  }
}

TEST(PixelBuffer, TheBaseAddressIsThereOnlyWhileLocked) {
  platform::PixelBuffer buffer(4, 4, platform::PixelFormat::OneComponent8);
  EXPECT_EQ(platform::pixelBufferGetBaseAddress(&buffer), nullptr);
  EXPECT_EQ(platform::pixelBufferLockBaseAddress(&buffer, platform::kPixelBufferLockReadOnly), 0);
  EXPECT_EQ(platform::pixelBufferGetBaseAddress(&buffer), buffer.data());
  EXPECT_EQ(platform::pixelBufferGetWidth(&buffer), 4u);
  EXPECT_EQ(platform::pixelBufferGetHeight(&buffer), 4u);
  EXPECT_EQ(platform::pixelBufferGetBytesPerRow(&buffer), 64u);
  EXPECT_EQ(platform::pixelBufferUnlockBaseAddress(&buffer, platform::kPixelBufferLockReadOnly), 0);
  EXPECT_EQ(platform::pixelBufferGetBaseAddress(&buffer), nullptr);
  EXPECT_NE(platform::pixelBufferUnlockBaseAddress(&buffer, platform::kPixelBufferLockReadOnly), 0);
  EXPECT_NE(platform::pixelBufferLockBaseAddress(nullptr, 0), 0);
}

// Runs `body` with file descriptor `fd` sent to a file, and returns what arrived there.
std::string capture(int fd, const std::function<void()>& body) {
  const fixtures::TempDir dir;
  const std::string path = dir.path("captured");
  const int saved = ::dup(fd);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, fd);
  ::close(file);
  body();
  ::dup2(saved, fd);
  ::close(saved);
  const std::vector<std::uint8_t> bytes = fixtures::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(StandardStreams, WriteTheirBytes) {
  bool ok = false;
  EXPECT_EQ(capture(STDOUT_FILENO, [&] { ok = platform::standardOutputWrite("{\"w\":1}\n", 8); }),
            "{\"w\":1}\n");
  EXPECT_TRUE(ok);
  // Standard error is the stream descriptor 2 was when the imaging services started (this
  // program's main starts them), not whatever it is made to point at later: a decode on
  // another thread points it at /dev/null for a while. (That the bytes reach the stream, every
  // test of the programs' messages shows.)
  EXPECT_EQ(
      capture(STDERR_FILENO,
              [] { platform::standardErrorWriteData("(written to the test's stderr)\n", 31); }),
      "");
}

TEST(StandardStreams, AFailedWriteIsReported) {
  const int saved = ::dup(STDOUT_FILENO);
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ::dup2(readOnly, STDOUT_FILENO);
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
       {platform::installedDetectorGraph(), platform::installedDetectorWeights()}) {
    installed =
        installed && ::stat(f.path, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == f.size;
  }
  EXPECT_EQ(platform::operatingSystemAtLeastVersion(14, 0, 0), installed);
}

TEST(LibraryMessages, BecomeOneLineWithoutLibraryNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VipsJpeg: Premature end of input file\n", "Premature end of input file"},
      {"VipsForeignLoad: \"a.jpg\" is not a known file format\n",
       "\"a.jpg\" is not a known file format"},
      {"heif: Invalid input\n (2.100)\nheif: Invalid input\n", "Invalid input; (2.100)"},
      {"a reason: with a colon\n\n", "a reason: with a colon"},
      {"", ""},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(platform::vips_support::oneLine(text), line);
}

TEST(LibraryMessages, AreTakenOnceAndTheLogIsLeftEmpty) {
  platform::vips_support::clearMessages();
  vips_error("VipsTest", "%s", "first");
  vips_error("VipsTest", "%s", "second");
  EXPECT_EQ(platform::vips_support::takeMessages(), "first; second");
  EXPECT_STREQ(vips_error_buffer(), "");
  // Warnings go to the collector instead of standard error, and stand in for an empty log.
  EXPECT_EQ(capture(STDERR_FILENO, [] { g_warning("%s", "a decoder warning"); }), "");
  EXPECT_EQ(platform::vips_support::takeMessages(), "a decoder warning");
  EXPECT_EQ(platform::vips_support::takeMessages(), "");
}

}  // namespace
