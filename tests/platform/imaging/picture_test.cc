// Decoding: pictures shown as a viewer shows them, files refused with a reason, nothing on
// standard error; and the network's input made from the decoded picture.

#include "platform/imaging/picture.h"
#include "platform/imaging/network_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <cmath>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/host/cpus.h"
#include "platform/imaging/resample_kernels.h"

namespace {

using fixtures::TempDir;
using vips::VImage;

VImage withOrientation(const VImage& image, int orientation) {
  VImage copy = image.copy();
  copy.set("orientation", orientation);
  return copy;
}

VImage alphaRamp(const VImage& like, double scale) {
  // Alpha from 0 at the left edge to full at the right.
  return (VImage::xyz(like.width(), like.height()).extract_band(0) * (scale / (like.width() - 1)))
      .cast(scale > 255 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
}

// A stored picture and what a viewer shows for it.
struct Shown {
  VImage stored;    // written to the file
  VImage expected;  // 8-bit sRGB, RGB or RGBA
};

struct DecodeCase {
  const char* name;
  const char* file;  // the suffix chooses the format; options in brackets
  std::function<Shown()> make;
  bool alpha;        // the decoded picture has an alpha channel
  double tolerance;  // mean absolute difference per byte allowed against `expected`
  double
      minimumRaw;  // the stored pixels must differ from `expected` at least this much (0: no check)
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Orientation n shows the stored pixels turned by the EXIF transform n; storing the inverse
// of that transform of the cat must show the cat.
Shown oriented(int orientation) {
  const VImage cat = fixtures::cat();
  VImage stored = cat;
  switch (orientation) {
    case 2:
      stored = cat.fliphor();
      break;
    case 3:
      stored = cat.rot180();
      break;
    case 4:
      stored = cat.flipver();
      break;
    case 5:
      stored = cat.rot90().fliphor();
      break;
    case 6:
      stored = cat.rot270();
      break;
    case 7:
      stored = cat.rot270().fliphor();
      break;
    case 8:
      stored = cat.rot90();
      break;
  }
  return {withOrientation(stored, orientation), cat};
}

Shown plain() { return {fixtures::cat(), fixtures::cat()}; }

Shown profiled(const char* profile) {
  const VImage cat = fixtures::cat();
  return {cat.icc_transform(profile), cat};
}

std::vector<DecodeCase> decodeCases() {
  return {
      {"png", "p.png", plain, false, 0, 0},
      {"tiff", "p.tif", plain, false, 0, 0},
      {"webp lossless", "p.webp[lossless]", plain, false, 0, 0},
      {"jpeg", "p.jpg[Q=95]", plain, false, 1, 0},
      {"gif", "p.gif", plain, false, 3, 0},
      {"heic", "p.heic[Q=90]", plain, false, 1, 0},
      {"avif", "p.avif[Q=90]", plain, false, 1.5, 0},
      {"orientation 2", "p.tif", [] { return oriented(2); }, false, 0, 0},
      {"orientation 3", "p.tif", [] { return oriented(3); }, false, 0, 0},
      {"orientation 4", "p.tif", [] { return oriented(4); }, false, 0, 0},
      {"orientation 5", "p.tif", [] { return oriented(5); }, false, 0, 0},
      {"orientation 6", "p.tif", [] { return oriented(6); }, false, 0, 0},
      {"orientation 7", "p.tif", [] { return oriented(7); }, false, 0, 0},
      {"orientation 8", "p.tif", [] { return oriented(8); }, false, 0, 0},
      {"jpeg with EXIF orientation 6", "p.jpg[Q=95]", [] { return oriented(6); }, false, 2, 0},
      {"sRGB profile", "p.png", [] { return profiled("srgb"); }, false, 0, 0},
      {"Display P3 png", "p.png", [] { return profiled("p3"); }, false, 0.5, 3},
      {"Display P3 jpeg", "p.jpg[Q=95]", [] { return profiled("p3"); }, false, 1.5, 3},
      {"CMYK jpeg with profile", "p.jpg[Q=95]", [] { return profiled("cmyk"); }, false, 3, 20},
      {"CMYK jpeg without profile", "p.jpg[Q=95,strip]", [] { return profiled("cmyk"); }, false, 3,
       20},
      {"16-bit png", "p.png",
       [] {
         const VImage cat = fixtures::cat();
         return Shown{cat.colourspace(VIPS_INTERPRETATION_RGB16), cat};
       },
       false, 0.5, 0},
      {"grey png", "p.png",
       [] {
         const VImage grey = fixtures::cat().colourspace(VIPS_INTERPRETATION_B_W);
         return Shown{grey, VImage::bandjoin({grey, grey, grey})};
       },
       false, 0, 0},
      {"png with alpha", "p.png",
       [] {
         const VImage cat = fixtures::cat();
         const VImage rgba = cat.bandjoin(alphaRamp(cat, 255));
         return Shown{rgba, rgba};
       },
       true, 0, 0},
      {"16-bit png with alpha", "p.png",
       [] {
         const VImage cat = fixtures::cat();
         return Shown{cat.colourspace(VIPS_INTERPRETATION_RGB16).bandjoin(alphaRamp(cat, 65535)),
                      cat.bandjoin(alphaRamp(cat, 255))};
       },
       true, 0.5, 0},
      {"grey png with alpha", "p.png",
       [] {
         const VImage grey = fixtures::cat().colourspace(VIPS_INTERPRETATION_B_W);
         return Shown{grey.bandjoin(alphaRamp(grey, 255)),
                      VImage::bandjoin({grey, grey, grey, alphaRamp(grey, 255)})};
       },
       true, 0, 0},
      {"Display P3 png with alpha", "p.png",
       [] {
         const VImage cat = fixtures::cat();
         return Shown{cat.icc_transform("p3").bandjoin(alphaRamp(cat, 255)),
                      cat.bandjoin(alphaRamp(cat, 255))};
       },
       true, 1, 0},
      {"two-page tiff shows its first page", "p.tif",
       [] {
         const VImage cat = fixtures::cat();
         VImage pages = cat.join(cat.invert(), VIPS_DIRECTION_VERTICAL);
         pages.set("page-height", cat.height());
         return Shown{pages, cat};
       },
       false, 0, 0},
  };
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ShowsThePictureAsAViewerDoes) {
  const DecodeCase& c = GetParam();
  const TempDir dir;
  const Shown shown = c.make();
  const std::string file = dir.path(c.file);
  shown.stored.write_to_file(file.c_str());
  const std::string path = file.substr(0, file.find('['));

  std::string error;
  int accepted = 0;
  std::uint64_t toldWidth = 0, toldHeight = 0;
  const auto picture =
      platform::decodePictureFile(path, &error, [&](std::uint64_t width, std::uint64_t height) {
        ++accepted;
        toldWidth = width;
        toldHeight = height;
      });
  ASSERT_TRUE(picture) << error;
  EXPECT_EQ(accepted, 1) << "the header's acceptance is told once";
  // As decoded: upright.
  EXPECT_EQ(toldWidth, picture->width);
  EXPECT_EQ(toldHeight, picture->height);
  EXPECT_EQ(picture->hasAlpha, c.alpha);
  EXPECT_LE(fixtures::meanDifference(*picture, shown.expected, c.alpha), c.tolerance);
  if (!c.alpha) {
    bool opaque = true;
    for (std::size_t p = 0; p < picture->width * picture->height; ++p) {
      opaque = opaque && picture->pixels[4 * p + 3] == 255;
    }
    EXPECT_TRUE(opaque);
  }
  if (c.minimumRaw > 0) {
    // The file's own values are far from what is shown: the colour was converted.
    const VImage raw =
        VImage::new_from_file(path.c_str()).extract_band(0, VImage::option()->set("n", 3));
    platform::DecodedPicture rawPicture = fixtures::makePicture(
        static_cast<std::size_t>(raw.width()), static_cast<std::size_t>(raw.height()), false,
        [](std::size_t, std::size_t, std::uint8_t*) {});
    const std::vector<std::uint8_t> bytes = fixtures::pixelsOf(raw);
    for (std::size_t p = 0; p < rawPicture.width * rawPicture.height; ++p) {
      std::memcpy(rawPicture.pixels.get() + 4 * p, bytes.data() + 3 * p, 3);
    }
    EXPECT_GE(fixtures::meanDifference(rawPicture, shown.expected), c.minimumRaw);
  }

  // The same bytes from memory decode the same.
  const std::vector<std::uint8_t> bytes = fixtures::readFile(path);
  const auto fromMemory = platform::decodePictureBuffer(bytes.data(), bytes.size(), &error);
  ASSERT_TRUE(fromMemory) << error;
  ASSERT_EQ(fromMemory->width, picture->width);
  ASSERT_EQ(fromMemory->height, picture->height);
  EXPECT_EQ(std::memcmp(fromMemory->pixels.get(), picture->pixels.get(),
                        picture->bytesPerRow() * picture->height),
            0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, DecodeTest, ::testing::ValuesIn(decodeCases()),
                         [](const auto& test) { return fixtures::testName(test.param.name); });

// ---- Files that are refused ----

std::vector<std::uint8_t> encoded(const VImage& image, const char* suffix) {
  void* data = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(suffix, &data, &size);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data),
                                  static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  return bytes;
}

std::vector<std::uint8_t> truncated(const char* suffix) {
  std::vector<std::uint8_t> bytes = encoded(fixtures::cat(), suffix);
  bytes.resize(bytes.size() * 2 / 3);
  return bytes;
}

void putBigEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// A PNG whose header declares a size its few bytes of data could never fill.
std::vector<std::uint8_t> pngBomb(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    std::vector<std::uint8_t> length(4), crc(4);
    putBigEndian(length, 0, static_cast<std::uint32_t>(data.size()), 4);
    putBigEndian(crc, 0,
                 static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))),
                 4);
    png.insert(png.end(), length.begin(), length.end());
    png.insert(png.end(), body.begin(), body.end());
    png.insert(png.end(), crc.begin(), crc.end());
  };
  std::vector<std::uint8_t> header(13, 0);
  putBigEndian(header, 0, width, 4);
  putBigEndian(header, 4, height, 4);
  header[8] = 8;  // bits
  header[9] = 2;  // RGB
  chunk("IHDR", header);
  std::vector<std::uint8_t> raw(1000, 0), packed(2000);
  uLongf packedSize = packed.size();
  compress(packed.data(), &packedSize, raw.data(), raw.size());
  packed.resize(packedSize);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return png;
}

// A small real JPEG whose frame header is changed to say 65500 × 65500.
std::vector<std::uint8_t> jpegBomb() {
  std::vector<std::uint8_t> jpeg = encoded(fixtures::cat().crop(0, 0, 16, 16), ".jpg");
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      putBigEndian(jpeg, i + 5, 65500, 2);
      putBigEndian(jpeg, i + 7, 65500, 2);
      break;
    }
  }
  return jpeg;
}

// A small GIF whose screen (and, with `frameToo`, its frame) says 65535 × 65535.
std::vector<std::uint8_t> gifBomb(bool frameToo) {
  std::vector<std::uint8_t> gif = encoded(fixtures::cat().crop(0, 0, 16, 16), ".gif");
  const auto little = [&](std::size_t at, std::uint16_t v) {
    gif[at] = static_cast<std::uint8_t>(v & 0xff);
    gif[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  little(6, 65535);
  little(8, 65535);
  for (std::size_t i = 13; frameToo && i + 9 < gif.size(); ++i) {
    if (gif[i] == 0x2c) {  // the image descriptor
      little(i + 5, 65535);
      little(i + 7, 65535);
      break;
    }
  }
  return gif;
}

// Damage inside a JPEG's compressed data that libjpeg only warns about.
std::vector<std::uint8_t> corruptJpeg() {
  std::vector<std::uint8_t> jpeg = encoded(fixtures::cat(), ".jpg");
  std::fill(jpeg.begin() + static_cast<long>(jpeg.size() / 2),
            jpeg.begin() + static_cast<long>(jpeg.size() / 2 + 200), 0x55);
  return jpeg;
}

struct RefusedCase {
  const char* name;
  // Makes the file in `dir` and returns its path.
  std::function<std::string(const TempDir& dir)> make;
  const char* says;             // part of the description
  bool headerAccepted = false;  // refused only once its pixels are decoded
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

std::function<std::string(const TempDir&)> bytesFile(
    const char* name, std::function<std::vector<std::uint8_t>()> bytes) {
  return [=](const TempDir& dir) {
    const std::string path = dir.path(name);
    fixtures::writeFile(path, bytes());
    return path;
  };
}

std::vector<RefusedCase> refusedCases() {
  return {
      {"missing file", [](const TempDir& dir) { return dir.path("none.jpg"); },
       "No such file or directory: "},
      {"directory", [](const TempDir& dir) { return dir.path(""); }, "Is a directory: "},
      {"fifo",
       [](const TempDir& dir) {
         const std::string path = dir.path("fifo.jpg");
         ::mkfifo(path.c_str(), 0600);
         return path;
       },
       "not a regular file: "},
      {"device", [](const TempDir&) { return std::string("/dev/zero"); }, "not a regular file: "},
      {"empty file", bytesFile("empty.png", [] { return std::vector<std::uint8_t>{}; }),
       "the file is empty: "},
      {"text file",
       bytesFile("notes.jpg",
                 [] {
                   const std::string text = "not a picture\n";
                   return std::vector<std::uint8_t>(text.begin(), text.end());
                 }),
       "not a picture in a format that can be read: "},
      {"truncated jpeg", bytesFile("t.jpg", [] { return truncated(".jpg"); }), "damaged", true},
      {"truncated png", bytesFile("t.png", [] { return truncated(".png"); }), "damaged", true},
      {"truncated webp", bytesFile("t.webp", [] { return truncated(".webp"); }), "damaged"},
      {"truncated gif", bytesFile("t.gif", [] { return truncated(".gif"); }), "damaged"},
      {"truncated heic", bytesFile("t.heic", [] { return truncated(".heic"); }), "damaged"},
      {"corrupt jpeg data", bytesFile("c.jpg", corruptJpeg), "Corrupt JPEG data", true},
      {"png declaring 20000 x 20000", bytesFile("b.png", [] { return pngBomb(20000, 20000); }),
       "too large"},
      {"png declaring 70000 x 10", bytesFile("w.png", [] { return pngBomb(70000, 10); }),
       "too large"},
      {"jpeg declaring 65500 x 65500", bytesFile("b.jpg", jpegBomb), "too large"},
      {"gif screen of 65535 x 65535", bytesFile("s.gif", [] { return gifBomb(false); }),
       "too large"},
      {"gif screen and frame of 65535 x 65535", bytesFile("b.gif", [] { return gifBomb(true); }),
       "too large"},
      {"untrusted format (JPEG XL)",
       bytesFile("p.jxl",
                 [] {
                   // Its saver is blocked along with its loader; it is let out for a moment.
                   vips_operation_block_set("VipsForeignSaveJxl", FALSE);
                   const std::vector<std::uint8_t> jxl = encoded(fixtures::cat(), ".jxl");
                   vips_operation_block_set("VipsForeignSaveJxl", TRUE);
                   return jxl;
                 }),
       "not read"},
  };
}

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, IsAnErrorWithADescription) {
  const TempDir dir;
  const std::string path = GetParam().make(dir);
  std::string error;
  int accepted = 0;
  EXPECT_FALSE(
      platform::decodePictureFile(path, &error, [&](std::uint64_t, std::uint64_t) { ++accepted; }));
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
  // A file refused from its header is refused before anything else is started.
  EXPECT_EQ(accepted, GetParam().headerAccepted ? 1 : 0);
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  // The libvips error log is left empty for the next call.
  EXPECT_STREQ(vips_error_buffer(), "");
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedTest, ::testing::ValuesIn(refusedCases()),
                         [](const auto& test) { return fixtures::testName(test.param.name); });

TEST(DecodeBuffer, RefusesEmptyAndUnknownBytes) {
  std::string error;
  EXPECT_FALSE(platform::decodePictureBuffer(nullptr, 0, &error));
  EXPECT_NE(error.find("empty"), std::string::npos);
  const std::vector<std::uint8_t> bomb = pngBomb(20000, 20000);
  EXPECT_FALSE(platform::decodePictureBuffer(bomb.data(), bomb.size(), &error));
  EXPECT_NE(error.find("(20000 × 20000 pixels; at most 250 million pixels"), std::string::npos)
      << error;
}

TEST(DecodeBuffer, TakesALowerPixelLimit) {
  const std::vector<std::uint8_t> png = encoded(fixtures::cat(), ".png");
  std::string error;
  EXPECT_TRUE(platform::decodePictureBuffer(png.data(), png.size(), &error, 451 * 300));
  EXPECT_FALSE(platform::decodePictureBuffer(png.data(), png.size(), &error, 451 * 300 - 1));
  EXPECT_NE(error.find("too large"), std::string::npos);
}

// What libvips and the decoders warn about never reaches standard error.
TEST(DecodeMessages, NothingIsPrintedOnStandardError) {
  const TempDir dir;
  const std::string captured = dir.path("stderr.txt");
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  int index = 0;
  for (const auto& bytes : {truncated(".jpg"), truncated(".png"), corruptJpeg(), truncated(".gif"),
                            truncated(".heic")}) {
    std::string error;
    EXPECT_FALSE(platform::decodePictureBuffer(bytes.data(), bytes.size(), &error))
        << "fixture " << index;
    ++index;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  const std::vector<std::uint8_t> text = fixtures::readFile(captured);
  EXPECT_EQ(std::string(text.begin(), text.end()), "");
}

// ---- The network's input ----

TEST(NetworkInput, IsPlanarRGBAtTheWorkingSizeScaledAsTheNetworkExpects) {
  // A picture of three flat colour bands (top to bottom) keeps its values after scaling.
  const platform::DecodedPicture picture =
      fixtures::makePicture(640, 480, false, [](std::size_t, std::size_t y, std::uint8_t* p) {
        p[0] = y < 160 ? 255 : 0;
        p[1] = y >= 160 && y < 320 ? 200 : 16;
        p[2] = 128;
      });
  platform::NetworkInput input;
  std::string error;
  ASSERT_TRUE(platform::makeNetworkInput(picture, &input, &error)) << error;
  const platform::WorkingSize size = platform::workingSizeFor(640, 480);
  ASSERT_EQ(input.size.width, size.width);
  ASSERT_EQ(input.size.height, size.height);
  const auto plane = static_cast<std::size_t>(size.width * size.height);
  ASSERT_EQ(input.planes.size(), 3 * plane);
  const auto at = [&](int c, int x, int y) {
    return input
        .planes[static_cast<std::size_t>(c) * plane + static_cast<std::size_t>(y * size.width + x)];
  };
  const int top = size.height / 6, middle = size.height / 2, bottom = size.height * 5 / 6;
  EXPECT_FLOAT_EQ(at(0, 10, top), (255 - 128) / 256.0f);
  EXPECT_FLOAT_EQ(at(0, 10, middle), -0.5f);
  EXPECT_FLOAT_EQ(at(1, 10, middle), (200 - 128) / 256.0f);
  EXPECT_FLOAT_EQ(at(1, 10, bottom), (16 - 128) / 256.0f);
  EXPECT_FLOAT_EQ(at(2, 10, bottom), 0.0f);
}

// A picture with its own transparency is seen over a flat backdrop: a pixel at least
// kSeenOpaque opaque in its own colour (a part at 30 % opacity hides nothing of its subject), a
// fainter one faded towards the backdrop, a transparent one as the backdrop.
TEST(NetworkInput, SeesTransparentPartsOverTheBackdropAndFaintPartsAsTheyAre) {
  struct Case {
    std::uint8_t alpha;
    float shown;  // the share of the pixel's own colour in what the network sees
  };
  for (const Case& c : std::vector<Case>{{0, 0.0f},
                                         {255, 1.0f},
                                         {77, 1.0f},
                                         {64, 1.0f},
                                         {32, 32.0f / (255 * platform::kSeenOpaque)}}) {
    // A red picture: far from every candidate backdrop, so the preferred mid-grey is taken.
    const platform::DecodedPicture picture =
        fixtures::makePicture(64, 64, true, [&](std::size_t, std::size_t, std::uint8_t* p) {
          p[0] = 220;
          p[1] = 30;
          p[2] = 40;
          p[3] = c.alpha;
        });
    const platform::Backdrop backdrop = platform::backdropFor(picture);
    ASSERT_EQ(backdrop.rgb[0], 128);
    platform::NetworkInput input;
    std::string error;
    ASSERT_TRUE(platform::makeNetworkInput(picture, {32, 32}, &input, &error));
    const std::uint8_t colour[3] = {220, 30, 40};
    for (std::size_t k = 0; k < 3; ++k) {
      const float expected = 128 + (colour[k] - 128) * c.shown;
      const float v = input.planes[k * 32 * 32 + 16 * 32 + 16];
      EXPECT_NEAR(v, (std::nearbyint(expected) - 128) / 256, 0.6f / 256)
          << "alpha " << int(c.alpha) << " channel " << k;
    }
  }
}

// The backdrop is the candidate that fewest of the visible pixels come close to: a white
// subject is not seen over white, nor a grey one over grey; a picture without transparency has
// none to choose.
TEST(NetworkInput, TheBackdropIsUnlikeTheVisibleColours) {
  struct Case {
    const char* what;
    std::uint8_t subject[3];
    std::uint8_t background;  // the alpha around the subject
    std::uint8_t backdrop;
  };
  for (const Case& c : std::vector<Case>{{"white on transparent", {250, 250, 245}, 0, 128},
                                         {"grey on transparent", {120, 130, 125}, 0, 255},
                                         {"a grey and white subject", {200, 200, 200}, 0, 0},
                                         {"red, the preferred grey", {220, 30, 40}, 0, 128}}) {
    const bool twoTone = std::string(c.what) == "a grey and white subject";
    const platform::DecodedPicture picture =
        fixtures::makePicture(80, 60, true, [&](std::size_t x, std::size_t y, std::uint8_t* p) {
          const bool inside = x >= 20 && x < 60 && y >= 15 && y < 45;
          const std::uint8_t v = twoTone && x < 40 ? 128 : 255;
          for (std::size_t k = 0; k < 3; ++k) p[k] = twoTone ? v : c.subject[k];
          p[3] = inside ? 255 : c.background;
        });
    EXPECT_EQ(platform::backdropFor(picture).rgb[0], c.backdrop) << c.what;
  }
  const platform::DecodedPicture opaque = fixtures::makePicture(
      8, 8, false, [](std::size_t, std::size_t, std::uint8_t* p) { p[0] = p[1] = p[2] = 255; });
  EXPECT_EQ(platform::backdropFor(opaque).rgb[0], 255);
}

// A second, smaller input made from the first agrees with one made from the picture itself: the
// same picture points, the same colours (a smooth picture, so that the two filterings differ
// only by rounding), and a swapped channel or a shifted grid would not.
TEST(NetworkInput, RescaledFromTheFirstInputMatchesThePictureScaledDirectly) {
  const platform::DecodedPicture picture =
      fixtures::makePicture(900, 600, false, [](std::size_t x, std::size_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 255 / 899);
        p[1] = static_cast<std::uint8_t>(y * 255 / 599);
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(static_cast<double>(x + y) / 90));
      });
  platform::NetworkInput first, rescaled, direct;
  std::string error;
  ASSERT_TRUE(platform::makeNetworkInput(picture, &first, &error)) << error;
  ASSERT_TRUE(platform::rescaleNetworkInput(first, {320, 320}, &rescaled, &error)) << error;
  ASSERT_TRUE(platform::makeNetworkInput(picture, {320, 320}, &direct, &error)) << error;
  ASSERT_EQ(rescaled.size.width, 320);
  ASSERT_EQ(rescaled.size.height, 320);
  ASSERT_EQ(rescaled.planes.size(), direct.planes.size());
  for (std::size_t i = 0; i < direct.planes.size(); ++i) {
    ASSERT_NEAR(rescaled.planes[i], direct.planes[i], 2.5f / 256) << "value " << i;
  }

  const platform::NetworkInput empty;
  EXPECT_FALSE(platform::rescaleNetworkInput(empty, {320, 320}, &rescaled, &error));
  EXPECT_EQ(error, "the picture is empty");
}

// The scaling's vector kernels, the two inputs made together, and the pieces the work is cut
// into change nothing: every table of kernels this CPU runs, each thread count and both ways of
// making a wide picture's own proportions and its square give the same floats, on noise (where
// a wrong tap, a wrong row or a stale row of a piece's ring shows), with and without
// transparency, reduced and enlarged, wide and tall.
TEST(NetworkInput, EveryKernelThreadCountAndBothWaysGiveTheSameFloats) {
  struct Case {
    std::size_t width, height;
    bool alpha;
  };
  std::vector<const platform::resample::Kernels*> tables = {&platform::resample::baselineKernels()};
  if (platform::resample::avx2Kernels()) tables.push_back(platform::resample::avx2Kernels());
  if (platform::resample::avx512Kernels()) tables.push_back(platform::resample::avx512Kernels());
  for (const Case& c : std::vector<Case>{{1900, 1100, false},
                                         {1100, 1900, false},
                                         {1500, 700, true},
                                         {700, 330, false},
                                         {333, 1000, true},
                                         {41, 7, false}}) {
    std::uint32_t seed = 7;
    const platform::DecodedPicture picture = fixtures::makePicture(
        c.width, c.height, c.alpha, [&](std::size_t, std::size_t, std::uint8_t* p) {
          for (std::size_t k = 0; k < 4; ++k) {
            seed = seed * 1103515245u + 12345u;
            p[k] = static_cast<std::uint8_t>(seed >> 24);
          }
          if (!c.alpha) p[3] = 255;
        });
    const platform::WorkingSize own = platform::workingSizeFor(c.width, c.height);
    const platform::WorkingSize square{platform::kWorkingSide, platform::kWorkingSide};
    std::string error;
    platform::NetworkInput ownRef, squareRef;
    platform::resample::useKernels(&platform::resample::baselineKernels());
    platform::host::setThreadBudget(1);
    ASSERT_TRUE(platform::makeNetworkInput(picture, own, &ownRef, &error)) << error;
    ASSERT_TRUE(platform::makeNetworkInput(picture, square, &squareRef, &error)) << error;
    for (const platform::resample::Kernels* kernels : tables) {
      for (int threads : {1, 3}) {
        platform::resample::useKernels(kernels);
        platform::host::setThreadBudget(threads);
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                                 kernels->name + " " + std::to_string(threads) + " threads";
        platform::NetworkInput a, b, together, togetherSquare;
        ASSERT_TRUE(platform::makeNetworkInput(picture, own, &a, &error)) << error;
        ASSERT_TRUE(platform::makeNetworkInput(picture, square, &b, &error)) << error;
        ASSERT_TRUE(
            platform::makeNetworkInputs(picture, own, &together, square, &togetherSquare, &error))
            << error;
        EXPECT_TRUE(a.planes == ownRef.planes) << what;
        EXPECT_TRUE(b.planes == squareRef.planes) << what;
        EXPECT_TRUE(together.planes == ownRef.planes) << what << ", together";
        EXPECT_TRUE(togetherSquare.planes == squareRef.planes) << what << ", together";
        EXPECT_EQ(together.size.width, own.width);
        EXPECT_EQ(togetherSquare.size.height, square.height);
      }
    }
  }
  platform::resample::useKernels(nullptr);
  platform::host::setThreadBudget(0);
}

}  // namespace
