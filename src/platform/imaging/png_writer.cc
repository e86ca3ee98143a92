#include "platform/imaging/png_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/host/work_pool.h"

#if defined(TOVALEN_HAVE_ISAL)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace platform {
namespace {

// libpng compresses on one thread, and writing took 0.5–0.6 s of a 12-megapixel run, more than
// anything but the network. The zlib stream of the image data is instead made of pieces
// compressed side by side, each ending on a byte boundary with a sync flush and the last
// finishing the stream (a decoder sees one stream: each piece simply starts without earlier
// data to refer to), their Adler-32 checksums combined. Where ISA-L is built in, its deflate
// (igzip, level 1) compresses the pieces about three times as fast as zlib's fastest level, and
// its CRC-32 and Adler-32 serve the chunks and the stream.

constexpr std::size_t kPieceBytes = 4 << 20;   // filtered bytes per piece
constexpr std::size_t kBatchBytes = 64 << 10;  // filtered bytes handed to deflate at a time
constexpr std::size_t kChunkBytes = 1 << 20;   // largest IDAT chunk written
constexpr int kZlibLevel = 1;

std::atomic<bool> zlibOnly{false};

bool useIsal() {
#if defined(TOVALEN_HAVE_ISAL)
  return !zlibOnly.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#if defined(TOVALEN_HAVE_ISAL)
  if (useIsal()) return crc32_gzip_refl(crc, data, size);
#endif
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

std::uint32_t adlerOf(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
#if defined(TOVALEN_HAVE_ISAL)
  if (useIsal()) return isal_adler32(adler, data, size);
#endif
  return static_cast<std::uint32_t>(adler32_z(adler, data, size));
}

void put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  out->push_back(static_cast<std::uint8_t>(v >> 24));
  out->push_back(static_cast<std::uint8_t>(v >> 16));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
  out->push_back(static_cast<std::uint8_t>(v));
}

// Where the PNG's bytes go: an open file, or, when `bytes` is set, memory.
struct Sink {
  int fd = -1;
  std::vector<std::uint8_t>* bytes = nullptr;
};

bool writeAll(const Sink& to, const std::uint8_t* data, std::size_t size, std::string* error) {
  if (to.bytes) {
    to.bytes->insert(to.bytes->end(), data, data + size);
    return true;
  }
  const int fd = to.fd;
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
bool writeChunk(const Sink& to, const char type[4], const std::uint8_t* data, std::size_t size,
                std::string* error) {
  std::vector<std::uint8_t> head;
  put32(&head, static_cast<std::uint32_t>(size));
  head.insert(head.end(), type, type + 4);
  std::uint32_t crc = crcOf(0, reinterpret_cast<const std::uint8_t*>(type), 4);
  if (size > 0) crc = crcOf(crc, data, size);
  std::vector<std::uint8_t> tail;
  put32(&tail, crc);
  return writeAll(to, head.data(), head.size(), error) &&
         (size == 0 || writeAll(to, data, size, error)) &&
         writeAll(to, tail.data(), tail.size(), error);
}

bool writeData(const Sink& to, const std::uint8_t* data, std::size_t size, std::string* error) {
  for (std::size_t at = 0; at < size; at += kChunkBytes) {
    if (!writeChunk(to, "IDAT", data + at, std::min(kChunkBytes, size - at), error)) return false;
  }
  return true;
}

struct Piece {
  std::size_t first = 0;  // rows [first, last)
  std::size_t last = 0;
  std::vector<std::uint8_t> bytes;  // its part of the zlib stream
  std::uint32_t adler = 1;
  std::size_t length = 0;  // filtered bytes
  bool done = false;
  bool failed = false;
};

// How a batch of a piece ends: more of the piece follows, the piece ends (on a byte boundary),
// or the stream ends.
enum class Flush { kNone, kPieceEnd, kStreamEnd };

// A raw deflate compressor (igzip's or zlib's), reused from piece to piece.
class Deflater {
 public:
  explicit Deflater([[maybe_unused]] bool isal) {
#if defined(TOVALEN_HAVE_ISAL)
    isal_ = isal;
    if (isal_) {
      levelBuffer_.resize(ISAL_DEF_LVL1_DEFAULT);
      ok_ = true;
      return;
    }
#endif
    ok_ = deflateInit2(&z_, kZlibLevel, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK;
    zlibOpen_ = ok_;
  }
  ~Deflater() {
    if (zlibOpen_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Filters and compresses the piece's rows, a batch of rows at a time; false when the
  // compressor or memory fails.
  bool compress(const PixelRows& rows, bool last, Piece* piece) {
    if (!ok_ || !begin()) return false;
    const std::size_t line = rows.width * rows.channels + 1;
    const std::size_t batchRows = std::max<std::size_t>(1, kBatchBytes / line);
    filtered_.resize(std::min(batchRows, piece->last - piece->first) * line);
    // After what the piece holds already (the stream's header, for the first).
    std::size_t used = piece->bytes.size();
    piece->bytes.resize(used + (piece->last - piece->first) * line / 2 + 1024);
    for (std::size_t y0 = piece->first; y0 < piece->last; y0 += batchRows) {
      const std::size_t y1 = std::min(piece->last, y0 + batchRows);
      for (std::size_t y = y0; y < y1; ++y) {
        std::uint8_t* out = filtered_.data() + (y - y0) * line;
        const std::uint8_t* row = rows.pixels + y * rows.bytesPerRow;
        out[0] = 2;  // up; above the first row lies a row of zeros
        if (y == 0) {
          std::memcpy(out + 1, row, line - 1);
        } else {
          const std::uint8_t* above = row - rows.bytesPerRow;
          for (std::size_t i = 0; i + 1 < line; ++i) {
            out[i + 1] = static_cast<std::uint8_t>(row[i] - above[i]);
          }
        }
      }
      const std::size_t size = (y1 - y0) * line;
      piece->adler = adlerOf(piece->adler, filtered_.data(), size);
      piece->length += size;
      const Flush flush = y1 < piece->last ? Flush::kNone
                          : last           ? Flush::kStreamEnd
                                           : Flush::kPieceEnd;
      if (!deflateBatch(filtered_.data(), size, flush, &piece->bytes, &used)) return false;
    }
    piece->bytes.resize(used);
    return true;
  }

 private:
  // Makes room for at least `least` more bytes after `used`.
  static void roomFor(std::vector<std::uint8_t>* out, std::size_t used, std::size_t least) {
    if (out->size() - used < least) out->resize(out->size() * 2 + least);
  }

  bool begin() {
#if defined(TOVALEN_HAVE_ISAL)
    if (isal_) {
      isal_deflate_init(&s_);
      s_.level = 1;
      s_.level_buf = levelBuffer_.data();
      s_.level_buf_size = static_cast<std::uint32_t>(levelBuffer_.size());
      s_.gzip_flag = IGZIP_DEFLATE;
      return true;
    }
#endif
    return deflateReset(&z_) == Z_OK;
  }

  // Compresses `size` bytes into `out` from `*used` on, advancing `*used`.
  bool deflateBatch(const std::uint8_t* data, std::size_t size, Flush flush,
                    std::vector<std::uint8_t>* out, std::size_t* used) {
    constexpr std::size_t kSlack = 1024;
#if defined(TOVALEN_HAVE_ISAL)
    if (isal_) {
      s_.next_in = const_cast<std::uint8_t*>(data);
      s_.avail_in = static_cast<std::uint32_t>(size);
      s_.flush = flush == Flush::kNone ? NO_FLUSH : SYNC_FLUSH;
      s_.end_of_stream = flush == Flush::kStreamEnd ? 1 : 0;
      for (;;) {
        roomFor(out, *used, kSlack + size / 4);
        s_.next_out = out->data() + *used;
        s_.avail_out = static_cast<std::uint32_t>(
            std::min<std::size_t>(out->size() - *used, std::numeric_limits<std::uint32_t>::max()));
        const int status = isal_deflate(&s_);
        *used = static_cast<std::size_t>(s_.next_out - out->data());
        if (status != COMP_OK) return false;
        if (s_.avail_in == 0 && s_.avail_out > 0 &&
            (flush != Flush::kStreamEnd || s_.internal_state.state == ZSTATE_END)) {
          return true;
        }
      }
    }
#endif
    z_.next_in = const_cast<std::uint8_t*>(data);
    z_.avail_in = static_cast<uInt>(size);
    const int zflush = flush == Flush::kNone       ? Z_NO_FLUSH
                       : flush == Flush::kPieceEnd ? Z_SYNC_FLUSH
                                                   : Z_FINISH;
    for (;;) {
      roomFor(out, *used, kSlack + size / 4);
      z_.next_out = out->data() + *used;
      z_.avail_out = static_cast<uInt>(
          std::min<std::size_t>(out->size() - *used, std::numeric_limits<uInt>::max()));
      const int status = deflate(&z_, zflush);
      *used = static_cast<std::size_t>(z_.next_out - out->data());
      if (status == Z_STREAM_ERROR) return false;
      if (zflush == Z_FINISH ? status == Z_STREAM_END : z_.avail_out > 0) return true;
    }
  }

  bool ok_ = false;
  bool zlibOpen_ = false;
  z_stream z_{};
#if defined(TOVALEN_HAVE_ISAL)
  bool isal_ = false;
  isal_zstream s_{};
  std::vector<std::uint8_t> levelBuffer_;
#endif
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
bool writeImageData(const Sink& to, const PixelRows& rows, std::string* error) {
  const std::size_t line = rows.width * rows.channels + 1;
  const std::size_t perPiece = std::max<std::size_t>(1, kPieceBytes / line);
  std::vector<Piece> pieces((rows.height + perPiece - 1) / perPiece);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].first = i * perPiece;
    pieces[i].last = std::min(rows.height, (i + 1) * perPiece);
  }
  const int threads = host::threadsForThisThread();
  std::vector<std::unique_ptr<Deflater>> deflaters;
  const bool isal = useIsal();
  for (int t = 0; t < threads; ++t) deflaters.push_back(std::make_unique<Deflater>(isal));
  const std::size_t window = 2 * static_cast<std::size_t>(threads);
  // The zlib header (deflate with a 32 KB window, the fastest level, no preset dictionary)
  // starts the first piece, the Adler-32 of all follows the last.
  pieces[0].bytes = {0x78, 0x01};
  std::uint32_t adler = 1;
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
                     : static_cast<std::uint32_t>(
                           adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length)));
      if (i + 1 == pieces.size()) put32(&piece.bytes, adler);
      if (!writeData(to, piece.bytes.data(), piece.bytes.size(), error)) return false;
      std::vector<std::uint8_t>().swap(piece.bytes);
    }
  }
  return true;
}

}  // namespace

bool pngWriterHasIsal() {
#if defined(TOVALEN_HAVE_ISAL)
  return true;
#else
  return false;
#endif
}

void setPngWriterZlibOnly(bool only) { zlibOnly.store(only, std::memory_order_relaxed); }

namespace {

bool writePngTo(const Sink& to, const PixelRows& rows, const std::vector<std::uint8_t>& iccProfile,
                std::string* error, const std::vector<PngText>& texts) {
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
    if (!writeAll(to, kSignature, sizeof kSignature, error)) return false;

    std::vector<std::uint8_t> header;
    put32(&header, static_cast<std::uint32_t>(rows.width));
    put32(&header, static_cast<std::uint32_t>(rows.height));
    // 8 bits, the colour type, deflate, adaptive filters, not interlaced.
    header.insert(header.end(), {8, colourType, 0, 0, 0});
    if (!writeChunk(to, "IHDR", header.data(), header.size(), error)) return false;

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
      if (!writeChunk(to, "iCCP", icc.data(), icc.size(), error)) return false;
    }

    for (const PngText& text : texts) {
      if (text.keyword.empty() || text.keyword.size() > 79 ||
          text.keyword.find('\0') != std::string::npos ||
          text.text.find('\0') != std::string::npos) {
        *error = "a PNG text cannot hold that keyword or text";
        return false;
      }
      std::vector<std::uint8_t> chunk(text.keyword.begin(), text.keyword.end());
      chunk.push_back(0);
      chunk.insert(chunk.end(), text.text.begin(), text.text.end());
      if (!writeChunk(to, "tEXt", chunk.data(), chunk.size(), error)) return false;
    }
    if (!writeImageData(to, rows, error)) return false;
    return writeChunk(to, "IEND", nullptr, 0, error);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory to write the PNG";
  }
  return false;
}

}  // namespace

bool writePng(int fd, const PixelRows& rows, const std::vector<std::uint8_t>& iccProfile,
              std::string* error, const std::vector<PngText>& texts) {
  return writePngTo(Sink{fd, nullptr}, rows, iccProfile, error, texts);
}

bool encodePng(const PixelRows& rows, const std::vector<std::uint8_t>& iccProfile,
               std::vector<std::uint8_t>* bytes, std::string* error,
               const std::vector<PngText>& texts) {
  bytes->clear();
  return writePngTo(Sink{-1, bytes}, rows, iccProfile, error, texts);
}

}  // namespace platform
