#include "platform/imaging/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "platform/files/descriptor.h"
#include "platform/imaging/vips_support.h"

namespace platform {

void PictureMemoryDeleter::operator()(std::uint8_t* pixels) const { g_free(pixels); }

namespace {

using vips::VImage;
using vips::VSource;

// The description of a failure: what went wrong, then the file it concerns.
void setError(std::string* error, const std::string& what, const std::string& path) {
  if (error) *error = path.empty() ? what : what + ": " + path;
}

// Every load stops at the first error or truncation of the data: a damaged picture is refused
// rather than shown half grey. Mere warnings (a stray byte before a JPEG marker, a doubtful
// ICC profile) do not stop it; real-world files are full of them.
VImage load(const VSource& source, VipsAccess access) {
  return VImage::new_from_source(source, "",
                                 VImage::option()
                                     ->set("access", access)
                                     ->set("fail_on", VIPS_FAIL_ON_ERROR)
                                     // A random-access load decodes the whole picture at once:
                                     // into memory, never into a temporary file.
                                     ->set("memory", access == VIPS_ACCESS_RANDOM));
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The profile's description ('desc' tag, ICC v2 text or v4 multi-localised), ASCII only, or ""
// when there is none or the profile is malformed.
std::string profileDescription(const std::uint8_t* icc, std::size_t size) {
  if (size < 132) return {};
  const std::uint32_t tags = bigEndian32(icc + 128);
  if (tags > (size - 132) / 12) return {};
  for (std::uint32_t i = 0; i < tags; ++i) {
    const std::uint8_t* entry = icc + 132 + 12 * i;
    if (std::memcmp(entry, "desc", 4) != 0) continue;
    const std::size_t offset = bigEndian32(entry + 4);
    const std::size_t length = bigEndian32(entry + 8);
    if (offset > size || length > size - offset || length < 12) return {};
    const std::uint8_t* tag = icc + offset;
    std::string text;
    if (std::memcmp(tag, "desc", 4) == 0) {
      const std::size_t count = bigEndian32(tag + 8);
      for (std::size_t k = 0; k < count && 12 + k < length && tag[12 + k] != 0; ++k) {
        text += static_cast<char>(tag[12 + k]);
      }
    } else if (std::memcmp(tag, "mluc", 4) == 0 && length >= 28) {
      // The first record: UTF-16BE text; only its ASCII characters are kept.
      const std::size_t textLength = bigEndian32(tag + 20);
      const std::size_t textOffset = bigEndian32(tag + 24);
      if (textOffset > length || textLength > length - textOffset) return {};
      for (std::size_t k = 0; k + 1 < textLength; k += 2) {
        if (tag[textOffset + k] == 0) text += static_cast<char>(tag[textOffset + k + 1]);
      }
    }
    return text;
  }
  return {};
}

// Whether the picture carries an ICC profile that calls for a colour transform. A profile that
// describes itself as sRGB does not: the pixels are sRGB already, and transforming them anyway
// costs a few seconds on a 100-megapixel photo for changes of at most one level.
bool needsColourTransform(const VImage& image) {
  if (vips_image_get_typeof(image.get_image(), VIPS_META_ICC_NAME) == 0) return false;
  const void* data = nullptr;
  std::size_t size = 0;
  if (vips_image_get_blob(image.get_image(), VIPS_META_ICC_NAME, &data, &size) != 0) {
    vips_support::clearMessages();
    return false;
  }
  const std::string description = profileDescription(static_cast<const std::uint8_t*>(data), size);
  const bool rgb =
      size >= 20 && std::memcmp(static_cast<const std::uint8_t*>(data) + 16, "RGB ", 4) == 0;
  return !(rgb && description.rfind("sRGB", 0) == 0);
}

// The largest alpha value of an image of this kind: 8-bit images count to 255, 16-bit ones to
// 65535, linear float RGB to 1.
double maxAlpha(const VImage& image) {
  switch (image.format()) {
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
      return 65535;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE:
      return image.interpretation() == VIPS_INTERPRETATION_scRGB ? 1 : 255;
    default:
      return 255;
  }
}

// Colour bands to 8-bit sRGB. An embedded ICC profile decides what the values mean; without
// one (or with an sRGB one) they are taken as sRGB (grey as sRGB grey, 16-bit scaled down, CMYK
// through libvips' own CMYK profile).
VImage colourToSRGB8(VImage colour) {
  if (needsColourTransform(colour)) {
    try {
      return colour.icc_transform("srgb", VImage::option()
                                              ->set("embedded", true)
                                              ->set("intent", VIPS_INTENT_RELATIVE)
                                              ->set("depth", 8));
    } catch (const vips::VError&) {
      // A profile that libvips cannot use: the pixels are taken as they are, as without one.
      vips_support::clearMessages();
    }
  }
  if (colour.interpretation() != VIPS_INTERPRETATION_sRGB) {
    const VipsInterpretation guessed = colour.guess_interpretation();
    if (guessed != VIPS_INTERPRETATION_MULTIBAND && guessed != VIPS_INTERPRETATION_HISTOGRAM &&
        guessed != VIPS_INTERPRETATION_MATRIX && guessed != VIPS_INTERPRETATION_FOURIER) {
      colour = colour.colourspace(VIPS_INTERPRETATION_sRGB);
    }
  }
  if (colour.format() != VIPS_FORMAT_UCHAR) {
    // What is left (deep data that named no colour space) is scaled by its range.
    colour = (colour * (255.0 / maxAlpha(colour))).cast(VIPS_FORMAT_UCHAR);
  }
  if (colour.bands() >= 3) return colour.extract_band(0, VImage::option()->set("n", 3));
  const VImage grey = colour.extract_band(0);
  return VImage::bandjoin({grey, grey, grey});
}

// The picture's pixels as 8-bit sRGB RGBA; the alpha band, if any, is carried along at 8 bits.
VImage toSRGBA8(const VImage& image, bool* hasAlpha) {
  *hasAlpha = image.has_alpha();
  if (!*hasAlpha) return colourToSRGB8(image).bandjoin_const({255});
  const int bands = image.bands();
  VImage colour = image.extract_band(0, VImage::option()->set("n", bands - 1));
  // extract_band keeps the metadata, the ICC profile among it.
  const VImage alpha = image.extract_band(bands - 1);
  const VImage alpha8 = alpha.format() == VIPS_FORMAT_UCHAR
                            ? alpha
                            : (alpha * (255.0 / maxAlpha(image)) + 0.5).cast(VIPS_FORMAT_UCHAR);
  return colourToSRGB8(colour).bandjoin(alpha8).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Loaders that libvips does not trust with hostile files are blocked; the format is named.
bool blocked(const std::string& loader) {
  const VipsObjectClass* found = vips_class_find("VipsOperation", loader.c_str());
  return found && (VIPS_OPERATION_CLASS(found)->flags & VIPS_OPERATION_BLOCKED);
}

std::string formatName(const std::string& loader) {
  const auto end = loader.find("load");
  return end == std::string::npos ? loader : loader.substr(0, end);
}

// libjpeg reports damage inside the compressed data (a segment cut short, a bad Huffman code,
// stray bytes) only as a warning and fills in what it cannot decode; libvips puts that first
// warning in its error log even when the load succeeds. Such a picture is refused like a
// truncated one. Other warnings (odd scan parameters, an unknown JFIF revision, a bad ICC
// marker) leave the pixels intact and are let through.
bool damagedJpeg(const std::string& loader, const std::string& messages) {
  if (loader.rfind("jpegload", 0) != 0) return false;
  if (messages.find("Premature end of") != std::string::npos) return true;
  const auto corrupt = messages.find("Corrupt JPEG data");
  return corrupt != std::string::npos && messages.find("ICC", corrupt) == std::string::npos;
}

// libheif's decoders report damaged data as a per-tile warning and hand back black pixels.
bool damagedHeif(const std::string& loader, const std::string& messages) {
  if (loader.rfind("heifload", 0) != 0) return false;
  return messages.find("Decoder plugin generated an error") != std::string::npos ||
         messages.find("error in tile") != std::string::npos;
}

// Some codec libraries (the HEVC and AV1 decoders) print their complaints straight to the
// standard error stream, where they would break the tool's one-line report. While a picture
// is decoded, that stream goes nowhere; what matters reaches us through libvips' own log.
class QuietStandardError {
 public:
  QuietStandardError() {
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStandardError() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

// "250 million", "1000".
std::string count(std::uint64_t n) {
  return n % 1'000'000 == 0 ? std::to_string(n / 1'000'000) + " million" : std::to_string(n);
}

std::unique_ptr<DecodedPicture> decodeSource(const VSource& source, const std::string& path,
                                             std::uint64_t maxPixels, std::string* error,
                                             const PictureAccepted& accepted, DecodeFailure* why) {
  vips_support::clearMessages();
  const char* loaderType = vips_foreign_find_load_source(source.get_source());
  const char* nickname = loaderType ? vips_nickname_find(g_type_from_name(loaderType)) : nullptr;
  const std::string loader = nickname ? nickname : "";
  if (loader.empty()) {
    vips_support::clearMessages();
    setError(error, "not a picture in a format that can be read", path);
    return nullptr;
  }
  if (blocked(loader)) {
    setError(error,
             "pictures in the " + formatName(loader) +
                 " format are not read: their decoder is not safe with untrusted files",
             path);
    return nullptr;
  }
  const auto tooLarge = [&](std::uint64_t width, std::uint64_t height) {
    if (width <= kMaxPictureSide && height <= kMaxPictureSide && width * height <= maxPixels) {
      return false;
    }
    vips_support::clearMessages();
    *why = DecodeFailure::TooLarge;
    setError(error,
             "the picture is too large (" + std::to_string(width) + " × " + std::to_string(height) +
                 " pixels; at most " + count(maxPixels) + " pixels and " +
                 std::to_string(kMaxPictureSide) + " a side)",
             path);
    return true;
  };
  // A GIF's frames are drawn on its logical screen, whose size the header gives; libvips
  // reports the frame's size instead when the screen is absurd, but a screen that large is
  // refused as any other picture would be.
  if (loader.rfind("gifload", 0) == 0) {
    const unsigned char* header = vips_source_sniff(source.get_source(), 10);
    if (header && tooLarge(header[6] | (header[7] << 8), header[8] | (header[9] << 8))) {
      return nullptr;
    }
  }
  const QuietStandardError quiet;
  try {
    // The header is read on its own first: the size is checked before any pixel is decoded.
    VImage image = load(source, VIPS_ACCESS_SEQUENTIAL);
    if (tooLarge(static_cast<std::uint64_t>(image.width()),
                 static_cast<std::uint64_t>(image.height()))) {
      return nullptr;
    }
    if (accepted) {
      // Orientations 5 to 8 turn the picture a quarter turn.
      const bool turned = vips_image_get_orientation(image.get_image()) >= 5;
      const auto w = static_cast<std::uint64_t>(image.width());
      const auto h = static_cast<std::uint64_t>(image.height());
      accepted(turned ? h : w, turned ? w : h);
    }
    // Turning the picture upright reads it out of order, which a sequential load cannot do.
    if (vips_image_get_orientation(image.get_image()) != 1) {
      image = load(source, VIPS_ACCESS_RANDOM).autorot();
    }
    auto picture = std::make_unique<DecodedPicture>();
    VImage rgba = toSRGBA8(image, &picture->hasAlpha);
    std::size_t size = 0;
    picture->pixels.reset(static_cast<std::uint8_t*>(rgba.write_to_memory(&size)));
    picture->width = static_cast<std::size_t>(rgba.width());
    picture->height = static_cast<std::size_t>(rgba.height());
    if (size != picture->width * picture->height * 4) {
      setError(error, "the picture decoded to an unexpected layout", path);
      return nullptr;
    }
    const std::string messages = vips_support::takeMessages();
    if (damagedJpeg(loader, messages) || damagedHeif(loader, messages)) {
      setError(error, "damaged or unreadable picture data (" + messages + ")", path);
      return nullptr;
    }
    return picture;
  } catch (const vips::VError&) {
    std::string reason = vips_support::takeMessages();
    if (reason.empty()) reason = "unknown failure";
    setError(error, "damaged or unreadable picture data (" + reason + ")", path);
  } catch (const std::bad_alloc&) {
    vips_support::clearMessages();
    *why = DecodeFailure::OutOfMemory;
    setError(error, "not enough memory to decode the picture", path);
  }
  return nullptr;
}

// One decode at a time in the process: the imaging library's error log and its warnings are
// the process's, so two decodes side by side would read each other's messages (a damaged
// picture's warning refusing a whole one beside it); the codec libraries' standard error is
// silenced for the process too.
std::mutex decodeMutex;

bool started(const std::string& path, std::string* error) {
  std::string reason;
  if (vips_support::start(&reason)) return true;
  setError(error, reason, path);
  return false;
}

// Only a regular file with something in it is handed to the decoder: a directory, a FIFO or a
// device could block or never end.
bool usableFile(const struct stat& st, const std::string& path, std::string* error) {
  if (S_ISDIR(st.st_mode)) {
    setError(error, std::strerror(EISDIR), path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    setError(error, "not a regular file", path);
    return false;
  }
  if (st.st_size == 0) {
    setError(error, "the file is empty", path);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<DecodedPicture> decodePictureFile(const std::string& path, std::string* error,
                                                  const PictureAccepted& accepted,
                                                  DecodeFailure* why) {
  DecodeFailure ignored = DecodeFailure::Unreadable;
  if (!why) why = &ignored;
  *why = DecodeFailure::Unreadable;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    setError(error, std::strerror(errno), path);
    return nullptr;
  }
  if (!usableFile(st, path, error)) return nullptr;
  // Without blocking, in case the file was swapped for a FIFO since it was looked at.
  const files::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    setError(error, std::strerror(errno), path);
    return nullptr;
  }
  if (::fstat(fd.get(), &st) != 0) {
    setError(error, std::strerror(errno), path);
    return nullptr;
  }
  if (!usableFile(st, path, error)) return nullptr;
  if (!started(path, error)) return nullptr;
  const std::lock_guard<std::mutex> one(decodeMutex);
  try {
    vips_support::clearMessages();
    const VSource source = VSource::new_from_descriptor(fd.get());
    return decodeSource(source, path, kMaxPicturePixels, error, accepted, why);
  } catch (const vips::VError&) {
    setError(error, vips_support::takeMessages(), path);
    return nullptr;
  }
}

// From memory the picture goes through the same source loaders as a file (a memory source),
// so that every check above holds for it alike.
std::unique_ptr<DecodedPicture> decodePictureBuffer(const void* data, std::size_t size,
                                                    std::string* error,
                                                    const PictureAccepted& accepted,
                                                    DecodeFailure* why, std::uint64_t maxPixels) {
  DecodeFailure ignored = DecodeFailure::Unreadable;
  if (!why) why = &ignored;
  *why = DecodeFailure::Unreadable;
  if (size == 0 || !data) {
    setError(error, "the picture data is empty", "");
    return nullptr;
  }
  if (!started("", error)) return nullptr;
  const std::lock_guard<std::mutex> one(decodeMutex);
  try {
    vips_support::clearMessages();
    const VSource source = VSource::new_from_memory(data, size);
    return decodeSource(source, "", maxPixels, error, accepted, why);
  } catch (const vips::VError&) {
    setError(error, vips_support::takeMessages(), "");
    return nullptr;
  }
}

}  // namespace platform
