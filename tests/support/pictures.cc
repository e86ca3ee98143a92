/*
 * Compares two encoded pictures in stages: equal bytes pass at once, an empty side fails by its
 * length, and only the rest is decoded with libvips and compared by pixels and size.
 */
#include "support/pictures.h"

#include <vips/vips8>

namespace support {
namespace {

// The pixels of an encoded picture, decoded (every band, row-major), with its size.
std::string pixelsOf(const std::string& bytes, int* width, int* height) {
  static const bool started = VIPS_INIT("tovalen-tests") == 0;
  if (!started) return {};
  const vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  *width = image.width();
  *height = image.height();
  std::size_t size = 0;
  void* data = image.write_to_memory(&size);
  std::string pixels(static_cast<const char*>(data), size);
  // The caller owns the buffer libvips returns, so it is freed once the string has its copy.
  g_free(data);
  return pixels;
}

}  // namespace

::testing::AssertionResult samePicture(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  if (got.empty() || want.empty()) {
    return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size();
  }
  int gw = 0, gh = 0, ww = 0, wh = 0;
  try {
    // Sizes count too: 2 × 3 and 3 × 2 pictures can hold identical bytes. The && decodes both
    // sides before the sizes are read.
    if (pixelsOf(got, &gw, &gh) == pixelsOf(want, &ww, &wh) && gw == ww && gh == wh) {
      return ::testing::AssertionSuccess();
    }
  } catch (const vips::VError& e) {
    return ::testing::AssertionFailure() << "not a picture: " << e.what();
  }
  return ::testing::AssertionFailure()
         << "other pixels: " << gw << " × " << gh << " against " << ww << " × " << wh;
}

}  // namespace support
