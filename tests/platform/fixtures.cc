/*
 * Builds pictures, mattes and masked pixel buffers for the tests and measures decoded pictures
 * against what libvips reads. A reference image is flattened to 8-bit bytes by pixelsOf, and
 * meanDifference walks those bytes beside the four-byte pixels of the decoded picture. The file
 * helpers move raw bytes to and from disk, and capture uses one of them to return what was written
 * to a descriptor. Capture redirects that descriptor for the whole process while its body runs, so
 * other threads' output to it is caught too.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fixtures {

std::string dataPath(const std::string& name) {
  return std::string(TOVALEN_TEST_DATA) + "/platform/" + name;
}

vips::VImage cat() {
  // Random access allows reads in any order and more than once, and copy_memory decodes the photo
  // into memory here, so later reads don't go back to the file.
  return vips::VImage::new_from_file(dataPath("chelsea.jpg").c_str(),
                                     vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM))
      .copy_memory();
}

std::vector<std::uint8_t> pixelsOf(const vips::VImage& image) {
  std::size_t size = 0;
  // The cast clips values to 0 to 255. The returned block belongs to the caller and comes from
  // GLib's allocator, hence the copy into a vector and the g_free.
  void* data = image.cast(VIPS_FORMAT_UCHAR).write_to_memory(&size);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> result(bytes, bytes + size);
  g_free(data);
  return result;
}

double meanDifference(const platform::DecodedPicture& picture, const vips::VImage& expected,
                      bool withAlpha) {
  EXPECT_EQ(picture.width, static_cast<std::size_t>(expected.width()));
  EXPECT_EQ(picture.height, static_cast<std::size_t>(expected.height()));
  if (picture.width != static_cast<std::size_t>(expected.width()) ||
      picture.height != static_cast<std::size_t>(expected.height())) {
    // Returning here keeps the loop from indexing past the smaller image, and the huge value also
    // fails a caller's upper bound on the difference.
    return 1e9;
  }
  const std::vector<std::uint8_t> want = pixelsOf(expected);
  const auto bands = static_cast<std::size_t>(expected.bands());
  const std::size_t channels = withAlpha ? 4 : 3;
  double sum = 0;
  for (std::size_t p = 0; p < picture.width * picture.height; ++p) {
    for (std::size_t c = 0; c < channels; ++c) {
      // The band index stops at the last band, so a grey image's single value is compared with
      // red, green and blue alike.
      const std::uint8_t w = want[p * bands + std::min(c, bands - 1)];
      sum += std::abs(static_cast<int>(picture.pixels[4 * p + c]) - static_cast<int>(w));
    }
  }
  return sum / static_cast<double>(picture.width * picture.height * channels);
}

platform::DecodedPicture makePicture(
    std::size_t width, std::size_t height, bool hasAlpha,
    const std::function<void(std::size_t, std::size_t, std::uint8_t*)>& pixel) {
  platform::DecodedPicture picture;
  picture.width = width;
  picture.height = height;
  picture.hasAlpha = hasAlpha;
  // g_malloc0 returns null for a size of 0, so the extra byte gives even an empty picture a real
  // pointer.
  picture.pixels.reset(static_cast<std::uint8_t*>(g_malloc0(width * height * 4 + 1)));
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t* p = picture.pixels.get() + 4 * (y * width + x);
      // Each pixel starts as opaque black, so a callback that sets only the colour gets an opaque
      // pixel.
      p[3] = 255;
      pixel(x, y, p);
    }
  }
  return picture;
}

std::vector<float> matteOf(int width, int height, const std::vector<Box>& boxes) {
  std::vector<float> matte(static_cast<std::size_t>(width * height), 0.0f);
  // Boxes must lie inside the matte, as they are not clipped. Where two overlap, the later value
  // replaces the earlier one.
  for (const Box& b : boxes) {
    for (int y = b.y; y < b.y + b.h; ++y) {
      for (int x = b.x; x < b.x + b.w; ++x)
        matte[static_cast<std::size_t>(y * width + x)] = b.value;
    }
  }
  return matte;
}

float unsureDisc(int x, int y) {
  // The half added to each coordinate measures from the pixel's centre, so the four pixels around
  // (48, 48) are equally far from the middle, about 0.71.
  const float d =
      std::hypot(static_cast<float>(x) + 0.5f - 48.0f, static_cast<float>(y) + 0.5f - 48.0f);
  if (d < 8) return 0.95f;
  // The value stays at 0.65 up to a distance of 27 and falls to 0 at 30: at 28.5 the factor is
  // 0.5, which gives 0.325.
  return 0.65f * std::clamp((30.0f - d) / 3.0f, 0.0f, 1.0f);
}

std::string testName(const char* name) {
  std::string result = name;
  for (char& c : result) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return result;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

platform::PixelBufferRef composeMasked(const platform::DecodedPicture& picture,
                                       const platform::MaskedPicturePlan& plan,
                                       std::string* error) {
  auto out = std::make_shared<platform::PixelBuffer>(picture.width, picture.height,
                                                     platform::PixelFormat::RGBA8);
  if (!platform::composeMaskedPicture(picture, plan, out->data(), out->bytesPerRow(), error)) {
    return nullptr;
  }
  return out;
}

std::string capture(int fd, const std::function<void()>& body) {
  const fixtures::TempDir dir;
  const std::string path = dir.path("captured");
  // The duplicate keeps the original destination open while fd points at the file, so that it can
  // be put back afterwards.
  const int saved = ::dup(fd);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, fd);
  ::close(file);
  // Only what reaches the descriptor during this call is caught, so a body that prints through a
  // buffered stream has to flush it before it returns.
  body();
  ::dup2(saved, fd);
  ::close(saved);
  const std::vector<std::uint8_t> bytes = fixtures::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace fixtures
