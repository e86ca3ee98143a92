// Decoding: pictures shown as a viewer shows them, files refused with a reason, nothing on
// standard error.

#include "platform/imaging/picture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::TempDir;
using vips::VImage;

// Works on a copy so that the tag lands on the copy's metadata and not on the caller's image. The
// pixels stay as they are; only what a viewer should do with them changes.
VImage withOrientation(const VImage& image, int orientation) {
  VImage copy = image.copy();
  copy.set("orientation", orientation);
  return copy;
}

// Takes the x coordinate of each pixel and scales it, so with 255 column 0 gives 0 and column
// width - 1 gives 255. A scale above 255 selects 16-bit samples to match a 16-bit picture. The
// image must be at least two columns wide, as the step divides by width - 1.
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

// One row of the decoding table. `make` is a function so that the images are built inside the
// running test and not while googletest registers the list.
struct DecodeCase {
  const char* name;
  const char* file;  // the suffix chooses the format; options in brackets
  std::function<Shown()> make;
  bool alpha;        // the decoded picture has an alpha channel
  double tolerance;  // mean absolute difference per byte allowed against `expected`
  double
      minimumRaw;  // the stored pixels must differ from `expected` at least this much (0: no check)
};

// googletest finds this by argument-dependent lookup and prints the name for a failing case, where
// it would otherwise dump the struct's bytes.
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
      // 5 and 7 are mirrorings about a diagonal and undo themselves. Turning right by 90° moves
      // (x, y) to (height - 1 - y, x), and the flip then gives (y, x), the plain transpose.
      stored = cat.rot90().fliphor();
      break;
    case 6:
      // A viewer turns orientation 6 right by 90°, so the file holds the cat turned the other way.
      // 8 is the reverse pair; swapping the two would show the cat upside down.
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

// The transform changes the pixel values and attaches the profile that explains them, so a decoder
// that honours the profile must arrive back at the untouched cat.
Shown profiled(const char* profile) {
  const VImage cat = fixtures::cat();
  return {cat.icc_transform(profile), cat};
}

// Lossless formats with no conversion must match exactly (tolerance 0); lossy coding, colour
// conversion and 16-bit rounding get a small allowance. The rows with a minimumRaw also prove the
// conversion happened: a Display P3 PNG must land within 0.5 of the cat while its stored bytes are
// at least 3 away. `strip` drops the profile on saving, so that row must be converted without one.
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
         // A grey file must come back as RGB with its one value repeated in all three channels.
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
         // The same ramp at two depths: 65535 in the file and 255 in the expected picture both
         // mean fully opaque, so the alpha has to be scaled down along with the colour.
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
         // The ramp is joined after the colour transform, so both sides hold the same alpha and a
         // decoder that ran it through the profile would be caught.
         return Shown{cat.icc_transform("p3").bandjoin(alphaRamp(cat, 255)),
                      cat.bandjoin(alphaRamp(cat, 255))};
       },
       true, 1, 0},
      {"two-page tiff shows its first page", "p.tif",
       [] {
         const VImage cat = fixtures::cat();
         // The second page is the negative of the first, so showing the wrong page, or both,
         // cannot pass.
         VImage pages = cat.join(cat.invert(), VIPS_DIRECTION_VERTICAL);
         // Tells the TIFF saver where to cut the tall image into pages; without it the file would
         // hold one page of double height.
         pages.set("page-height", cat.height());
         return Shown{pages, cat};
       },
       false, 0, 0},
  };
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Writes the stored picture, decodes it by path and compares it with the expected one, then checks
// where asked that the raw bytes differ, and last decodes the same bytes from memory.
TEST_P(DecodeTest, ShowsThePictureAsAViewerDoes) {
  const DecodeCase& c = GetParam();
  const TempDir dir;
  const Shown shown = c.make();
  const std::string file = dir.path(c.file);
  shown.stored.write_to_file(file.c_str());
  // The saver reads the bracketed options itself, but the file on disk has none in its name:
  // "p.jpg[Q=95]" becomes "p.jpg". Without a bracket find gives npos and the whole string is kept.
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
  // Has to be an ASSERT, since the lines below dereference the picture.
  ASSERT_TRUE(picture) << error;
  EXPECT_EQ(accepted, 1) << "the header's acceptance is told once";
  // As decoded: upright.
  EXPECT_EQ(toldWidth, picture->width);
  EXPECT_EQ(toldHeight, picture->height);
  EXPECT_EQ(picture->hasAlpha, c.alpha);
  EXPECT_LE(fixtures::meanDifference(*picture, shown.expected, c.alpha), c.tolerance);
  if (!c.alpha) {
    // Pixels are four bytes even without alpha, and the fourth must then be 255. Gathering the
    // result in one flag gives a single failure instead of one for each pixel.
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
    // The comparison takes a decoded picture, so an opaque one of the file's size is made with a
    // filler that does nothing, and the raw bytes are copied over its colour channels. For a CMYK
    // file those are C, M and Y read as if they were RGB.
    platform::DecodedPicture rawPicture = fixtures::makePicture(
        static_cast<std::size_t>(raw.width()), static_cast<std::size_t>(raw.height()), false,
        [](std::size_t, std::size_t, std::uint8_t*) {});
    const std::vector<std::uint8_t> bytes = fixtures::pixelsOf(raw);
    for (std::size_t p = 0; p < rawPicture.width * rawPicture.height; ++p) {
      // Spreads three-byte pixels into four-byte ones; the alpha byte is left as makePicture set
      // it.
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

// googletest wants unique names without spaces or punctuation, so the readable case names pass
// through testName. Two cases must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Pictures, DecodeTest, ::testing::ValuesIn(decodeCases()),
                         [](const auto& test) { return fixtures::testName(test.param.name); });

// ---- Files that are refused ----

std::vector<std::uint8_t> encoded(const VImage& image, const char* suffix) {
  // libvips allocates the output and hands over its ownership, so it is copied into the vector and
  // then released with g_free, GLib's counterpart to that allocation.
  void* data = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(suffix, &data, &size);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data),
                                  static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  return bytes;
}

// Keeps the first two thirds, 1000 bytes becoming 666, so the start that identifies the format
// survives and the end is missing.
std::vector<std::uint8_t> truncated(const char* suffix) {
  std::vector<std::uint8_t> bytes = encoded(fixtures::cat(), suffix);
  bytes.resize(bytes.size() * 2 / 3);
  return bytes;
}

// Writes the low n bytes of v, highest first: 65500 (0xffdc) with n = 2 gives 0xff, 0xdc. It
// overwrites in place, so the vector must already reach at + n.
void putBigEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// A PNG whose header declares a size its few bytes of data could never fill.
std::vector<std::uint8_t> pngBomb(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends one chunk: length, type, data, CRC. The length counts the data alone, while the CRC
  // covers type and data, so IHDR has length 13 and a CRC over 17 bytes. Correct CRCs matter here:
  // the file must be refused for its size and not as damaged.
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
  // Goes in as the room available and comes out as the bytes used, to which the buffer is then
  // cut.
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
  // Looks for a baseline (0xc0) or progressive (0xc2) frame header. After the two marker bytes
  // come a two-byte length and one byte of precision, which puts the height at i + 5 and the width
  // at i + 7. The bound keeps the last write, at i + 8, inside the data.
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
  // The six-byte signature is followed by the screen's width and height, low byte first. The loop
  // below starts at 13, after the signature and the seven-byte screen descriptor.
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
  // Overwrites 200 bytes from the middle on, leaving the length and the header alone. The filler
  // contains no 0xff, so it cannot form a marker. The encoded cat must be at least 400 bytes long.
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

// Puts off both making the bytes and writing them until the test calls the result with its
// directory. The name is captured as a pointer, so it must outlive the case, as a string literal
// does.
std::function<std::string(const TempDir&)> bytesFile(
    const char* name, std::function<std::vector<std::uint8_t>()> bytes) {
  return [=](const TempDir& dir) {
    const std::string path = dir.path(name);
    fixtures::writeFile(path, bytes());
    return path;
  };
}

// Covers paths that are no regular file, contents that are no picture, damaged data and excessive
// sizes. The truncated JPEG and PNG and the corrupt JPEG get past their headers and so set
// headerAccepted; the other truncated formats must fail before the callback.
std::vector<RefusedCase> refusedCases() {
  return {
      {"missing file", [](const TempDir& dir) { return dir.path("none.jpg"); },
       "No such file or directory: "},
      {"directory", [](const TempDir& dir) { return dir.path(""); }, "Is a directory: "},
      {"fifo",
       [](const TempDir& dir) {
         // Nobody writes to this fifo, so a plain blocking open for reading would hang the test;
         // the decoder has to find out what the path is first.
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
                   // The name says JPEG, so the refusal must come from the contents.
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
                   // The block is state of the whole process, so it goes back on before the test
                   // decodes the file and before later tests run.
                   vips_operation_block_set("VipsForeignSaveJxl", TRUE);
                   return jxl;
                 }),
       "not read"},
  };
}

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Checks more than the failure itself: the description must contain the case's phrase and fit on
// one line, and the callback count shows at which stage the file was refused.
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
  // 20000 × 20000 is 400 million pixels, over the default limit of 250 million that the message
  // quotes.
  const std::vector<std::uint8_t> bomb = pngBomb(20000, 20000);
  EXPECT_FALSE(platform::decodePictureBuffer(bomb.data(), bomb.size(), &error));
  EXPECT_NE(error.find("(20000 × 20000 pixels; at most 250 million pixels"), std::string::npos)
      << error;
}

// The limit is inclusive: the cat has 451 × 300 = 135300 pixels, so a limit of 135300 takes it and
// 135299 refuses it.
TEST(DecodeBuffer, TakesALowerPixelLimit) {
  const std::vector<std::uint8_t> png = encoded(fixtures::cat(), ".png");
  std::string error;
  EXPECT_TRUE(
      platform::decodePictureBuffer(png.data(), png.size(), &error, nullptr, nullptr, 451 * 300));
  EXPECT_FALSE(platform::decodePictureBuffer(png.data(), png.size(), &error, nullptr, nullptr,
                                             451 * 300 - 1));
  EXPECT_NE(error.find("too large"), std::string::npos);
}

// What libvips and the decoders warn about never reaches standard error.
TEST(DecodeMessages, NothingIsPrintedOnStandardError) {
  const TempDir dir;
  const std::string captured = dir.path("stderr.txt");
  // Redirects the descriptor itself, because C libraries write to it without going through C++
  // streams. The duplicate keeps the real standard error so that it can be put back.
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  int index = 0;
  // The list is built after the redirection, so whatever is printed while encoding the fixtures is
  // captured too.
  for (const auto& bytes : {truncated(".jpg"), truncated(".png"), corruptJpeg(), truncated(".gif"),
                            truncated(".heic")}) {
    std::string error;
    // An EXPECT and not an ASSERT: returning early here would leave standard error pointing at the
    // file for the tests that follow.
    EXPECT_FALSE(platform::decodePictureBuffer(bytes.data(), bytes.size(), &error))
        << "fixture " << index;
    ++index;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  // Read only once standard error is restored. Comparing as text makes a failure show what was
  // printed.
  const std::vector<std::uint8_t> text = fixtures::readFile(captured);
  EXPECT_EQ(std::string(text.begin(), text.end()), "");
}

}  // namespace
