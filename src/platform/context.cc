/*
 * Copies what an image shows of its pixel buffer into RGBA8 memory, or writes it to a PNG file.
 * Image space has y growing upwards while buffer and output rows run from the top, so both paths
 * flip the vertical axis. Writing checks the format, the size, libvips and the target before it
 * opens the file, because opening truncates it. The encoder then gets either the buffer's own
 * rows, without a copy, or rows that render has filled.
 */
#include "platform/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/host/descriptor.h"
#include "platform/imaging/png_writer.h"
#include "platform/imaging/vips_support.h"

namespace platform {
namespace {

// The sRGB profile that libvips carries, embedded in every PNG written.
const std::vector<std::uint8_t>& sRGBProfile() {
  // Loaded once, on the first call, which comes after libvips has been started. The bytes are
  // copied because the blob is released here; a failed load leaves the profile empty for the rest
  // of the process.
  static const std::vector<std::uint8_t> profile = [] {
    std::vector<std::uint8_t> bytes;
    VipsBlob* blob = nullptr;
    if (vips_profile_load("srgb", &blob, nullptr) == 0 && blob) {
      std::size_t size = 0;
      const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &size));
      if (data) bytes.assign(data, data + size);
      vips_area_unref(VIPS_AREA(blob));
    }
    // A failed load leaves its text in libvips' error buffer, where it would mix with a later
    // message.
    vips_error_clear();
    return bytes;
  }();
  return profile;
}

// A size in pixels as a count, or -1 when it is not a finite, non-negative number of pixels.
std::int64_t pixelCount(double size) {
  // The range is checked before the cast, since converting NaN or an oversized double to an
  // integer is undefined. A fraction is cut off: 10.7 counts as 10.
  if (!std::isfinite(size) || size < 0 ||
      size > static_cast<double>(std::numeric_limits<int>::max())) {
    return -1;
  }
  return static_cast<std::int64_t>(size);
}

bool isWhole(double v) { return std::isfinite(v) && v == std::floor(v); }

void setError(Error* error, const std::string& text) {
  if (error) error->localizedDescription = text;
}

}  // namespace

Context::Context(const ContextOptions& options) : options_(options) {}

void Context::render(const Image& image, void* bitmap, std::ptrdiff_t rowBytes, const Rect& bounds,
                     PixelFormat format, const ColorSpace*) const {
  // The only colour space is sRGB and the buffers hold sRGB already: nothing to convert.
  const std::int64_t cols = pixelCount(bounds.width);
  const std::int64_t rows = pixelCount(bounds.height);
  // Unusable arguments leave the bitmap untouched, and the caller is not told. Rows may be further
  // apart than cols * 4 bytes; the padding is not written.
  if (!bitmap || format != PixelFormat::RGBA8 || cols <= 0 || rows <= 0 || rowBytes < cols * 4 ||
      !std::isfinite(bounds.x) || !std::isfinite(bounds.y)) {
    return;
  }
  auto* out = static_cast<std::uint8_t*>(bitmap);
  const PixelBuffer* buffer = image.buffer().get();
  const Rect e = image.extent();

  // Bitmap pixel (c, r) shows the image at its centre (bounds.x + c + 0.5,
  // bounds.y + bounds.height - r - 0.5), taken from the buffer pixel that holds that point.
  std::int64_t c0 = 0, c1 = 0, shift = 0;
  if (buffer && e.width > 0 && e.height > 0) {
    const double left = bounds.x + 0.5;
    // Column c has its centre at left + c, so the first one inside an edge is ceil(edge - left).
    // With bounds.x 0 and edges at 2 and 5 this gives ceil(1.5) = 2 and ceil(4.5) = 5, the end
    // being exclusive.
    c0 = static_cast<std::int64_t>(std::ceil(std::max(e.x, image.offsetX()) - left));
    c1 = static_cast<std::int64_t>(std::ceil(
        std::min(e.x + e.width, image.offsetX() + static_cast<double>(buffer->width())) - left));
    c0 = std::clamp<std::int64_t>(c0, 0, cols);
    // With c0 as the lower limit, an image wholly outside the bounds gives an empty range, not a
    // negative length for the copies below.
    c1 = std::clamp<std::int64_t>(c1, c0, cols);
    // Buffer column minus bitmap column, the same for the whole row: bounds.x 10 and an offset of
    // 4 give floor(6.5) = 6, so bitmap column 0 reads buffer column 6.
    shift = static_cast<std::int64_t>(std::floor(left - image.offsetX()));
  }
  for (std::int64_t r = 0; r < rows; ++r) {
    std::uint8_t* line = out + r * rowBytes;
    const double y = bounds.y + bounds.height - static_cast<double>(r) - 0.5;
    std::int64_t sourceRow = -1;
    if (c1 > c0 && y >= e.y && y < e.y + e.height) {
      // Distance down from the buffer's top edge: with height 100, offset 0 and y 99.5 it is
      // floor(0.5) = row 0. A point above the buffer gives a negative row, which is cleared like
      // one below it.
      sourceRow = static_cast<std::int64_t>(
          std::floor(static_cast<double>(buffer->height()) - (y - image.offsetY())));
      if (sourceRow >= static_cast<std::int64_t>(buffer->height())) sourceRow = -1;
    }
    if (sourceRow < 0) {
      std::memset(line, 0, static_cast<std::size_t>(cols * 4));
      continue;
    }
    std::memset(line, 0, static_cast<std::size_t>(c0 * 4));
    const std::uint8_t* source = buffer->row(static_cast<std::size_t>(sourceRow));
    if (buffer->format() == PixelFormat::RGBA8) {
      std::memcpy(line + c0 * 4, source + (c0 + shift) * 4,
                  static_cast<std::size_t>((c1 - c0) * 4));
    } else {
      // Other formats are read as one byte per pixel and become opaque grey.
      for (std::int64_t c = c0; c < c1; ++c) {
        const std::uint8_t v = source[c + shift];
        std::uint8_t* p = line + c * 4;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    }
    std::memset(line + c1 * 4, 0, static_cast<std::size_t>((cols - c1) * 4));
  }
}

bool Context::writePNGRepresentationOfImage(const Image& image, const FileUrl& url,
                                            PixelFormat format, const ColorSpace*,
                                            const PNGOptions&, Error* error) const {
  if (format != PixelFormat::RGBA8) {
    setError(error, "only 8-bit RGBA pictures can be written as PNG");
    return false;
  }
  const Rect e = image.extent();
  const std::int64_t width = pixelCount(e.width);
  const std::int64_t height = pixelCount(e.height);
  if (!image.buffer() || width <= 0 || height <= 0) {
    setError(error, "the picture to write is empty");
    return false;
  }
  std::string reason;
  if (!vips_support::start(&reason)) {
    setError(error, reason);
    return false;
  }

  // A FIFO or a device would block the write or swallow it; anything that exists must be a
  // regular file (a directory is refused by open itself).
  struct stat st {};
  if (::stat(url.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    setError(error, "not a regular file: " + url.path);
    return false;
  }
  // The path may have changed since the check above: with O_NONBLOCK, opening a FIFO that has no
  // reader fails at once instead of waiting. O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  Descriptor fd(::open(url.path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (fd.get() < 0) {
    setError(error, std::string(std::strerror(errno)) + ": " + url.path);
    return false;
  }

  try {
    const PixelBuffer& buffer = *image.buffer();
    // Declared outside the branch that fills it, because rows only points into it and the encoder
    // reads it later.
    std::vector<std::uint8_t> rendered;
    RGBARows rows;
    rows.width = static_cast<std::size_t>(width);
    rows.height = static_cast<std::size_t>(height);
    const double left = e.x - image.offsetX();
    const double bottom = e.y - image.offsetY();
    const double top = static_cast<double>(buffer.height()) - bottom - static_cast<double>(height);
    if (buffer.format() == PixelFormat::RGBA8 && isWhole(left) && isWhole(top) && left >= 0 &&
        top >= 0 && left + static_cast<double>(width) <= static_cast<double>(buffer.width())) {
      // The extent's pixels straight from the buffer.
      rows.pixels = buffer.row(static_cast<std::size_t>(top)) + static_cast<std::size_t>(left) * 4;
      rows.bytesPerRow = buffer.bytesPerRow();
    } else {
      rendered.resize(static_cast<std::size_t>(width * height * 4));
      render(image, rendered.data(), static_cast<std::ptrdiff_t>(width * 4), e, PixelFormat::RGBA8,
             nullptr);
      rows.pixels = rendered.data();
      rows.bytesPerRow = static_cast<std::size_t>(width * 4);
    }
    std::string why;
    if (!writeRGBAPng(fd.get(), rows, sRGBProfile(), &why)) {
      setError(error, why + ": " + url.path);
      return false;
    }
  } catch (const std::bad_alloc&) {
    setError(error, "not enough memory to write the PNG: " + url.path);
    return false;
  }
  // Some file systems report a failed write only on close, so success is not claimed before it.
  if (!fd.close()) {
    setError(error, std::string(std::strerror(errno)) + ": " + url.path);
    return false;
  }
  return true;
}

}  // namespace platform
