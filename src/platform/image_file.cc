#include "platform/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/files/descriptor.h"
#include "platform/files/output_file.h"
#include "platform/imaging/png_writer.h"
#include "platform/imaging/srgb_profile.h"
#include "platform/imaging/vips_support.h"
#include "platform/imaging/vips_writer.h"

namespace platform {
namespace {

using vips::VImage;

void setError(Error* error, const std::string& text, ErrorCode code = ErrorCode::Failed) {
  if (error) {
    error->localizedDescription = text;
    error->code = code;
  }
}

// The rows of the part of `picture`: `left` is their first column in the memory they point into
// (every row of that memory starts `left` pixels before them).
PixelRows rowsOf(const PixelBuffer& picture, const PixelRect& part, std::size_t* left) {
  PixelRows rows;
  rows.width = part.width;
  rows.height = part.height;
  rows.channels = 4;
  *left = part.x;
  rows.pixels = picture.row(part.y) + part.x * 4;
  rows.bytesPerRow = picture.bytesPerRow();
  return rows;
}

// The rows as a libvips image, without a copy: the memory they lie in, whole rows of it, with
// the rows' own part cut out.
VImage wrapped(const PixelRows& rows, std::size_t left) {
  auto* first = const_cast<std::uint8_t*>(rows.pixels - left * rows.channels);
  if (rows.bytesPerRow % rows.channels != 0) throw std::bad_alloc();
  const std::size_t span = rows.bytesPerRow / rows.channels;
  return VImage::new_from_memory(first, rows.bytesPerRow * rows.height, static_cast<int>(span),
                                 static_cast<int>(rows.height), static_cast<int>(rows.channels),
                                 VIPS_FORMAT_UCHAR)
      .extract_area(static_cast<int>(left), 0, static_cast<int>(rows.width),
                    static_cast<int>(rows.height));
}

// Where a PNG keeps its record: a tEXt chunk under this keyword (a WebP or JPEG keeps it in an
// XMP packet: imaging/vips_writer.h).
const char kRecordKeyword[] = "tovalen-vision";

std::vector<PngText> recordTexts(const ImageFileOptions& options) {
  if (options.record.empty()) return {};
  return {PngText{kRecordKeyword, options.record}};
}

// Where an encoded picture goes: an open file, or, when `bytes` is set, memory.
struct Destination {
  int fd = -1;
  std::vector<std::uint8_t>* bytes = nullptr;
};

bool writePngTo(const Destination& to, const PixelRows& rows,
                const std::vector<std::uint8_t>& profile, const ImageFileOptions& options,
                std::string* why) {
  const std::vector<PngText> texts = recordTexts(options);
  return to.bytes ? encodePng(rows, profile, to.bytes, why, texts)
                  : writePng(to.fd, rows, profile, why, texts);
}

// A picture that libvips made (grey or RGB) written by the PNG writer, with the sRGB profile
// when it has colour.
bool writeThroughPng(const Destination& to, const VImage& picture, const ImageFileOptions& options,
                     std::string* why) {
  std::size_t size = 0;
  std::unique_ptr<void, decltype(&g_free)> pixels(picture.write_to_memory(&size), &g_free);
  PixelRows rows;
  rows.pixels = static_cast<const std::uint8_t*>(pixels.get());
  rows.width = static_cast<std::size_t>(picture.width());
  rows.height = static_cast<std::size_t>(picture.height());
  rows.channels = static_cast<std::size_t>(picture.bands());
  rows.bytesPerRow = rows.width * rows.channels;
  static const std::vector<std::uint8_t> none;
  return writePngTo(to, rows, rows.channels == 1 ? none : sRGBProfile(), options, why);
}

const char* typeName(ImageFileType type) {
  return type == ImageFileType::WebP ? "WebP" : type == ImageFileType::JPEG ? "JPEG" : "PNG";
}

// Whether the file at `path` may be replaced by a picture file of `type`: when nothing is there
// to read, when it is empty, or when it is a file of that type already (an earlier cut-out). A
// file of anything else, a photo named as the output by mistake above all, is never replaced.
bool mayReplace(const std::string& path, ImageFileType type) {
  const files::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return true;  // the open for writing says what stands in its way, if anything
  }
  // A file that may not be written is refused as such, by that open; this open changes
  // nothing in the file.
  if (files::Descriptor(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)).get() <
      0) {
    return true;
  }
  std::uint8_t head[12] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd.get(), head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const auto starts = [&](const char* bytes, std::size_t at, std::size_t length) {
    return got >= at + length && std::memcmp(head + at, bytes, length) == 0;
  };
  switch (type) {
    case ImageFileType::WebP:
      return starts("RIFF", 0, 4) && starts("WEBP", 8, 4);
    case ImageFileType::JPEG:
      return starts("\xff\xd8\xff", 0, 3);
    case ImageFileType::PNG:
      break;
  }
  return starts("\x89PNG\r\n\x1a\n", 0, 8);
}

}  // namespace

namespace {

// The checks every write makes before it begins, and the part of the picture within it; false
// plus the reason.
bool writable(const PixelBuffer& picture, const PixelRect& part, const ImageFileOptions& options,
              PixelRect* within, std::string* reason) {
  const std::size_t x = std::min(part.x, picture.width()), y = std::min(part.y, picture.height());
  *within = PixelRect{x, y, std::min(part.width, picture.width() - x),
                      std::min(part.height, picture.height() - y)};
  if (within->width == 0 || within->height == 0) {
    *reason = "the picture to write is empty";
    return false;
  }
  if (picture.format() != PixelFormat::RGBA8) {
    *reason = "only 8-bit RGBA pictures are written";
    return false;
  }
  if (options.alphaOnly && options.type != ImageFileType::PNG) {
    *reason = "the alpha alone is written as PNG only";
    return false;
  }
  return vips_support::start(reason);
}

// Encodes the part of the picture as `options` describe into `to`. False plus the reason (which
// `where`, a file's path or empty, ends) and its code.
bool encode(const PixelBuffer& picture, const PixelRect& part, const ImageFileOptions& options,
            const Destination& to, const std::string& where, std::string* reason, ErrorCode* code) {
  const std::string at = where.empty() ? std::string() : ": " + where;
  try {
    std::size_t left = 0;
    const PixelRows rows = rowsOf(picture, part, &left);
    std::string why;
    const bool plain = !options.background && !options.alphaOnly;
    bool written = false;
    if (options.type == ImageFileType::PNG && plain) {
      written = writePngTo(to, rows, sRGBProfile(), options, &why);
    } else {
      // The other forms go through libvips, from the same rows.
      VImage image = wrapped(rows, left);
      if (options.alphaOnly) {
        image = image.extract_band(3);
      } else if (options.background || options.type == ImageFileType::JPEG) {
        const std::array<std::uint8_t, 3> white{255, 255, 255};
        const auto& c = options.background ? *options.background : white;
        image = image.flatten(VImage::option()->set(
            "background", std::vector<double>{double(c[0]), double(c[1]), double(c[2])}));
        image = image.cast(VIPS_FORMAT_UCHAR);
      }
      if (options.type == ImageFileType::PNG) {
        written = writeThroughPng(to, image, options, &why);
      } else {
        written = saveWithVips(
            image, options.type == ImageFileType::WebP ? VipsSavedType::WebP : VipsSavedType::JPEG,
            options.record, to.fd, to.bytes, &why);
      }
    }
    if (!written) {
      *reason = why + at;
      return false;
    }
  } catch (const std::bad_alloc&) {
    *reason = std::string("not enough memory to write the ") + typeName(options.type) + at;
    *code = ErrorCode::OutOfMemory;
    return false;
  } catch (const vips::VError& failure) {
    // The log is not cleared here: another thread may be reading it.
    *reason = vips_support::oneLine(failure.what()) + at;
    return false;
  }
  return true;
}

}  // namespace

bool writeImageFile(const PixelBuffer& picture, const PixelRect& part, const FileUrl& url,
                    const ImageFileOptions& options, Error* error) {
  PixelRect within;
  std::string reason;
  if (!writable(picture, part, options, &within, &reason)) {
    setError(error, reason);
    return false;
  }

  // A FIFO or a device would block the write or swallow it; anything that exists must be a
  // regular file (a directory is refused as open refuses it).
  struct stat st {};
  if (::stat(url.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    setError(error, "not a regular file: " + url.path);
    return false;
  }
  if (!mayReplace(url.path, options.type)) {
    setError(error, std::string("not replacing a file that is not a ") + typeName(options.type) +
                        ": " + url.path);
    return false;
  }
  files::OutputFile file;
  if (!file.open(url.path, &reason)) {
    setError(error, reason);
    return false;
  }
  ErrorCode code = ErrorCode::Failed;
  if (!encode(picture, within, options, Destination{file.descriptor(), nullptr}, url.path, &reason,
              &code)) {
    setError(error, reason, code);
    return false;
  }
  if (!file.commit(&reason)) {
    setError(error, reason);
    return false;
  }
  return true;
}

bool imageFileRepresentation(const PixelBuffer& picture, const PixelRect& part,
                             const ImageFileOptions& options, std::vector<std::uint8_t>* bytes,
                             Error* error) {
  bytes->clear();
  PixelRect within;
  std::string reason;
  ErrorCode code = ErrorCode::Failed;
  if (!writable(picture, part, options, &within, &reason) ||
      !encode(picture, within, options, Destination{-1, bytes}, "", &reason, &code)) {
    bytes->clear();
    setError(error, reason, code);
    return false;
  }
  return true;
}

std::optional<std::string> imageFileRecord(const FileUrl& url) {
  std::string reason;
  if (!vips_support::start(&reason)) return std::nullopt;
  VipsImage* header =
      vips_image_new_from_file(url.path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!header) {
    // The log is not cleared here: another thread may be reading it.
    return std::nullopt;
  }
  std::optional<std::string> record;
  const std::string pngField = std::string("-") + kRecordKeyword;
  gchar** fields = vips_image_get_fields(header);
  for (gchar** field = fields; field && *field && !record; ++field) {
    const std::string name = *field;
    if (name.rfind("png-comment-", 0) == 0 && name.size() > pngField.size() &&
        name.compare(name.size() - pngField.size(), pngField.size(), pngField) == 0) {
      const char* text = nullptr;
      if (vips_image_get_string(header, *field, &text) == 0 && text) record = text;
    } else if (name == VIPS_META_XMP_NAME) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (vips_image_get_blob(header, VIPS_META_XMP_NAME, &data, &size) == 0 && data) {
        record = recordOfXmpPacket(std::string(static_cast<const char*>(data), size));
      }
    }
  }
  g_strfreev(fields);
  g_object_unref(header);
  return record;
}

}  // namespace platform
