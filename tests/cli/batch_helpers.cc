/*
 * Supplies the batch tests with file access, program runs and picture bytes built or edited in
 * memory. Expected report lines come from running the single-picture tool and passing its status,
 * message or numbers to the formatters of batch_report.h, so a test can compare them with the
 * batch's own output. The PNG builders share one chunk writer and the PNG readers one chunk
 * walker, while JPEG and WebP have walkers of their own. Removing a record copies the remaining
 * pieces byte for byte, never decoding pixels, so the results can be compared exactly.
 */
#include "batch_helpers.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cutout/batch_report.h"

namespace batch_tests {

namespace fs = std::filesystem;

const std::string kTool = TOOL_PATH;
const std::string kBatch = BATCH_PATH;
const std::string kSamples = SAMPLES_DIR;

// A file that cannot be opened reads as an empty string. The signal test relies on this when it
// polls a report its child process may not have created yet.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb". Empty lines
// in between are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::set<std::string> namesIn(const std::string& dir, bool deep) {
  std::set<std::string> names;
  if (!deep) {
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are entered in the set too, so a deep listing of a/x.png holds both "a" and
    // "a/x.png".
    names.insert(e.path().lexically_relative(dir).string());
  }
  return names;
}

support::Outcome run(const std::vector<std::string>& argv, support::Launch what) {
  what.argv = argv;
  return support::launch(what);
}

// Really runs the tool, so the cut-out is left at output for the caller to compare; one test calls
// this for that file alone.
std::string toolLine(const std::string& input, const std::string& output,
                     const std::vector<std::string>& options) {
  std::vector<std::string> argv{kTool, input, output};
  argv.insert(argv.end(), options.begin(), options.end());
  const support::Outcome r = run(argv);
  if (r.status != 0) {
    std::string message = r.err;
    // One line feed is dropped so that the message sits inside the report line as plain text.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return batchFailureLine(input, r.status, message);
  }
  long w, h, x, y;
  if (std::sscanf(r.out.c_str(), "{\"w\":%ld,\"h\":%ld,\"x\":%ld,\"y\":%ld}", &w, &h, &x, &y) !=
      4) {
    // Returned as text rather than thrown, so the caller's comparison fails and shows what the
    // tool printed.
    return "unreadable report: " + r.out;
  }
  return batchSuccessLine(input, output, w, h, x, y);
}

namespace {

// Most significant byte first, as PNG stores its integers: 96 becomes 00 00 00 60.
void put32(std::string* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

// The length counts the data alone, while the CRC covers type and data but not the length. The
// type must have four characters.
void chunk(std::string* png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  *png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

}  // namespace

std::string greyPng(int side) {
  std::string raw;
  for (int y = 0; y < side; ++y) {
    raw.push_back(0);  // no filter
    raw.append(static_cast<std::size_t>(side) * 3, static_cast<char>(128));
  }
  // compressBound gives the worst case; compress then sets size to the bytes really used, and the
  // buffer is cut to that.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(size);
  std::string header;
  put32(&header, static_cast<std::uint32_t>(side));
  put32(&header, static_cast<std::uint32_t>(side));
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(&png, "IHDR", header);
  chunk(&png, "IDAT", z);
  chunk(&png, "IEND", "");
  return png;
}

std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  std::string header;
  put32(&header, width);
  put32(&header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(&png, "IHDR", header);
  chunk(&png, "IDAT", std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8));
  chunk(&png, "IEND", "");
  return png;
}

namespace {

std::uint32_t get32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Without the unsigned cast a byte such as 0x80 could be sign-extended and overwrite the higher
  // bytes already gathered.
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Each chunk of a PNG: where it starts, its type and its data.
template <typename Visit>
void forEachChunk(const std::string& png, Visit visit) {
  // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data (length, type,
  // CRC), and one that claims more than is left ends the walk unvisited.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length = get32(png, at);
    if (at + 12 + length > png.size()) return;
    visit(at, png.substr(at + 4, 4), png.substr(at + 8, length));
    at += 12 + length;
  }
}

}  // namespace

std::string withoutText(const std::string& png) {
  std::string out = png.substr(0, 8);
  forEachChunk(png, [&](std::size_t at, const std::string& type, const std::string& data) {
    // Length and CRC are copied along with the data, so no checksum needs computing again.
    if (type != "tEXt") out += png.substr(at, 12 + data.size());
  });
  return out;
}

namespace {

std::uint32_t get32LittleEndian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void put32LittleEndian(std::string* bytes, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

// A JPEG without its XMP segment (APP1 with the XMP namespace): the markers before the scan are
// copied one by one but that one, the scan and all after it as they are.
std::string jpegWithoutXmp(const std::string& jpeg) {
  // The zero byte ends the namespace in the segment and is part of the match.
  static const std::string kXmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
  std::string out = jpeg.substr(0, 2);
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xff) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker == 0xda) break;  // the scan
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2]))
                                   << 8 |
                               static_cast<unsigned char>(jpeg[at + 3]);
    const bool xmp = marker == 0xe1 && jpeg.compare(at + 4, kXmp.size(), kXmp) == 0;
    // A segment's length counts its own two bytes but not the two of the marker, hence 2 + length.
    if (!xmp) out += jpeg.substr(at, 2 + length);
    at += 2 + length;
  }
  // A length may point past the end, where substr would throw; min makes the tail empty instead.
  return out + jpeg.substr(std::min(at, jpeg.size()));
}

// A WebP without its XMP chunk, and without the flag of the extended header that announces it.
std::string webpWithoutXmp(const std::string& webp) {
  std::string out = webp.substr(0, 12);
  for (std::size_t at = 12; at + 8 <= webp.size();) {
    const std::size_t length = get32LittleEndian(webp, at + 4);
    // RIFF chunks are padded to an even size: 5 bytes of data take 8 + 5 + 1 = 14.
    const std::size_t padded = 8 + length + (length & 1);
    const std::string type = webp.substr(at, 4);
    if (type != "XMP ") {
      const std::size_t start = out.size();
      out += webp.substr(at, padded);
      // The flags are the first data byte, just after the 8-byte chunk header.
      if (type == "VP8X" && out.size() > start + 8) out[start + 8] &= ~0x04;
    }
    at += padded;
  }
  // The RIFF size counts everything after its first 8 bytes, so it has to shrink with the chunk
  // removed.
  put32LittleEndian(&out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

}  // namespace

// The format is told from the leading bytes, not from a file name; other content comes back
// unchanged.
std::string withoutRecord(const std::string& file) {
  if (file.rfind("\x89PNG", 0) == 0) return withoutText(file);
  if (file.rfind("\xff\xd8", 0) == 0) return jpegWithoutXmp(file);
  if (file.rfind("RIFF", 0) == 0 && file.compare(8, 4, "WEBP") == 0) return webpWithoutXmp(file);
  return file;
}

std::string pngRecord(const std::string& png) {
  std::string record;
  // With the zero separator in the key, a longer keyword that merely begins the same does not
  // match.
  const std::string key = std::string("tovalen-vision") + '\0';
  forEachChunk(png, [&](std::size_t, const std::string& type, const std::string& data) {
    if (type == "tEXt" && data.rfind(key, 0) == 0) record = data.substr(key.size());
  });
  return record;
}

}  // namespace batch_tests
