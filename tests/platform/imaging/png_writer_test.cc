// The PNG writer, through the picture files' writer: straight RGBA8 marked as sRGB, a part of a
// buffer by its rows, one valid stream whatever the threads, the failures it reports in one line.

#include "platform/host/cpus.h"
#include "platform/image_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "fixtures.h"
#include "platform/imaging/png_writer.h"
#include "platform/net/network.h"

namespace {

using vips::VImage;

// A 5 × 4 picture of distinct pixels with straight alpha, among them a faint one whose colour
// must survive as it is (a premultiplying writer would darken it).
platform::PixelBufferRef picture() {
  auto buffer = std::make_shared<platform::PixelBuffer>(5, 4, platform::PixelFormat::RGBA8);
  for (std::size_t y = 0; y < 4; ++y) {
    for (std::size_t x = 0; x < 5; ++x) {
      std::uint8_t* p = buffer->row(y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(40 * x + 10);
      p[1] = static_cast<std::uint8_t>(60 * y + 5);
      p[2] = 200;
      p[3] = static_cast<std::uint8_t>(x == 2 && y == 1 ? 10 : 255 - 20 * y);
    }
  }
  return buffer;
}

// Writes the part of `picture` (the whole of it when none is given) as the tool's PNG.
bool write(const platform::PixelBufferRef& picture, const std::string& path, platform::Error* error,
           std::optional<platform::PixelRect> part = std::nullopt) {
  return platform::writeImageFile(
      *picture, part ? *part : platform::PixelRect{0, 0, picture->width(), picture->height()},
      platform::fileUrlWithPath(path), platform::ImageFileOptions{}, error);
}

TEST(PNGWriter, WritesTheExtentAsStraightRGBA8MarkedAsSRGB) {
  const fixtures::TempDir dir;
  const std::string path = dir.path("out.png");
  // Columns 1..3 of the top two rows.
  platform::Error error;
  ASSERT_TRUE(write(picture(), path, &error, platform::PixelRect{1, 0, 3, 2}))
      << error.localizedDescription;

  const VImage png = VImage::new_from_file(path.c_str());
  EXPECT_STREQ(png.get_string("vips-loader"), "pngload");
  ASSERT_EQ(png.width(), 3);
  ASSERT_EQ(png.height(), 2);
  ASSERT_EQ(png.bands(), 4);
  // The header says 8 bits per channel, colour type 6 (RGB with alpha).
  const std::vector<std::uint8_t> file = fixtures::readFile(path);
  ASSERT_GT(file.size(), 26u);
  EXPECT_EQ(file[24], 8);
  EXPECT_EQ(file[25], 6);
  const std::vector<std::uint8_t> pixels = fixtures::pixelsOf(png);
  const platform::PixelBufferRef source = picture();
  for (std::size_t y = 0; y < 2; ++y) {
    EXPECT_EQ(std::memcmp(pixels.data() + y * 12, source->row(y) + 4, 12), 0) << "row " << y;
  }

  // sRGB by its embedded profile: an RGB profile that calls itself sRGB.
  ASSERT_NE(vips_image_get_typeof(png.get_image(), VIPS_META_ICC_NAME), 0u);
  std::size_t size = 0;
  const auto* icc = static_cast<const char*>(png.get_blob(VIPS_META_ICC_NAME, &size));
  ASSERT_GT(size, 132u);
  EXPECT_EQ(std::string(icc + 16, 4), "RGB ");
  EXPECT_NE(std::string(icc, size).find("sRGB"), std::string::npos);
}

// The chunks of a PNG file by type, each checked against its CRC, the IDAT data joined.
struct Chunks {
  std::vector<std::string> types;
  std::vector<std::uint8_t> data;
};

Chunks readChunks(const std::vector<std::uint8_t>& file) {
  Chunks chunks;
  const auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(file[at]) << 24 |
           static_cast<std::uint32_t>(file[at + 1]) << 16 |
           static_cast<std::uint32_t>(file[at + 2]) << 8 | file[at + 3];
  };
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = be32(at);
    EXPECT_LE(at + 12 + length, file.size());
    if (at + 12 + length > file.size()) break;
    const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    EXPECT_EQ(crc32(0L, file.data() + at + 4, length + 4), be32(at + 8 + length)) << type;
    if (type == "IDAT") {
      chunks.data.insert(chunks.data.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    if (chunks.types.empty() || chunks.types.back() != type) chunks.types.push_back(type);
    at += 12 + length;
  }
  return chunks;
}

TEST(PNGWriter, APictureOfManyPiecesIsOneValidStreamWhateverTheThreads) {
  // 1500 × 2100: 12.6 MB in 4 MB pieces, so the data is compressed in several pieces; noise with
  // flat stretches, so that compression has both kinds of work.
  const std::size_t width = 1500, height = 2100;
  auto buffer =
      std::make_shared<platform::PixelBuffer>(width, height, platform::PixelFormat::RGBA8);
  std::uint32_t seed = 12345;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < 4 * width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      buffer->row(y)[x] = (y / 100) % 3 == 0 ? static_cast<std::uint8_t>(x % 7)
                                             : static_cast<std::uint8_t>(seed >> 24);
    }
  }
  const fixtures::TempDir dir;
  std::vector<std::vector<std::uint8_t>> files;
  for (const int threads : {1, 3}) {
    platform::host::setThreadBudget(threads);
    const std::string path = dir.path("many-" + std::to_string(threads) + ".png");
    platform::Error error;
    ASSERT_TRUE(write(buffer, path, &error)) << error.localizedDescription;
    files.push_back(fixtures::readFile(path));
  }
  platform::host::setThreadBudget(0);
  EXPECT_TRUE(files[0] == files[1]) << "the file depends on the thread count";

  const Chunks chunks = readChunks(files[0]);
  EXPECT_EQ(chunks.types, (std::vector<std::string>{"IHDR", "iCCP", "IDAT", "IEND"}));
  // zlib checks the stream's Adler-32 as it ends.
  std::vector<std::uint8_t> filtered(height * (4 * width + 1));
  uLongf size = filtered.size();
  ASSERT_EQ(uncompress(filtered.data(), &size, chunks.data.data(), chunks.data.size()), Z_OK);
  EXPECT_EQ(size, filtered.size());

  const VImage png = VImage::new_from_file(dir.path("many-1.png").c_str());
  ASSERT_EQ(png.width(), static_cast<int>(width));
  ASSERT_EQ(png.height(), static_cast<int>(height));
  const std::vector<std::uint8_t> pixels = fixtures::pixelsOf(png);
  for (std::size_t y = 0; y < height; ++y) {
    ASSERT_EQ(std::memcmp(pixels.data() + y * 4 * width, buffer->row(y), 4 * width), 0)
        << "row " << y;
  }
}

// A picture for the writer in each form it takes: grey, RGB or RGBA rows, maybe with padding at
// their ends, big enough to cross the writer's pieces (4 MB of filtered data) or rows longer
// than the part of a piece it compresses at a time (64 KB).
struct PngForm {
  const char* name;
  std::size_t width, height, channels, padding;
};

void PrintTo(const PngForm& c, std::ostream* os) { *os << c.name; }

// The writer's compressors: ISA-L's where it is built in, and zlib's.
std::vector<bool> zlibOnlyChoices() {
  if (platform::pngWriterHasIsal()) return {false, true};
  return {true};
}

class PNGWriterFormTest : public ::testing::TestWithParam<PngForm> {};

TEST_P(PNGWriterFormTest, DecodesToTheSamePixelsWithEitherCompressorAndAnyThreads) {
  const PngForm& form = GetParam();
  const std::size_t rowBytes = form.width * form.channels + form.padding;
  // Bands of noise (little to match), a pattern that repeats across rows and batches (matches
  // reaching back far), and flat runs; the padding holds bytes that must not be written.
  std::vector<std::uint8_t> pixels(rowBytes * form.height);
  std::uint32_t seed = 99;
  for (std::size_t y = 0; y < form.height; ++y) {
    for (std::size_t x = 0; x < rowBytes; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const std::size_t band = (y / 7 + x / 3001) % 3;
      pixels[y * rowBytes + x] = x >= form.width * form.channels ? 0xee
                                 : band == 0 ? static_cast<std::uint8_t>(seed >> 24)
                                 : band == 1 ? static_cast<std::uint8_t>((x * 7 + y * 3) % 251)
                                             : static_cast<std::uint8_t>(y);
    }
  }
  platform::PixelRows rows;
  rows.pixels = pixels.data();
  rows.bytesPerRow = rowBytes;
  rows.width = form.width;
  rows.height = form.height;
  rows.channels = form.channels;

  const fixtures::TempDir dir;
  for (const bool zlibOnly : zlibOnlyChoices()) {
    platform::setPngWriterZlibOnly(zlibOnly);
    std::vector<std::vector<std::uint8_t>> files;
    for (const int threads : {1, 3}) {
      platform::host::setThreadBudget(threads);
      const std::string path = dir.path(std::to_string(threads) + ".png");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string error;
      const bool written = platform::writePng(fd, rows, {}, &error);
      ::close(fd);
      ASSERT_TRUE(written) << error;
      files.push_back(fixtures::readFile(path));
    }
    platform::host::setThreadBudget(0);
    platform::setPngWriterZlibOnly(false);
    SCOPED_TRACE(zlibOnly ? "zlib" : "ISA-L");
    EXPECT_TRUE(files[0] == files[1]) << "the file depends on the thread count";

    // Every chunk's CRC as zlib computes it, and one zlib stream whose Adler-32 zlib accepts.
    const Chunks chunks = readChunks(files[0]);
    EXPECT_EQ(chunks.types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    std::vector<std::uint8_t> filtered(form.height * (form.width * form.channels + 1) + 1);
    uLongf size = filtered.size();
    ASSERT_EQ(uncompress(filtered.data(), &size, chunks.data.data(), chunks.data.size()), Z_OK);
    EXPECT_EQ(size, filtered.size() - 1);

    const VImage png = VImage::new_from_file(dir.path("1.png").c_str(),
                                             VImage::option()->set("fail_on", "warning"));
    EXPECT_STREQ(png.get_string("vips-loader"), "pngload");
    ASSERT_EQ(png.width(), static_cast<int>(form.width));
    ASSERT_EQ(png.height(), static_cast<int>(form.height));
    ASSERT_EQ(png.bands(), static_cast<int>(form.channels));
    const std::vector<std::uint8_t> decoded = fixtures::pixelsOf(png);
    const std::size_t line = form.width * form.channels;
    ASSERT_EQ(decoded.size(), line * form.height);
    for (std::size_t y = 0; y < form.height; ++y) {
      ASSERT_EQ(std::memcmp(decoded.data() + y * line, pixels.data() + y * rowBytes, line), 0)
          << "row " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PNGWriterFormTest,
    ::testing::Values(PngForm{"RGBA one pixel", 1, 1, 4, 0},
                      PngForm{"RGBA odd width over pieces", 1023, 1100, 4, 0},
                      PngForm{"RGB odd width padded rows over pieces", 1001, 1500, 3, 5},
                      PngForm{"grey odd width over pieces", 2049, 2100, 1, 0},
                      PngForm{"RGBA rows longer than a batch", 20001, 60, 4, 4},
                      PngForm{"grey one column", 1, 333, 1, 3}),
    [](const auto& test) { return fixtures::testName(test.param.name); });

TEST(PNGWriter, AnInputFileMayBeOverwritten) {
  const fixtures::TempDir dir;
  const std::string path = dir.path("same.png");
  platform::Error error;
  ASSERT_TRUE(write(picture(), path, &error));
  ASSERT_TRUE(write(picture(), path, &error, platform::PixelRect{0, 2, 2, 2}));
  EXPECT_EQ(VImage::new_from_file(path.c_str()).width(), 2);
}

struct WriteFailure {
  const char* name;
  std::function<std::string(const fixtures::TempDir&)> path;
  const char* says;
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class PNGWriterFailureTest : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(PNGWriterFailureTest, IsFalseWithOneLine) {
  const fixtures::TempDir dir;
  const std::string path = GetParam().path(dir);
  if (path.empty()) GTEST_SKIP() << "no such place on this system";
  platform::Error error;
  EXPECT_FALSE(write(picture(), path, &error));
  EXPECT_NE(error.localizedDescription.find(GetParam().says), std::string::npos)
      << error.localizedDescription;
  EXPECT_NE(error.localizedDescription.find(path), std::string::npos) << error.localizedDescription;
  EXPECT_EQ(error.localizedDescription.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Places, PNGWriterFailureTest,
    ::testing::Values(
        WriteFailure{"missing directory",
                     [](const fixtures::TempDir& d) { return d.path("none/out.png"); },
                     "No such file or directory"},
        WriteFailure{"a directory", [](const fixtures::TempDir& d) { return d.path(""); },
                     "Is a directory"},
        WriteFailure{"a fifo",
                     [](const fixtures::TempDir& d) {
                       const std::string p = d.path("fifo.png");
                       ::mkfifo(p.c_str(), 0600);
                       return p;
                     },
                     "not a regular file"},
        WriteFailure{"an unwritable file",
                     [](const fixtures::TempDir& d) {
                       if (::geteuid() == 0) {
                         // Permissions do not stop the superuser; this file refuses everyone.
                         struct stat st {};
                         return std::string(
                             ::stat("/sys/kernel/notes", &st) == 0 ? "/sys/kernel/notes" : "");
                       }
                       const std::string p = d.path("locked.png");
                       fixtures::writeFile(p, {1});
                       ::chmod(p.c_str(), 0444);
                       return p;
                     },
                     "Permission denied"}),
    [](const auto& test) { return fixtures::testName(test.param.name); });

TEST(PNGWriter, RefusesAnEmptyPicture) {
  const fixtures::TempDir dir;
  platform::Error error;
  // A part that lies outside the picture.
  EXPECT_FALSE(write(picture(), dir.path("empty.png"), &error, platform::PixelRect{9, 9, 1, 1}));
  EXPECT_NE(error.localizedDescription.find("empty"), std::string::npos);
}

}  // namespace
