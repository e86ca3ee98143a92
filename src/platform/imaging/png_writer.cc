#include "platform/imaging/png_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/host/work_pool.h"

namespace platform {
namespace {

// libpng compresses on one thread, and writing took 0.5–0.6 s of a 12-megapixel run, more than
// anything but the network. The zlib stream of the image data is instead made of pieces
// compressed side by side, each ending on a byte boundary with a sync flush and the last
// finishing the stream (a decoder sees one stream: each piece simply starts without earlier
// data to refer to), their Adler-32 checksums combined.

constexpr std::size_t kPieceBytes = 4 << 20;  // filtered bytes per piece
constexpr std::size_t kChunkBytes = 1 << 20;  // largest IDAT chunk written
constexpr int kLevel = 1;

void put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  out->push_back(static_cast<std::uint8_t>(v >> 24));
  out->push_back(static_cast<std::uint8_t>(v >> 16));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
  out->push_back(static_cast<std::uint8_t>(v));
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size, std::string* error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      *error = std::strerror(EIO);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One chunk: length, type, data, CRC of type and data.
bool writeChunk(int fd, const char type[4], const std::uint8_t* data, std::size_t size,
                std::string* error) {
  std::vector<std::uint8_t> head;
  put32(&head, static_cast<std::uint32_t>(size));
  head.insert(head.end(), type, type + 4);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
  if (size > 0) crc = crc32_z(crc, data, size);
  std::vector<std::uint8_t> tail;
  put32(&tail, static_cast<std::uint32_t>(crc));
  return writeAll(fd, head.data(), head.size(), error) &&
         (size == 0 || writeAll(fd, data, size, error)) &&
         writeAll(fd, tail.data(), tail.size(), error);
}

bool writeData(int fd, const std::uint8_t* data, std::size_t size, std::string* error) {
  for (std::size_t at = 0; at < size; at += kChunkBytes) {
    if (!writeChunk(fd, "IDAT", data + at, std::min(kChunkBytes, size - at), error)) return false;
  }
  return true;
}

struct Piece {
  std::size_t first = 0;  // rows [first, last)
  std::size_t last = 0;
  std::vector<std::uint8_t> bytes;  // its deflate data
  uLong adler = 1;
  std::size_t length = 0;  // filtered bytes
  bool done = false;
  bool failed = false;
};

// A raw deflate compressor, reused from piece to piece.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&z_, kLevel, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Filters and compresses the piece's rows; false when zlib or memory fails.
  bool compress(const PixelRows& rows, bool last, Piece* piece) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    const std::size_t line = rows.width * rows.channels + 1;
    filtered_.resize(line);
    piece->bytes.resize(deflateBound(&z_, static_cast<uLong>(line)) + 64);
    std::size_t used = 0;
    for (std::size_t y = piece->first; y < piece->last; ++y) {
      const std::uint8_t* row = rows.pixels + y * rows.bytesPerRow;
      filtered_[0] = 2;  // up; above the first row lies a row of zeros
      if (y == 0) {
        std::memcpy(filtered_.data() + 1, row, line - 1);
      } else {
        const std::uint8_t* above = row - rows.bytesPerRow;
        for (std::size_t i = 0; i + 1 < line; ++i) {
          filtered_[i + 1] = static_cast<std::uint8_t>(row[i] - above[i]);
        }
      }
      piece->adler = adler32_z(piece->adler, filtered_.data(), line);
      piece->length += line;
      z_.next_in = filtered_.data();
      z_.avail_in = static_cast<uInt>(line);
      const int flush = y + 1 < piece->last ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
      for (;;) {
        if (piece->bytes.size() - used < 64 + line / 2) {
          piece->bytes.resize(piece->bytes.size() * 2 + line);
        }
        z_.next_out = piece->bytes.data() + used;
        z_.avail_out = static_cast<uInt>(
            std::min<std::size_t>(piece->bytes.size() - used, std::numeric_limits<uInt>::max()));
        const int status = deflate(&z_, flush);
        used = static_cast<std::size_t>(z_.next_out - piece->bytes.data());
        if (status == Z_STREAM_ERROR) return false;
        if (flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_out > 0) break;
      }
    }
    piece->bytes.resize(used);
    return true;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  std::vector<std::uint8_t> filtered_;
};

// Filters and compresses piece `i` (the last one finishes the stream).
void compressOne(Deflater* deflater, const PixelRows& rows, std::vector<Piece>* pieces,
                 std::size_t i) {
  Piece& piece = (*pieces)[i];
  bool ok = false;
  try {
    ok = deflater->compress(rows, i + 1 == pieces->size(), &piece);
  } catch (const std::bad_alloc&) {
  }
  piece.failed = !ok;
  piece.done = true;
}

// The pieces are compressed side by side on the work pool, a window of a few per thread at a
// time, and written in order after each window: only a window's pieces are held at once.
bool writeImageData(int fd, const PixelRows& rows, std::string* error) {
  const std::size_t line = rows.width * rows.channels + 1;
  const std::size_t perPiece = std::max<std::size_t>(1, kPieceBytes / line);
  std::vector<Piece> pieces((rows.height + perPiece - 1) / perPiece);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].first = i * perPiece;
    pieces[i].last = std::min(rows.height, (i + 1) * perPiece);
  }
  const int threads = host::threadsForThisThread();
  std::vector<std::unique_ptr<Deflater>> deflaters;
  for (int t = 0; t < threads; ++t) deflaters.push_back(std::make_unique<Deflater>());
  const std::size_t window = 2 * static_cast<std::size_t>(threads);
  // zlib header: deflate with a 32 KB window, the fastest level, no preset dictionary.
  const std::uint8_t header[2] = {0x78, 0x01};
  if (!writeData(fd, header, sizeof header, error)) return false;
  uLong adler = 1;
  for (std::size_t start = 0; start < pieces.size(); start += window) {
    const std::size_t end = std::min(pieces.size(), start + window);
    host::forEachPiece(end - start, threads, [&](std::size_t i, int slot) {
      compressOne(deflaters[static_cast<std::size_t>(slot)].get(), rows, &pieces, start + i);
    });
    for (std::size_t i = start; i < end; ++i) {
      Piece& piece = pieces[i];
      if (piece.failed || !piece.done) {
        *error = "the picture data could not be compressed";
        return false;
      }
      adler = i == 0 ? piece.adler
                     : adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length));
      if (!writeData(fd, piece.bytes.data(), piece.bytes.size(), error)) return false;
      std::vector<std::uint8_t>().swap(piece.bytes);
    }
  }
  std::vector<std::uint8_t> trailer;
  put32(&trailer, static_cast<std::uint32_t>(adler));
  return writeData(fd, trailer.data(), trailer.size(), error);
}

}  // namespace

bool writePng(int fd, const PixelRows& rows, const std::vector<std::uint8_t>& iccProfile,
              std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  // PNG's colour types for 8-bit grey, RGB and RGBA.
  const std::uint8_t colourType = rows.channels == 1 ? 0 : rows.channels == 3 ? 2 : 6;
  if (rows.channels != 1 && rows.channels != 3 && rows.channels != 4) {
    *error = "only grey, RGB and RGBA pictures can be written as PNG";
    return false;
  }
  if (!rows.pixels || rows.width == 0 || rows.height == 0 || rows.width > 0x7fffffff / 4 ||
      rows.height > 0x7fffffff || rows.bytesPerRow < rows.width * rows.channels) {
    *error = "the picture to write is empty or too large for a PNG";
    return false;
  }
  try {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!writeAll(fd, kSignature, sizeof kSignature, error)) return false;

    std::vector<std::uint8_t> header;
    put32(&header, static_cast<std::uint32_t>(rows.width));
    put32(&header, static_cast<std::uint32_t>(rows.height));
    // 8 bits, the colour type, deflate, adaptive filters, not interlaced.
    header.insert(header.end(), {8, colourType, 0, 0, 0});
    if (!writeChunk(fd, "IHDR", header.data(), header.size(), error)) return false;

    if (!iccProfile.empty()) {
      // The profile's name, a zero, the compression method (deflate), the zlib stream.
      static const char kName[] = "sRGB";
      std::vector<std::uint8_t> icc(kName, kName + sizeof kName);
      icc.push_back(0);
      uLongf size = compressBound(static_cast<uLong>(iccProfile.size()));
      const std::size_t at = icc.size();
      icc.resize(at + size);
      if (compress2(icc.data() + at, &size, iccProfile.data(),
                    static_cast<uLong>(iccProfile.size()), 9) != Z_OK) {
        *error = "the colour profile could not be compressed";
        return false;
      }
      icc.resize(at + size);
      if (!writeChunk(fd, "iCCP", icc.data(), icc.size(), error)) return false;
    }

    if (!writeImageData(fd, rows, error)) return false;
    return writeChunk(fd, "IEND", nullptr, 0, error);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory to write the PNG";
  }
  return false;
}

}  // namespace platform
