/*
 * Makes image files as byte strings whose header, page count or damage strains a decoder. PNG, GIF
 * and TIFF are put together field by field with the little writers at the top, while JPEG and WebP
 * start from a 16 × 16 picture that libvips encodes and then declare another size. Other functions
 * add pages or frames to a real photo or flip bytes in a finished file. The last function makes
 * nothing and only asks libvips about the loader for a path.
 */
#include "hostile/fixtures.h"

#include <zlib.h>
#include <vips/vips8>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace hostile {
namespace {

void put16be(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<char>((v >> 8) & 0xff));
  b.push_back(static_cast<char>(v & 0xff));
}
void put32be(Bytes& b, std::uint32_t v) {
  put16be(b, v >> 16);
  put16be(b, v & 0xffff);
}
void put16le(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32le(Bytes& b, std::uint32_t v) {
  put16le(b, v & 0xffff);
  put16le(b, v >> 16);
}
void set32le(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

Bytes deflated(const Bytes& raw) {
  // The bound is the worst case, so the output fits. size goes in as the room and comes out as the
  // length used, hence the resize below.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib could not compress a fixture");
  }
  out.resize(size);
  return out;
}

void pngChunk(Bytes& png, const char* type, const Bytes& data) {
  // The length counts the data alone while the CRC covers type and data: for IHDR, 13 and 17
  // bytes.
  put32be(png, static_cast<std::uint32_t>(data.size()));
  const Bytes body = std::string(type, 4) + data;
  png += body;
  put32be(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

// A little-endian TIFF laid out as header, strip data, then one directory per page.
struct TiffPage {
  std::uint32_t width, height, samples;
  std::uint16_t compression;  // 1 none, 8 deflate
  std::size_t strip;          // index into the strip list
};

Bytes tiff(const std::vector<Bytes>& strips, const std::vector<TiffPage>& pages) {
  // '*' is 42, the TIFF version number; its zero high byte is pushed apart because a plain literal
  // would stop at a zero.
  Bytes out = "II*";
  out.push_back('\0');
  put32le(out, 0);  // first directory, filled in below
  std::vector<std::uint32_t> offsets;
  for (const Bytes& s : strips) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += s;
    // TIFF offsets have to be even.
    if (out.size() % 2) out.push_back('\0');
  }
  std::size_t link = 4;  // where the offset of the next directory goes
  for (const TiffPage& p : pages) {
    const auto ifd = static_cast<std::uint32_t>(out.size());
    set32le(out, link, ifd);
    const std::uint16_t entries = 10;
    // Two count bytes, 120 of entries and 4 of link come first, so the array is at ifd + 126.
    const std::uint32_t bitsArray = ifd + 2 + entries * 12 + 4;  // after the directory
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     std::uint32_t value) {
      put16le(out, tag);
      put16le(out, type);
      put32le(out, count);
      // A single short sits in the low half of the four-byte field. Three shorts take six bytes
      // and don't fit, so the field holds their offset.
      if (type == 3 && count == 1) {
        put16le(out, value);
        put16le(out, 0);
      } else {
        put32le(out, value);
      }
    };
    put16le(out, entries);
    // Tags must ascend, and the number of calls must match entries, from which bitsArray is
    // computed.
    entry(256, 4, 1, p.width);
    entry(257, 4, 1, p.height);
    if (p.samples == 1) {
      entry(258, 3, 1, 8);
    } else {
      entry(258, 3, 3, bitsArray);
    }
    entry(259, 3, 1, p.compression);
    entry(262, 3, 1, p.samples == 1 ? 1 : 2);
    entry(273, 4, 1, offsets[p.strip]);
    entry(277, 3, 1, p.samples);
    entry(278, 4, 1, p.height);
    entry(279, 4, 1, static_cast<std::uint32_t>(strips[p.strip].size()));
    entry(284, 3, 1, 1);
    // The next page writes its offset here; after the last page the zero stays and ends the chain.
    link = out.size();
    put32le(out, 0);
    // Written for grey pages too, where nothing points to it, so each directory takes 132 bytes
    // and the next starts even.
    for (int i = 0; i < 3; ++i) put16le(out, 8);
  }
  return out;
}

}  // namespace

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes encodedPhoto(const std::string& photo, const std::string& suffix) {
  void* buffer = nullptr;
  std::size_t size = 0;
  // libvips allocates the buffer and the caller frees it with g_free, after copying by length
  // since the data may hold zeros.
  vips::VImage::new_from_file(photo.c_str()).write_to_buffer(suffix.c_str(), &buffer, &size);
  Bytes bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
  Bytes png = "\x89PNG\r\n\x1a\n";
  Bytes ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no interlace
  pngChunk(png, "IHDR", ihdr);
  // A few rows of zeros, each with its filter byte: a decoder that goes on finds the end.
  pngChunk(png, "IDAT", deflated(Bytes(4 * (std::size_t{width} + 1), '\0')));
  pngChunk(png, "IEND", "");
  return png;
}

Bytes jpegDeclaring(std::uint16_t width, std::uint16_t height) {
  void* buffer = nullptr;
  std::size_t size = 0;
  vips::VImage::black(16, 16).write_to_buffer(".jpg", &buffer, &size);
  Bytes jpeg(static_cast<const char*>(buffer), size);
  g_free(buffer);
  // Walk the marker segments to the first start-of-frame.
  std::size_t at = 2;
  while (at + 9 < jpeg.size()) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    // These are the baseline, extended and progressive frames; 0xc4 is a Huffman table and must
    // not match.
    if (marker >= 0xc0 && marker <= 0xc2) {
      jpeg[at + 5] = static_cast<char>(height >> 8);
      jpeg[at + 6] = static_cast<char>(height & 0xff);
      jpeg[at + 7] = static_cast<char>(width >> 8);
      jpeg[at + 8] = static_cast<char>(width & 0xff);
      return jpeg;
    }
    // length counts itself but not the marker, so a segment at 2 with length 16 puts the next at 2
    // + 2 + 16 = 20.
    at += 2 + length;
  }
  throw std::runtime_error("no frame header in the JPEG libvips wrote");
}

namespace {
// One 1 × 1 frame at the origin with its own two-colour table: image descriptor, table, LZW
// data (clear, index 0, end at 3 bits per code) and the block terminator.
const Bytes kOnePixelFrame(
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x80"
    "\x00\x00\x00\xff\xff\xff"
    "\x02\x02\x44\x01\x00",
    21);
}  // namespace

Bytes gifDeclaring(std::uint16_t width, std::uint16_t height) {
  Bytes gif = "GIF89a";
  put16le(gif, width);
  put16le(gif, height);
  gif += std::string("\x80\x00\x00", 3);  // a global table of two colours
  gif += std::string("\x00\x00\x00\xff\xff\xff", 6);
  // One frame as large as the screen (libnsgif takes the screen from the frames), whose data
  // ends after its first pixel.
  gif += std::string("\x2c\x00\x00\x00\x00", 5);
  put16le(gif, width);
  put16le(gif, height);
  // Drops the nine bytes just written anew, the separator, position and size, and keeps the colour
  // table and the pixel data.
  gif += kOnePixelFrame.substr(9);
  gif += ";";
  return gif;
}

Bytes tiffDeclaring(std::uint32_t width, std::uint32_t height) {
  return tiff({deflated(Bytes(4096, '\0'))}, {{width, height, 1, 8, 0}});
}

Bytes webpDeclaring(std::uint32_t width, std::uint32_t height) {
  void* buffer = nullptr;
  std::size_t size = 0;
  vips::VImage::black(16, 16).write_to_buffer(".webp[lossless,strip]", &buffer, &size);
  const Bytes simple(static_cast<const char*>(buffer), size);
  g_free(buffer);
  const auto put24le = [](Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // An animation: only there may a frame be smaller than the canvas.
  Bytes chunks = "VP8X";
  put32le(chunks, 10);
  chunks += std::string("\x02\0\0\0", 4);  // animated
  // Stored less one in 24 bits, so a side must be 1 to 16777216.
  put24le(chunks, width - 1);
  put24le(chunks, height - 1);
  chunks += "ANIM";
  put32le(chunks, 6);
  chunks += std::string(6, '\0');  // background, loop count
  // The VP8L chunk of the small picture, with its padding byte.
  const std::size_t at = simple.find("VP8L");
  if (at == Bytes::npos) throw std::runtime_error("no VP8L chunk in the WebP libvips wrote");
  const std::uint32_t length = static_cast<unsigned char>(simple[at + 4]) |
                               (static_cast<unsigned char>(simple[at + 5]) << 8) |
                               (static_cast<unsigned char>(simple[at + 6]) << 16);
  // Eight bytes of name and length, the data, and a padding byte when the length is odd: 25 gives
  // 34.
  const Bytes frame = simple.substr(at, 8 + length + (length & 1));
  chunks += "ANMF";
  put32le(chunks, static_cast<std::uint32_t>(16 + frame.size()));
  put24le(chunks, 0);    // x / 2
  put24le(chunks, 0);    // y / 2
  put24le(chunks, 15);   // width - 1
  put24le(chunks, 15);   // height - 1
  put24le(chunks, 100);  // duration
  chunks.push_back('\0');
  chunks += frame;
  Bytes webp = "RIFF";
  put32le(webp, static_cast<std::uint32_t>(4 + chunks.size()));
  return webp + "WEBP" + chunks;
}

Bytes tiffWithHugePages(const std::string& photo, int extraPages, std::uint32_t side) {
  vips::VImage image = vips::VImage::new_from_file(photo.c_str());
  std::size_t size = 0;
  void* pixels = image.write_to_memory(&size);
  const Bytes first(static_cast<const char*>(pixels), size);
  g_free(pixels);
  // The zeros are allocated in full here: a side of 10000 takes 300,000,000 bytes before
  // compression. The extra pages share this one strip, so each adds only a 132-byte directory.
  std::vector<Bytes> strips{first, deflated(Bytes(std::size_t{side} * side * 3, '\0'))};
  std::vector<TiffPage> pages{{static_cast<std::uint32_t>(image.width()),
                               static_cast<std::uint32_t>(image.height()),
                               static_cast<std::uint32_t>(image.bands()), 1, 0}};
  for (int i = 0; i < extraPages; ++i) pages.push_back({side, side, 3, 8, 1});
  return tiff(strips, pages);
}

Bytes gifWithManyFrames(const std::string& photo, int extraFrames) {
  Bytes gif = encodedPhoto(photo, ".gif");
  if (gif.empty() || gif.back() != ';') throw std::runtime_error("unexpected GIF from libvips");
  // The trailer ends the file, so it comes off before frames are added and goes back after them.
  // Each frame adds 21 bytes.
  gif.pop_back();
  for (int i = 0; i < extraFrames; ++i) gif += kOnePixelFrame;
  return gif + ";";
}

Bytes flipped(Bytes bytes, std::size_t at, std::size_t count) {
  for (std::size_t i = at; i < at + count && i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(~static_cast<unsigned char>(bytes[i]));
  }
  return bytes;
}

Bytes pngWithBadCrc(Bytes png) {
  const std::size_t idat = png.find("IDAT");
  if (idat == Bytes::npos || idat < 4) throw std::runtime_error("no IDAT chunk");
  const std::size_t length = (static_cast<unsigned char>(png[idat - 4]) << 24) |
                             (static_cast<unsigned char>(png[idat - 3]) << 16) |
                             (static_cast<unsigned char>(png[idat - 2]) << 8) |
                             static_cast<unsigned char>(png[idat - 1]);
  // The stored CRC is left as it is and no longer matches. Data starts at idat + 4, so a length of
  // 100 flips the byte at idat + 54.
  return flipped(std::move(png), idat + 4 + length / 2, 1);
}

bool needsUntrustedLoader(const std::string& path, std::string* loader) {
  const char* name = vips_foreign_find_load(path.c_str());
  // A failed lookup leaves text in libvips's error buffer, which would turn up in a later message.
  vips_error_clear();
  // With no loader found, *loader keeps its old value.
  if (!name) return false;
  *loader = name;
  const VipsObjectClass* klass = vips_class_find("VipsForeignLoad", name);
  return klass && (VIPS_OPERATION_CLASS(klass)->flags & VIPS_OPERATION_UNTRUSTED);
}

}  // namespace hostile
